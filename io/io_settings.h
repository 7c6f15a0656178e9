// Settings of the image I/O layer that the library-wide settings object does not carry.
// Read on any thread; change them only while no read is running.
#pragma once

#include <cstdint>

namespace vistrel {

struct TVXIOSettings {
    // Colour-manage reads when the image carries a profile (a bitmap may also ask for it).
    bool EnableCMS = false;
    // 0: ignore the EXIF Adobe RGB marker; 1: load the built-in Adobe RGB profile for it;
    // 2: as 1, and drop the marker once the profile has been applied.
    int AdobeRgbMode = 2;
    // WebP content detection (off: WebP files are not recognised by content).
    bool WebPReading = true;
    // Largest picture area (width x height) a JPEG header may declare. Headers above it are
    // refused before anything is allocated; so are headers declaring far more pixels than
    // the compressed stream could describe (see the JPEG reader).
    int64_t MaxJpegPixels = int64_t{1} << 30;
    // Largest picture area the other picture readers (PNG, WebP, BMP, TIFF, GIF) accept. They
    // hold the whole decoded picture twice for a moment (the decoder's and the bitmap), so
    // the limit is a quarter of the JPEG one: 16384 x 16384 pixels.
    int64_t MaxPicturePixels = int64_t{1} << 28;
};

TVXIOSettings& IOSettings();

} // namespace vistrel
