// The core codec's JPEG objects over libjpeg: the stream object over a caller's provider,
// the error manager and the decompressor (which hands out marker objects).
#pragma once

#include "settings/vxlib_interfaces.h"

namespace ombrix {

// Each returns a new object with one reference.
[[nodiscard]] TVXLibStream* NewJpegStream(TVXStreamProvider* provider);
[[nodiscard]] TVXLibJPEGErrorManager* NewJpegErrorManager();
[[nodiscard]] TVXLibJPEGDecompressor* NewJpegDecompressor();

} // namespace ombrix
