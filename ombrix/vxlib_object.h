// TVXLib: the core codec plug-in's root object, served by this module too.
#pragma once

#include "settings/vxlib_interfaces.h"

namespace ombrix {

// A new root object (one reference) whose version information reads `version`.
[[nodiscard]] TVXLib* NewVXLib(const char* version);

} // namespace ombrix
