// Image storage, row access and the copy of caller pixel blocks into an image.
#include "ombrix/image_object.h"

#include <climits>
#include <cstring>

namespace ombrix {

// Computes row sizes for the supported sample types and builds images whose pixels are either
// owned and zeroed or borrowed from the caller. ElementBits feeds MinRowBytes, whose -1 lets
// Create and Wrap turn down a bad layout before an object exists. Both then set the same size, row
// length and first-row fields, from which Row works out addresses. FillFromPixels copies a block
// of the same layout in through Row, and AlphaImage uses Create to attach a second image on
// demand.
int ElementBits(uint32_t elementType) {
    struct Element {
        uint32_t type;
        int bits;
    };
    static constexpr Element kElements[] = {
        {kElementU8, 8}, {kElementU16, 16}, {kElementF32, 32}, {kElementBit, 1}};
    for (const Element& e : kElements)
        if (e.type == elementType) return e.bits;
    return 0;
}

long long MinRowBytes(uint32_t elementType, int32_t width, int32_t channels) {
    const int bits = ElementBits(elementType);
    if (bits == 0 || width < 0 || channels < 1 || channels > 4) return -1;
    // Bit images hold one sample per pixel, eight pixels to a byte.
    if (elementType == kElementBit && channels != 1) return -1;
    // Widened before multiplying, since a large width times 4 channels times 32 bits does not fit
    // in 32 bits. The added 7 rounds up to whole bytes: a bit row of 10 pixels needs (10 + 7) / 8
    // = 2 bytes.
    const long long rowBits = static_cast<long long>(width) * channels * bits;
    return (rowBits + 7) / 8;
}

ImageObject::~ImageObject() {
    // The image holds one reference of its own; a caller that still holds one from AlphaImage
    // keeps the alpha image alive past this point.
    if (alpha_) alpha_->Release();
}

Status ImageObject::Create(int32_t width, int32_t height, uint32_t elementType, int32_t channels,
                           ImageObject** image) {
    if (!image) return kOmbrixPointer;
    *image = nullptr;
    if (width < 0 || height < 0) return kOmbrixInvalidArg;
    const bool empty = width == 0 || height == 0;
    // An empty image may carry no channels at all, as an empty picture has none.
    const long long rowBytes =
        empty ? (channels >= 0 && channels <= 4 && ElementBits(elementType) != 0 ? 0 : -1)
              : MinRowBytes(elementType, width, channels);
    if (rowBytes < 0 || rowBytes > INT32_MAX) return kOmbrixInvalidArg;
    // Far beyond any picture: refused before the system is asked.
    constexpr long long kMaxImageBytes = 1ll << 36;
    // Both factors are at most INT32_MAX here, so the 64-bit product cannot overflow.
    if (!empty && rowBytes * height > kMaxImageBytes) return kOmbrixOutOfMemory;
    return Guarded([&] {
        Ref<ImageObject> made(new ImageObject);
        ImageObject* p = made.get();
        // An empty image loses both sizes: 5 x 0 is stored as 0 x 0, so ImageRow refuses every row
        // number.
        p->width_ = empty ? 0 : width;
        p->height_ = empty ? 0 : height;
        p->channels_ = channels;
        p->elementType_ = elementType;
        p->rowBytes_ = empty ? 0 : static_cast<int32_t>(rowBytes);
        if (!empty) {
            p->owned_ = ZeroedBuffer<uint8_t>(static_cast<size_t>(rowBytes) * height);
            p->first_ = p->owned_.data();
        }
        *image = made.take();
        return kOmbrixOk;
    });
}

Status ImageObject::Wrap(int32_t width, int32_t height, uint32_t elementType, int32_t channels,
                         int32_t rowBytes, void* firstRow, ImageObject** image) {
    if (!image) return kOmbrixPointer;
    *image = nullptr;
    if (!firstRow) return kOmbrixPointer;
    if (width <= 0 || height <= 0) return kOmbrixInvalidArg;
    const long long minRow = MinRowBytes(elementType, width, channels);
    // The negative test must stand on its own, because a rowBytes of 0 or more is not below -1.
    // Padding is accepted: 3 pixels of three 8-bit channels need 9 bytes, and 12 will do.
    if (minRow < 0 || rowBytes < minRow) return kOmbrixInvalidArg;
    return Guarded([&] {
        ImageObject* p = new ImageObject;
        p->width_ = width;
        p->height_ = height;
        p->channels_ = channels;
        p->elementType_ = elementType;
        p->rowBytes_ = rowBytes;
        // Only first_ is set and owned_ stays empty, so destroying the image leaves the caller's
        // memory alone.
        p->first_ = static_cast<uint8_t*>(firstRow);
        *image = p;
        return kOmbrixOk;
    });
}

Status ImageObject::ImageWidth(int32_t* width) {
    if (!width) return kOmbrixPointer;
    *width = width_;
    return kOmbrixOk;
}

Status ImageObject::ImageHeight(int32_t* height) {
    if (!height) return kOmbrixPointer;
    *height = height_;
    return kOmbrixOk;
}

Status ImageObject::ImageChannels(int32_t* channels) {
    if (!channels) return kOmbrixPointer;
    *channels = channels_;
    return kOmbrixOk;
}

Status ImageObject::ImageElementType(uint32_t* elementType) {
    if (!elementType) return kOmbrixPointer;
    *elementType = elementType_;
    return kOmbrixOk;
}

Status ImageObject::ImageRowBytes(int32_t* rowBytes) {
    if (!rowBytes) return kOmbrixPointer;
    *rowBytes = rowBytes_;
    return kOmbrixOk;
}

Status ImageObject::SetImageDpi(int32_t dpiX) {
    if (dpiX < 0) return kOmbrixInvalidArg;
    dpi_ = dpiX;
    return kOmbrixOk;
}

Status ImageObject::ImageRow(int32_t row, void** address) {
    if (!address) return kOmbrixPointer;
    *address = nullptr;
    // Row itself does no range check, so the bounds are enforced here.
    if (row < 0 || row >= height_) return kOmbrixInvalidArg;
    *address = Row(row);
    return kOmbrixOk;
}

Status ImageObject::AlphaImage(TOmbrixImage** alpha) {
    if (!alpha) return kOmbrixPointer;
    *alpha = nullptr;
    if (isAlpha_) return kOmbrixFail;
    if (width_ == 0 || height_ == 0) return kOmbrixInvalidArg;
    if (!alpha_) {
        ImageObject* made = nullptr;
        if (const Status s = Create(width_, height_, kElementU8, 1, &made); s < 0) return s;
        // Create makes rows without padding, so one memset over rowBytes times height covers
        // exactly the pixels.
        std::memset(made->first_, 255, static_cast<size_t>(made->rowBytes_) * height_);
        made->isAlpha_ = true;
        alpha_ = made;
    }
    // The reference from Create stays with alpha_; this one belongs to the caller, who must
    // release it.
    alpha_->AddRef();
    *alpha = alpha_;
    return kOmbrixOk;
}

Status ImageObject::HasAlphaImage(int32_t* hasAlpha) {
    if (!hasAlpha) return kOmbrixPointer;
    *hasAlpha = alpha_ ? kOmbrixTrue : 0;
    return kOmbrixOk;
}

Status ImageObject::FillFromPixels(uint32_t elementType, int32_t channels, int32_t rowBytes,
                                   const void* pixels, int32_t rowsTopDown) {
    // The block must have the image's own layout: nothing is converted on the way in.
    if (elementType != elementType_ || channels != channels_) return kOmbrixInvalidArg;
    // Tested before the pointer, so an empty image accepts null pixels.
    if (width_ == 0 || height_ == 0) return kOmbrixOk;
    if (!pixels) return kOmbrixPointer;
    const long long minRow = MinRowBytes(elementType_, width_, channels_);
    if (rowBytes < minRow) return kOmbrixInvalidArg;
    const auto* block = static_cast<const uint8_t*>(pixels);
    for (int32_t y = 0; y < height_; ++y) {
        // For a bottom-up block of 4 rows, image row 0 comes from block row 3 and image row 3 from
        // block row 0.
        const int32_t source = rowsTopDown ? y : height_ - 1 - y;
        // Only the minimum row length is copied, so padding in a wrapped image keeps its old
        // bytes.
        std::memmove(Row(y), block + static_cast<long long>(rowBytes) * source,
                     static_cast<size_t>(minRow));
    }
    return kOmbrixOk;
}

} // namespace ombrix
