// TOmbrixImage: an image that owns its pixels or wraps pixels the caller keeps.
//
// Rows run top-down. Images made by NewImage have rows of exactly the minimum
// length (no padding) and start filled with zero; one of more than 64 GiB is
// refused as out of memory without asking the system. An image has an alpha image only
// once AlphaImage has been asked for: the first call attaches a one-channel 8-bit
// image of the same size filled with 255 (opaque), owned by the image; an alpha
// image has no alpha image of its own. Images are meant for one thread at a time.
#pragma once

#include "ombrix/ref_counted.h"
#include "ombrix/zeroed_buffer.h"

#include <cstdint>

namespace ombrix {

// Bits one sample of an element type takes, or 0 for an unknown type.
[[nodiscard]] int ElementBits(uint32_t elementType);
// Bytes a row of `width` pixels needs at least, or -1 for an invalid combination.
[[nodiscard]] long long MinRowBytes(uint32_t elementType, int32_t width, int32_t channels);

class ImageObject final : public RefCounted<ImageObject, TOmbrixImage> {
public:
    // A new image with its own zeroed pixels; width or height 0 gives an empty image.
    [[nodiscard]] static Status Create(int32_t width, int32_t height, uint32_t elementType,
                                       int32_t channels, ImageObject** image);
    // An image over `firstRow`, which stays the caller's and must outlive the image.
    [[nodiscard]] static Status Wrap(int32_t width, int32_t height, uint32_t elementType,
                                     int32_t channels, int32_t rowBytes, void* firstRow,
                                     ImageObject** image);

    Status ImageWidth(int32_t* width) override;
    Status ImageHeight(int32_t* height) override;
    Status ImageChannels(int32_t* channels) override;
    Status ImageElementType(uint32_t* elementType) override;
    Status ImageRowBytes(int32_t* rowBytes) override;
    Status SetImageDpi(int32_t dpiX) override;
    Status ImageRow(int32_t row, void** address) override;
    Status AlphaImage(TOmbrixImage** alpha) override;
    Status HasAlphaImage(int32_t* hasAlpha) override;
    Status FillFromPixels(uint32_t elementType, int32_t channels, int32_t rowBytes,
                          const void* pixels, int32_t rowsTopDown) override;

    [[nodiscard]] int32_t Width() const { return width_; }
    [[nodiscard]] int32_t Height() const { return height_; }
    [[nodiscard]] int32_t RowBytes() const { return rowBytes_; }
    [[nodiscard]] int32_t Dpi() const { return dpi_; }
    [[nodiscard]] uint8_t* Row(int32_t y) const {
        return first_ + static_cast<long long>(rowBytes_) * y;
    }
    [[nodiscard]] bool OwnsPixels() const { return owned_.data() != nullptr; }

private:
    friend class RefCounted<ImageObject, TOmbrixImage>;
    ImageObject() = default;
    ~ImageObject();

    OMBRIX_IMAGE_RESERVED_SLOTS(OMBRIX_RESERVED_IMPL)

    int32_t width_ = 0, height_ = 0, channels_ = 0, rowBytes_ = 0, dpi_ = 0;
    uint32_t elementType_ = kElementU8;
    uint8_t* first_ = nullptr;
    ZeroedBuffer<uint8_t> owned_;
    ImageObject* alpha_ = nullptr;
    bool isAlpha_ = false;
};

} // namespace ombrix
