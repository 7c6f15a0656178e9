// The module's C entry points. Test builds compile this file with other versions,
// or without the library factory, to make deliberately mismatched modules.
#include "ombrix/library_object.h"

#ifndef OMBRIX_FILE_VERSION
#define OMBRIX_FILE_VERSION "10.0.0.0"
#endif
#ifndef OMBRIX_INFO_VERSION
#define OMBRIX_INFO_VERSION OMBRIX_FILE_VERSION
#endif

#define OMBRIX_EXPORT __attribute__((visibility("default")))

extern "C" OMBRIX_EXPORT const char vxv_FileVersion[] = OMBRIX_FILE_VERSION;

#ifndef OMBRIX_WITHOUT_LIBRARY_CREATE
// The out-parameter receives the root object, or stays empty when none could be made.
extern "C" OMBRIX_EXPORT void vxv_Library_create(const char* /*reserved1*/,
                                                 const char* /*reserved2*/,
                                                 ombrix::TOmbrixLibrary** library) noexcept {
    if (!library) return;
    *library = nullptr;
    try {
        *library = ombrix::NewLibrary(OMBRIX_INFO_VERSION);
    } catch (...) {
    }
}
#endif
