// libFuzzer target: content detection and the JPEG reader on arbitrary bytes. Build with
// clang and -DMATTECAST_FUZZ=ON; run build/tests/io_jpeg_fuzz [corpus folder].
#include <cstddef>
#include <cstdint>

#include "bitmaps/bitmap.h"
#include "io/format_detection.h"
#include "io/io_params.h"
#include "io/jpeg_reader.h"
#include "io/progress.h"
#include "io/vx_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vistrel;
    TVXMemoryStream stream(data, static_cast<int64_t>(size));
    DetectStreamFormat(stream);
    TVXBitmap bitmap;
    TIOParams params;
    params.SetEnableAdjustOrientation(true);
    std::atomic<bool> aborted{false};
    TProgressRecord progress;
    progress.aborting = &aborted;
    ReadJpegStream(stream, nullptr, bitmap, params, progress, false, false, true, false, true, true,
                   -1, false);
    return 0;
}
