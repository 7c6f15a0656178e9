// TVXDibbitmap: a small pixel container over a QImage, for code that needs a drawing
// surface over the pixels. Only vx1g (Mono, palette black and white) and vx24RGB
// (BGR888); rows padded to 32 bits; RowPointer(0) is the top row.
#pragma once

#include "bitmaps/bitmap.h"

#include <QImage>

#include <memory>

class QPainter;

namespace vistrel {

class TVXDibbitmap : public TVXBaseBitmap {
public:
    TVXDibbitmap() = default;
    ~TVXDibbitmap() override = default;

    // Null outside 0 .. Height - 1.
    uint8_t* RowPointer(int row) final;
    int BitsPerPixel() const final { return LayoutBits(layout_); }
    int Height() const final { return image_.height(); }
    int Width() const final { return image_.width(); }
    // The size is fixed by Prepare: both raise "Cannot resize TVXDibBitmap".
    void SetWidth(int width) final;
    void SetHeight(int height) final;
    TVXPixelLayout PixelLayout() const final { return layout_; }
    int64_t RowBytes() const final { return image_.isNull() ? 0 : image_.bytesPerLine(); }
    // No palette: none, black, nothing.
    TRGB* PaletteData() final { return nullptr; }
    TRGB PaletteColor(int) const final { return TRGB{0, 0, 0}; }
    void SetPaletteColor(int, TRGB) final {}
    int PaletteLength() const final { return 0; }
    int PaletteUsed() const final { return 0; }
    void SetPaletteUsed(int) final {}
    // vx1g or vx24RGB only; false for other formats, a zero size or a picture whose byte
    // count passes 32 bits. `fill` >= 0 fills as TVXBitmap::Fill does for the format.
    [[nodiscard]] bool Prepare(int width, int height, TVXPixelLayout layout, double fill = -1.0,
                               int fillAlpha = 255) final;
    // Not available: always false.
    [[nodiscard]] bool PrepareRGB(int width, int height, TVXColor fill, int fillAlpha = 255) final;
    // Copies another TVXDibbitmap whole; any other source raises "Invalid Source".
    void AssignFrom(TVXBaseBitmap* source) final;
    void CopyPixelsFrom(TVXBaseBitmap* source) final;
    void CopyPaletteTo(TVXBaseBitmap*) final {}

    bool IsEmpty() const { return image_.isNull(); }
    QImage& Image() { return image_; }
    // A painter over the pixels; null when empty.
    std::unique_ptr<QPainter> Canvas();

private:
    QImage image_;
    TVXPixelLayout layout_ = vxNull;
};

} // namespace vistrel
