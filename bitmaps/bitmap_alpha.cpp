// TVXBitmap alpha: the separate alpha bitmap, in-pixel alpha of vx32RGB, and flattening
// over a background colour.
#include "bitmaps/bitmap.h"

#include "settings/errors.h"
#include "settings/global_settings.h"

#include <QImage>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace vistrel {

namespace {

// w = floor(A x 262144 / 255) for every alpha A.
std::array<int, 256> FlattenWeights() {
    // The product peaks at 255 x 262144 = 66846720, well inside an int. Alpha 255 gives exactly
    // 262144, so an opaque pixel keeps its colour unchanged, and alpha 128 gives 131586.
    std::array<int, 256> w{};
    for (int a = 0; a < 256; ++a) w[static_cast<size_t>(a)] = a * 262144 / 255;
    return w;
}

// bg + floor((c - bg) x w / 262144); the shift floors toward minus infinity.
inline uint8_t Blend(int c, int bg, int w) {
    // The result stays between bg and c, so the cast to a byte can't wrap. With c = 200, bg = 255
    // and w = 131586 the shifted product is -28, which gives 227.
    return static_cast<uint8_t>(bg + (((c - bg) * w) >> 18));
}

} // namespace

// Replaces any earlier alpha bitmap with a fresh one that has no pixels yet; the callers run
// Prepare on it. The isAlphaChannel_ mark stops recursion: such a bitmap reports no alpha, ignores
// SetAlphaStorage and throws from AlphaChannel.
void TVXBitmap::CreateAlphaBitmap() {
    alpha_ = std::make_unique<TVXBitmap>();
    alpha_->isAlphaChannel_ = true;
    // An alpha bitmap never takes over the GUI image location of its owner; it goes to the heap
    // instead.
    alpha_->location_ = location_ == vxTBitmap ? vxHeap : location_;
    alpha_->fileThreshold_ = fileThreshold_;
    alpha_->AllocationMode = AllocationMode;
}

// Creates the alpha on demand, so a mere read through this method can give the picture an alpha.
// The reference is owned by this bitmap and dies when RemoveAlpha, HasAlpha(true) or a change of
// storage resets alpha_.
TVXBitmap& TVXBitmap::AlphaChannel() {
    if (isAlphaChannel_) throw EVXException("Alpha channel does not support AlphaChannel");
    // Must come before the test of alpha_: leaving in-pixel storage already builds alpha_ from the
    // fourth bytes, and creating a blank one first would lose them.
    if (AlphaStorage() != vxasSeparate) SetAlphaStorage(vxasSeparate);
    if (!alpha_) {
        CreateAlphaBitmap();
        (void)alpha_->Prepare(Width(), Height(), vx8g, 255.0);
        alpha_->modified_ = false;
    }
    return *alpha_;
}

// Not a plain getter: in-pixel storage holds only for vx32RGB, so after a change to another layout
// the stored mode falls back to separate here. Read the mode through this method rather than from
// alphaStorage_.
TVXAlphaStorage TVXBitmap::AlphaStorage() {
    if (alphaStorage_ == vxasInPixel && PixelLayout() != vx32RGB) alphaStorage_ = vxasSeparate;
    return alphaStorage_;
}

// With dropIfOpaque, a separate alpha whose bytes are all 255 is deleted first, which costs a scan
// of its rows. In-pixel storage answers true even when every fourth byte is 255.
bool TVXBitmap::HasAlpha(bool dropIfOpaque) {
    if (isAlphaChannel_) return false;
    if (dropIfOpaque && alpha_ && alpha_->AlphaIsOpaque()) alpha_.reset();
    switch (AlphaStorage()) {
    case vxasIgnored: return false;
    case vxasInPixel: return true;
    default: return alpha_ != nullptr;
    }
}

