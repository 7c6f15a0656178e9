// The core codec plug-in's root interface, TVXLib, under the same binary rules as the
// vision plug-in's interfaces (see ombrix_interfaces.h). Only the version query is
// declared so far; the codec interfaces take the reserved positions after it.
#pragma once

#include "settings/ombrix_interfaces.h"

namespace ombrix {

class TVXLib : public TOmbrixBase {
public:
    OMBRIX_RESERVED(3)
    OMBRIX_RESERVED(4)
    OMBRIX_RESERVED(5)
    OMBRIX_RESERVED(6)
    // 7: kind kInfoVersion asks for the version text ("10.0.0.0" in this build).
    virtual Status QueryInfo(int32_t kind, TOmbrixInfo** info) = 0;

protected:
    ~TVXLib() = default;
};

// Export "vxv_VXLib_create": receives the root object; success means it is set.
using TVXLibCreateFn = void (*)(TVXLib** library);

} // namespace ombrix
