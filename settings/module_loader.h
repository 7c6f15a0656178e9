// Shared-module loading for the plug-in loaders: dlopen/dlsym/dlclose, the module's file
// name and its version text, and the folders the loaders search.
#pragma once

#include <string>
#include <string_view>

namespace vistrel {

using TModuleHandle = void*;

// Loads `file` with RTLD_NOW | RTLD_LOCAL; a name without '/' goes to the system's library
// search as the module (or program) holding this code sees it, its RUNPATH included, also
// where a sanitizer's runtime stands between this code and dlopen. The floating-point environment
// is the same after the call as before it, whatever the module's initialisers do. Returns nullptr
// on failure.
[[nodiscard]] TModuleHandle LoadModule(const std::string& file);
// Releases one reference to `module`; nullptr is ignored.
void FreeModule(TModuleHandle module);
// The address of exported `name`, or nullptr.
[[nodiscard]] void* ModuleSymbol(TModuleHandle module, const char* name);
// Full path of the file `module` was loaded from, or empty.
[[nodiscard]] std::string ModuleFileName(TModuleHandle module);
// The module's version: the exported text "vxv_FileVersion" (a null-terminated char array),
// which must hold four numbers of 0 to 65535 joined by "."; returned in that form without
// leading zeros. Empty when the export is missing or does not hold such a text.
[[nodiscard]] std::string ModuleFileVersion(TModuleHandle module);
// Normalises a version text as above; empty when it is not four 16-bit numbers.
[[nodiscard]] std::string NormalizeFileVersion(std::string_view text);

// The folder of the running program (/proc/self/exe), with a trailing '/'; empty if unknown.
[[nodiscard]] std::string ProgramFolder();
// True when this library's code runs inside a shared module rather than in the program
// file itself. The library is built as static archives linked into programs, so this is
// false there; it is answered from where this very code was loaded from.
[[nodiscard]] bool InsideLibraryModule();
// The folder of the module holding this library's code, with a trailing '/'; empty if unknown.
[[nodiscard]] std::string LibraryModuleFolder();

// True when `source` names a module file: it ends in ".so" in any letter case.
[[nodiscard]] bool IsModuleFilePath(std::string_view source);
// `folder` with a '/' appended unless it is empty or already ends in one.
[[nodiscard]] std::string IncludeTrailingSeparator(std::string folder);

} // namespace vistrel
