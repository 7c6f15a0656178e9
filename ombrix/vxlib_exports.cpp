// The core codec plug-in's entry point: this module serves TVXLib as well.
#include "ombrix/vxlib_object.h"

#ifndef OMBRIX_INFO_VERSION
#define OMBRIX_INFO_VERSION "10.0.0.0"
#endif

// The out-parameter receives the root object, or stays empty when none could be made.
extern "C" __attribute__((visibility("default"))) void
vxv_VXLib_create(ombrix::TVXLib** library) noexcept {
    if (!library) return;
    *library = nullptr;
    try {
        *library = ombrix::NewVXLib(OMBRIX_INFO_VERSION);
    } catch (...) {
    }
}
