// Getting the plug-in files to where the loaders look for them: at start-up the requested
// plug-in files are copied from the library's installation folders into the program's own
// folder (unless an equal-size copy is already there), then the vision plug-in file is
// searched beside the program and in a few folders around it.
//
// The installation folders come from QSettings("Dorvik", "Vistrel") (values "VistrelPath"
// and "OmbrixPath"; only read, never written) and fall back to the common data folder, the
// first entry of XDG_DATA_DIRS. Nothing here raises or shows anything: failures give empty
// texts or false. Folders are returned with a trailing '/'. GUI thread, once at start-up.
#pragma once

#include <functional>
#include <string>

#include "settings/plugin_set.h"

namespace vistrel {

// Where the program runs: its folder (with '/') and whether Shift is held, which forces
// every copy. Current() is the running program's; tests give their own.
struct TPluginPlaces {
    std::string ProgramFolder;
    std::function<bool()> ShiftHeld;
    static TPluginPlaces Current();
};

// The string value `valueName` of the settings key, or empty when it is missing or not a text.
std::string ReadRegistryString(const std::string& valueName);
// The first entry of XDG_DATA_DIRS (default /usr/local/share), with '/'.
std::string CommonAppDataFolder();
// The library's installation folder: "VistrelPath" when it names an existing folder, else
// the common data folder + "Vistrel/" (not tested for existence).
std::string GetVistrelFolder();
// The vision plug-in's folder: "OmbrixPath" when it names an existing folder, else the
// common data folder + "Vistrel/Ombrix/" when that exists, else GetVistrelFolder() + "Ombrix/".
std::string GetOmbrixFolder();

// The program folder joined with the bare file name of `name`.
std::string PathBesideExe(const std::string& name, const TPluginPlaces& places);
// True when both files exist and have the same size in bytes.
bool SameSizeFiles(const std::string& a, const std::string& b);
// True when an equal-size copy of `source` is beside the program (Shift held: never) or
// copying it there succeeded.
bool CopyBesideExe(const std::string& source, const TPluginPlaces& places);
// Copies the files of the requested plug-ins beside the program; true when every requested
// file is in place. A failed copy never stops the later ones. Turns the plug-in log on.
bool PreparePluginFiles(TVXPlugIns set, const TPluginPlaces& places);

// The first vision plug-in file (OmbrixFileNames without the core codec names) in `folder`,
// or empty.
std::string FindOmbrixFileIn(const std::string& folder);
// Prepares the vision plug-in file, then searches the program folder, "../../Binaries/",
// "../" and "../../" around it; the full path of the file to load, or empty.
std::string FindOmbrixLibraryFile(const TPluginPlaces& places = TPluginPlaces::Current());

} // namespace vistrel