// Meant for the alpha bitmap itself, as in alpha_->AlphaIsOpaque(). ANDing a row's bytes leaves
// 255 only if each of them is 255, and the scan ends after the first row that fails. An empty
// bitmap counts as opaque.
bool TVXBitmap::AlphaIsOpaque() {
    bool opaque = true;
    if (!IsEmpty()) {
        const int64_t bytes = RowBytesFor(width_, bitsPerPixel_, 8);
        TVXAccessScope read(*this, 1);
        for (int r = 0; r < height_ && opaque; ++r) {
            const uint8_t* row = RowPointer(r);
            uint8_t all = 255;
            for (int64_t i = 0; i < bytes; ++i) all &= row[i];
            opaque = all == 255;
        }
    }
    knownFull_ = opaque;
    return opaque;
}

void TVXBitmap::RemoveAlpha(bool flatten, TVXColor background) {
    if (isAlphaChannel_ || !HasAlpha()) return;
    // Flattening reads the alpha, so it has to run before alpha_ is reset and the storage mode
    // changes.
    if (flatten) FlattenOver(background);
    alpha_.reset();
    alphaStorage_ = vxasSeparate;
    if (location_ == vxTBitmap && guiImage_ != nullptr &&
        guiImage_->format() == QImage::Format_ARGB32) {
        // Only the format tag changes, not the pixel bytes; Qt then treats the fourth byte as
        // unused.
        guiImage_->reinterpretAsFormat(QImage::Format_RGB32);
        RecordGuiImage();
    }
    NotifyChanged();
}

// Blends the pixels in place and leaves the alpha bitmap for the caller to drop. Layouts other
// than the four tested here, palette pixels among them, are left as they are.
void TVXBitmap::FlattenOver(TVXColor background) {
    const TVXPixelLayout layout = PixelLayout();
    if (layout != vx24RGB && layout != vx32RGB && layout != vx8g && layout != vx1g) return;
    const bool inPixel = AlphaStorage() == vxasInPixel;
    TVXBitmap* alpha = nullptr;
    if (!inPixel) {
        if (!alpha_) return;
        // The alpha may differ in size or layout from the picture, so a vx8g copy of the picture's
        // size supplies one byte for each pixel.
        alpha = alpha_->ScaledCopy(width_, height_, true, false, vx8g);
        if (alpha == nullptr || alpha->IsEmpty()) return;
    }
    static const std::array<int, 256> weights = FlattenWeights();
    const TRGB bg = ColorToRGB(background);
    const TVXGlobalSettings& s = VXGlobalSettings();
    const int bgGray =
        (s.GrayRedWeight * bg.r + s.GrayGreenWeight * bg.g + s.GrayBlueWeight * bg.b) / 100;
    // A 1-bit picture takes the background from the top bit of red alone: red 128 or more gives 1.
    const int bgBit = (bg.r & 0x80) != 0 ? 1 : 0;
    const int w = width_;
    std::vector<uint8_t> alphaRow(static_cast<size_t>(w));

    TVXAccessScope both(*this, 3);
    std::optional<TVXAccessScope> readAlpha;
    if (alpha != nullptr) readAlpha.emplace(*alpha, 1);
    for (int r = 0; r < height_; ++r) {
        uint8_t* row = RowPointer(r);
        // Stays null only for in-pixel alpha. AlphaStorage allows that for vx32RGB alone, so the
        // gray cases below can index it without a test.
        const uint8_t* a = nullptr;
        if (alpha != nullptr) {
            std::memcpy(alphaRow.data(), alpha->RowPointer(r), alphaRow.size());
            a = alphaRow.data();
        }
        switch (layout) {
        case vx24RGB:
        case vx32RGB: {
            const int step = layout == vx24RGB ? 3 : 4;
            for (int x = 0; x < w; ++x) {
                uint8_t* p = row + x * step;
                const int weight = weights[inPixel ? p[3] : a[x]];
                p[0] = Blend(p[0], bg.b, weight);
                p[1] = Blend(p[1], bg.g, weight);
                p[2] = Blend(p[2], bg.r, weight);
                // Once blended, the pixel is opaque; flattening it again would change nothing.
                if (inPixel) p[3] = 255;
            }
            break;
        }
        case vx8g:
            for (int x = 0; x < w; ++x) row[x] = Blend(row[x], bgGray, weights[a[x]]);
            break;
        case vx1g:
            for (int x = 0; x < w; ++x)
                if (a[x] < 192) {
                    // The leftmost pixel is the highest bit. Pixel 10 lies in byte 1 under mask
                    // 0x20. One bit can't hold a mixture, so alpha below 192 replaces the pixel
                    // and higher alpha keeps it.
                    const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
                    row[x >> 3] = bgBit ? (row[x >> 3] | mask) : (row[x >> 3] & ~mask);
                }
            break;
        default: break;
        }
    }
}

