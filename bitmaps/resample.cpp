#include "bitmaps/resample.h"

#include "settings/errors.h"

namespace vistrel {

// Placeholder until the resampling engine lands.
void ResampleBitmap(TVXBitmap&, TVXBitmap&, TResampleFilter, const TVXProgressFn&) {
    throw EVXException(vxmFormatNotSupportedForOperation);
}

} // namespace vistrel
