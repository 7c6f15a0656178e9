/*
 * Ties the settings object's life to a scope: construction creates the master, destruction runs
 * the whole shut-down.
 */
#include "settings/library_lifetime.h"

#include "settings/global_settings.h"
#include "settings/plugin_loaders.h"

namespace vistrel {

void VistrelShutdown() {
    UnloadVXLib();
    UnloadOmbrix();
    FreeGlobalSettings();
}

TVistrelLibrary::TVistrelLibrary() {
    (void)VXGlobalSettings();
}

TVistrelLibrary::~TVistrelLibrary() {
    VistrelShutdown();
}

} // namespace vistrel
