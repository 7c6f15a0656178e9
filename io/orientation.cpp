/*
 * Rewrites a bitmap so that a picture stored rotated or mirrored stands upright.
 * ApplyExifOrientation copies all the pixels out, gives the bitmap its new size and fills it
 * through Dispatch, which picks the Transform for the orientation code. Transform goes over the
 * target pixels and asks SourceOf where each one comes from. Code and pixel size are template
 * arguments, so neither is decided again for every pixel.
 */
#include "io/orientation.h"

#include <cstring>
#include <vector>

#include "bitmaps/bitmap.h"

namespace vistrel {

namespace {

// Source coordinates of display pixel (x, y) for a stored picture of w x h.
template <int Orientation> inline void SourceOf(int x, int y, int w, int h, int& sx, int& sy) {
    // No branch sets the results for code 1, so only 2 to 8 may be used. For code 6 and a stored 3
    // x 2 picture, display pixel (0, 0) comes from (0, 1) and (1, 0) from (0, 0): the top left
    // corner moves to the top right.
    if constexpr (Orientation == 2) sx = w - 1 - x, sy = y;
    if constexpr (Orientation == 3) sx = w - 1 - x, sy = h - 1 - y;
    if constexpr (Orientation == 4) sx = x, sy = h - 1 - y;
    if constexpr (Orientation == 5) sx = y, sy = x;
    if constexpr (Orientation == 6) sx = y, sy = h - 1 - x;
    if constexpr (Orientation == 7) sx = w - 1 - y, sy = h - 1 - x;
    if constexpr (Orientation == 8) sx = w - 1 - y, sy = x;
}

template <int Orientation, int Bytes>
void Transform(const std::vector<uint8_t>& pixels, int64_t rowBytes, int w, int h,
               TVXBitmap& target) {
    const int tw = target.Width(), th = target.Height();
    for (int y = 0; y < th; ++y) {
        uint8_t* out = target.RowPointer(y);
        for (int x = 0; x < tw; ++x, out += Bytes) {
            int sx, sy;
            SourceOf<Orientation>(x, y, w, h, sx, sy);
            std::memcpy(out, pixels.data() + sy * rowBytes + static_cast<int64_t>(sx) * Bytes,
                        Bytes);
        }
    }
}

template <int Bytes>
void Dispatch(int orientation, const std::vector<uint8_t>& px, int64_t rb, int w, int h,
              TVXBitmap& t) {
    switch (orientation) {
    case 2: Transform<2, Bytes>(px, rb, w, h, t); break;
    case 3: Transform<3, Bytes>(px, rb, w, h, t); break;
    case 4: Transform<4, Bytes>(px, rb, w, h, t); break;
    case 5: Transform<5, Bytes>(px, rb, w, h, t); break;
    case 6: Transform<6, Bytes>(px, rb, w, h, t); break;
    case 7: Transform<7, Bytes>(px, rb, w, h, t); break;
    case 8: Transform<8, Bytes>(px, rb, w, h, t); break;
    }
}

} // namespace

bool ApplyExifOrientation(TVXBitmap& bitmap, int orientation) {
    if (orientation < 2 || orientation > 8 || bitmap.IsEmpty()) return false;
    const int bytes = bitmap.BitsPerPixel() / 8;
    // Pixels are moved as whole bytes, which rules out formats that pack several into one.
    if (bitmap.BitsPerPixel() % 8 != 0 || bytes < 1 || bytes > 6) return false;
    const int w = bitmap.Width(), h = bitmap.Height();
    // The copy is packed without padding, so Transform can find a pixel from this row length
    // alone.
    const int64_t rowBytes = static_cast<int64_t>(w) * bytes;
    // The whole picture is taken into one block first: every target row reads many
    // source rows, and file-backed bitmaps hand out one row at a time.
    std::vector<uint8_t> pixels(static_cast<size_t>(rowBytes * h));
    bitmap.AccessMode = 1;
    for (int y = 0; y < h; ++y)
        std::memcpy(pixels.data() + y * rowBytes, bitmap.RowPointer(y),
                    static_cast<size_t>(rowBytes));
    bitmap.AccessMode = 3;
    // From 5 on the codes exchange rows and columns: a stored 4000 x 3000 picture becomes 3000 x
    // 4000.
    const bool swap = orientation >= 5;
    const TVXPixelLayout layout = bitmap.PixelLayout();
    if (!bitmap.Prepare(swap ? h : w, swap ? w : h, layout)) return false;
    bitmap.AccessMode = 2;
    switch (bytes) {
    case 1: Dispatch<1>(orientation, pixels, rowBytes, w, h, bitmap); break;
    case 2: Dispatch<2>(orientation, pixels, rowBytes, w, h, bitmap); break;
    case 3: Dispatch<3>(orientation, pixels, rowBytes, w, h, bitmap); break;
    case 4: Dispatch<4>(orientation, pixels, rowBytes, w, h, bitmap); break;
    case 6: Dispatch<6>(orientation, pixels, rowBytes, w, h, bitmap); break;
    default: break;
    }
    bitmap.AccessMode = 3;
    // Sent only after the last row is written.
    bitmap.NotifyChanged();
    return true;
}

} // namespace vistrel
