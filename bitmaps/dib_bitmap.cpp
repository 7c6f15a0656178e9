/*
 * Keeps pixels in a QImage whose size and format are set by Prepare or taken over by AssignFrom.
 * Row pointers and painters work directly on that image, so they must not be used after either
 * call has replaced it.
 */
#include "bitmaps/dib_bitmap.h"

#include "settings/errors.h"

#include <QPainter>

#include <cstring>
#include <limits>

namespace vistrel {

uint8_t* TVXDibbitmap::RowPointer(int row) {
    if (image_.isNull() || row < 0 || row >= image_.height()) return nullptr;
    return image_.scanLine(row);
}

void TVXDibbitmap::SetWidth(int) {
    throw EVXException("Cannot resize TVXDibBitmap");
}
void TVXDibbitmap::SetHeight(int) {
    throw EVXException("Cannot resize TVXDibBitmap");
}

bool TVXDibbitmap::Prepare(int width, int height, TVXPixelLayout layout, double fill, int) {
    if ((layout != vx1g && layout != vx24RGB) || width <= 0 || height <= 0) return false;
    // The image size field of the header is 32 bits wide.
    const int64_t bytes = RowBytesFor(width, LayoutBits(layout)) * height;
    if (bytes > std::numeric_limits<int32_t>::max()) return false;
    // Built aside and moved in only on success, so a refused Prepare keeps the old picture.
    QImage image(width, height, layout == vx1g ? QImage::Format_Mono : QImage::Format_BGR888);
    if (image.isNull()) return false;
    // Index 0 is black and 1 is white; the fill below relies on this.
    if (layout == vx1g) image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    image_ = std::move(image);
    layout_ = layout;
    // With a negative fill the pixels stay uninitialised, and the caller has to write them all.
    if (fill >= 0.0) {
        const auto color = static_cast<TVXColor>(static_cast<int64_t>(fill));
        if (layout == vx1g) {
            // Any colour except 0 becomes white: pure red, 255, sets the bits to 1.
            image_.fill(color != 0 ? 1u : 0u);
        } else {
            const TRGB p = ColorToRGB(color);
            for (int r = 0; r < height; ++r) {
                uint8_t* row = image_.scanLine(r);
                // Relies on TRGB having the byte order of Format_BGR888.
                for (int x = 0; x < width; ++x) std::memcpy(row + x * 3, &p, 3);
            }
        }
    }
    return true;
}

bool TVXDibbitmap::PrepareRGB(int, int, TVXColor, int) {
    return false;
}

void TVXDibbitmap::AssignFrom(TVXBaseBitmap* source) {
    if (source == nullptr || source == this) return;
    auto* dib = dynamic_cast<TVXDibbitmap*>(source);
    if (dib == nullptr) throw EVXException(vxmInvalidSource);
    // A deep copy, so later writes to either bitmap do not show in the other.
    image_ = dib->image_.copy();
    layout_ = dib->layout_;
}

void TVXDibbitmap::CopyPixelsFrom(TVXBaseBitmap* source) {
    AssignFrom(source);
}

std::unique_ptr<QPainter> TVXDibbitmap::Canvas() {
    if (image_.isNull()) return nullptr;
    auto painter = std::make_unique<QPainter>(&image_);
    if (!painter->isActive()) return nullptr;
    return painter;
}

} // namespace vistrel