// Moves the alpha between the two stores, or drops it for vxasIgnored. An empty bitmap has no
// pixels to move, so only the mode changes.
void TVXBitmap::SetAlphaStorage(TVXAlphaStorage storage) {
    if (isAlphaChannel_) return;
    const TVXAlphaStorage current = AlphaStorage();
    if (storage == current) return;
    switch (storage) {
    case vxasInPixel:
        if (!IsEmpty()) {
            // The layout has to be vx32RGB before the loop below writes byte x * 4 + 3 of each
            // row.
            SetPixelLayout(vx32RGB);
            // The alpha goes into the fourth bytes; without one (or an opaque one) they
            // become 255, so the picture stays opaque whatever they held before.
            TVXBitmap* alpha = nullptr;
            if (current == vxasSeparate && alpha_ && !alpha_->AlphaIsOpaque())
                alpha = alpha_->ScaledCopy(width_, height_, true, false, vx8g);
            TVXAccessScope both(*this, 3);
            std::optional<TVXAccessScope> readAlpha;
            if (alpha != nullptr) readAlpha.emplace(*alpha, 1);
            std::vector<uint8_t> alphaRow(static_cast<size_t>(width_), 255);
            for (int r = 0; r < height_; ++r) {
                if (alpha != nullptr)
                    std::memcpy(alphaRow.data(), alpha->RowPointer(r), alphaRow.size());
                uint8_t* row = RowPointer(r);
                for (int x = 0; x < width_; ++x) row[x * 4 + 3] = alphaRow[x];
            }
        }
        alpha_.reset();
        break;
    case vxasIgnored: alpha_.reset(); break;
    case vxasSeparate:
        if (current == vxasIgnored) {
            RemoveAlpha(false, kVXWhite);
        } else if (!IsEmpty()) {
            // From in-pixel: the fourth bytes become the alpha bitmap.
            CreateAlphaBitmap();
            // If the alpha bitmap can't be prepared, it is dropped and the picture goes on without
            // an alpha.
            if (alpha_->Prepare(width_, height_, vx8g)) {
                TVXAccessScope read(*this, 1), write(*alpha_, 2);
                bool opaque = true;
                for (int r = 0; r < height_; ++r) {
                    const uint8_t* row = RowPointer(r);
                    uint8_t* a = alpha_->RowPointer(r);
                    for (int x = 0; x < width_; ++x) {
                        a[x] = row[x * 4 + 3];
                        opaque &= a[x] == 255;
                    }
                }
                // The copy loop has seen every value, so the result is kept without another scan.
                alpha_->knownFull_ = opaque;
                alpha_->modified_ = false;
            } else {
                alpha_.reset();
            }
        }
        break;
    }
    // Set last, so the steps above still see the old mode.
    alphaStorage_ = storage;
    // The image's format must agree with the new mode, or Qt would ignore a live alpha or apply a
    // fourth byte that no longer counts.
    if (location_ == vxTBitmap && guiImage_ != nullptr && layout_ == vx32RGB) {
        guiImage_->reinterpretAsFormat(storage == vxasInPixel ? QImage::Format_ARGB32
                                                              : QImage::Format_RGB32);
        RecordGuiImage();
    }
}

} // namespace vistrel
