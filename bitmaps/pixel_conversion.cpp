#include "bitmaps/pixel_conversion.h"

#include "settings/errors.h"

namespace vistrel {

// Placeholder until the conversion matrix lands: refuses every change of format.
void ConvertPixelLayout(TVXBitmap&, TVXPixelLayout) {
    throw EVXException(vxmFormatNotSupportedForOperation);
}

} // namespace vistrel
