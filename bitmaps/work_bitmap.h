// TVXWorkBitmap: a plain block of rows used as scratch memory by image operations.
// Rows are padded to 32 bits and stored top-down; memory comes as for contiguous vxHeap
// storage (allocation mode 2, 64-byte aligned), with segmented storage as the fallback.
#pragma once

#include "bitmaps/storage_allocation.h"

#include <cstdint>

namespace vistrel {

class TVXWorkBitmap {
public:
    TVXWorkBitmap() = default;
    // Raises std::bad_alloc when neither a block nor segments can be obtained.
    TVXWorkBitmap(int width, int height, int bitsPerPixel);
    ~TVXWorkBitmap();
    TVXWorkBitmap(const TVXWorkBitmap&) = delete;
    TVXWorkBitmap& operator=(const TVXWorkBitmap&) = delete;

    // Replaces the rows by new, undefined ones; a zero or negative size leaves it empty.
    void Allocate(int width, int height, int bitsPerPixel);
    void Free();

    int Width() const { return width_; }
    int Height() const { return height_; }
    int BitsPerPixel() const { return bitsPerPixel_; }
    int64_t RowBytes() const { return rowBytes_; }

    // Row `row`, or null outside 0 .. Height - 1.
    uint8_t* RowPointer(int row) {
        if (row < 0 || row >= height_) return nullptr;
        if (pixels_ != nullptr) return pixels_ + static_cast<int64_t>(row) * rowBytes_;
        return segments_.table[row / segments_.rowsPerSegment] +
               static_cast<int64_t>(row % segments_.rowsPerSegment) * rowBytes_;
    }

private:
    int width_ = 0, height_ = 0, bitsPerPixel_ = 0;
    int64_t rowBytes_ = 0;
    uint8_t* block_ = nullptr;
    uint8_t* pixels_ = nullptr;
    TVXSegments segments_;
};

} // namespace vistrel
