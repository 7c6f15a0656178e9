// The library's shut-down: plug-ins are unloaded (core codec loader first, then the vision
// loader) before the global settings object is freed. Every object obtained from a plug-in
// must have been released before.
#pragma once

namespace vistrel {

// Unloads both plug-in loaders and frees the global settings. Safe to call more than once;
// a later VXGlobalSettings() starts afresh with a new master and an empty plug-in state.
void VistrelShutdown();

// Held by a program's main(): creates the global settings and shuts the library down when
// it goes out of scope, after everything declared later in main() is gone.
class TVistrelLibrary {
public:
    TVistrelLibrary();
    ~TVistrelLibrary();
    TVistrelLibrary(const TVistrelLibrary&) = delete;
    TVistrelLibrary& operator=(const TVistrelLibrary&) = delete;
};

} // namespace vistrel
