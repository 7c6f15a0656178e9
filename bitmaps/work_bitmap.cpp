/*
 * Obtains scratch rows as one aligned block, or as segments when no block can be had and the
 * global settings allow them. Allocate frees the former rows first, which ends the life of earlier
 * row pointers, and sets the size fields last, so a throw leaves the object empty.
 */
#include "bitmaps/work_bitmap.h"

#include "bitmaps/pixel_layout.h"
#include "settings/global_settings.h"

#include <new>

namespace vistrel {

TVXWorkBitmap::TVXWorkBitmap(int width, int height, int bitsPerPixel) {
    Allocate(width, height, bitsPerPixel);
}

TVXWorkBitmap::~TVXWorkBitmap() {
    Free();
}

void TVXWorkBitmap::Free() {
    FreeBlock(block_, 2);
    block_ = pixels_ = nullptr;
    FreeSegments(segments_);
    width_ = height_ = bitsPerPixel_ = 0;
    rowBytes_ = 0;
}

void TVXWorkBitmap::Allocate(int width, int height, int bitsPerPixel) {
    Free();
    const int64_t rowBytes = RowBytesFor(width, bitsPerPixel);
    int64_t size = 0;
    if (rowBytes <= 0 || height <= 0) return;
    if (__builtin_mul_overflow(rowBytes, static_cast<int64_t>(height), &size) ||
        size > INT64_MAX - 128)
        throw std::bad_alloc();
    block_ = AllocateBlock(size + 128, 2);
    if (block_ != nullptr) {
        const auto address = reinterpret_cast<uintptr_t>(block_);
        // Moves up to the next multiple of 64: an address with remainder 16 moves by 48, while the
        // outer modulo turns 64 into 0 for one already aligned. FreeBlock still needs block_, not
        // this address.
        pixels_ = block_ + ((64 - address % 64) % 64);
    } else if (!VXGlobalSettings().AllowSegmentedMemory ||
               !AllocateSegments(rowBytes, height, segments_)) {
        throw std::bad_alloc();
    }
    width_ = width;
    height_ = height;
    bitsPerPixel_ = bitsPerPixel;
    rowBytes_ = rowBytes;
}

} // namespace vistrel
