// The two plug-in loaders: the vision plug-in (root TOmbrixLibrary, export
// "vxv_Library_create") and the core codec plug-in (root TVXLib, export "vxv_VXLib_create").
// Both search the same file names, test the file's and the root object's version against
// "10.0.0.0", mark their member active in the global settings and write every step to the
// plug-in log. Nothing is ever shown to the user.
//
// A source is a module file when it ends in ".so" (any letter case), otherwise a folder;
// empty means the system's library search. Searching and loading run under one loader lock
// shared by both loaders (recursive, so OnLoadPlugIn handlers may call back in); the other
// entry points take it too. Root references handed out are borrowed: they stay valid until
// the loader unloads, and every object obtained from a plug-in must be released before that.
#pragma once

#include <array>
#include <string>

#include "settings/ombrix_interfaces.h"
#include "settings/vxlib_interfaces.h"

namespace vistrel {

// Plug-in file names in search order: two vision plug-in files, then two core codec files.
inline constexpr std::array<const char*, 4> OmbrixFileNames = {"ombrix.so", "ombrix32.so",
                                                               "vxlib.so", "vxlib32.so"};

// Vision plug-in.
// The root object, loading on demand without version test; nullptr when none could be loaded.
[[nodiscard]] ombrix::TOmbrixLibrary* OmbrixLibrary();
// Loads if needed, tests the version, marks vxpiOmbrix active; true when usable. With
// `raise`, failure raises EVXException.
bool EnsureOmbrix(const std::string& source, bool raise);
// EnsureOmbrix from the program's folder when `useProgramFolder` is on and this code runs in
// the program itself, else from the system's search.
bool EnsureOmbrixBesideExe(bool useProgramFolder, bool raise);
// The locked search: unloads first when `reload`; does nothing while a module is loaded.
void InitOmbrix(const std::string& source, bool reload);
// Tries one candidate file; does nothing while a module is loaded.
void LoadOmbrixLibrary(const std::string& file);
// Releases the root object, then the module. ActivePlugins is not changed.
void UnloadOmbrix();
// The root object's own version text (QueryInfo kind 1); empty without a root object.
// Raises EVXException when the plug-in reports a failing status.
[[nodiscard]] std::string OmbrixVersionText();
// The version of the loaded file ("vxv_FileVersion"), or empty.
[[nodiscard]] std::string OmbrixFileVersion();

// Core codec plug-in: the same operations.
[[nodiscard]] ombrix::TVXLib* VXLibLibrary();
bool EnsureVXLib(const std::string& source, bool raise);
bool EnsureVXLibBesideExe(bool useProgramFolder, bool raise);
void InitVXLib(const std::string& source, bool reload);
void LoadVXLibLibrary(const std::string& file);
void UnloadVXLib();
[[nodiscard]] std::string VXLibVersionText();
[[nodiscard]] std::string VXLibFileVersion();

// The text raised when the vision plug-in is needed but not usable.
[[nodiscard]] std::string OmbrixNotReadyMessage();

// Raises EVXException for a failing (negative) status of plug-in call `operation`.
void CheckPluginStatus(ombrix::Status status, const char* operation);

} // namespace vistrel
