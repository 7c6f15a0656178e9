// The module's root object and the objects it hands out besides images: the
// information object and the background subtractor.
#pragma once

#include "settings/ombrix_interfaces.h"

namespace ombrix {

// A new root object (one reference) whose version information reads `version`.
[[nodiscard]] TOmbrixLibrary* NewLibrary(const char* version);

} // namespace ombrix
