// Plain-buffer pictures for the resampling core tests.
#pragma once

#include "bitmaps/resample_rows.h"

#include <cstdint>
#include <random>
#include <vector>

namespace vistrel::test {

struct Picture {
    int width = 0, height = 0, bytesPerPixel = 0;
    std::vector<uint8_t> data;

    Picture(int w, int h, int bpp, uint8_t fill = 0)
        : width(w)
        , height(h)
        , bytesPerPixel(bpp)
        , data(static_cast<size_t>(w) * h * bpp, fill) {}
    int64_t Stride() const { return static_cast<int64_t>(width) * bytesPerPixel; }
    uint8_t* Row(int y) { return data.data() + y * Stride(); }
    TVXRowPlane Plane() { return BufferPlane(data.data(), width, height, Stride()); }
    // The same rows, one at a time, like a temporary-file bitmap.
    TVXRowPlane SerialPlane() {
        TVXRowPlane p = Plane();
        p.concurrent = false;
        return p;
    }
    // The same buffer read as bottom-up storage: logical row y is stored row height-1-y.
    TVXRowPlane BottomUpPlane() {
        uint8_t* base = data.data();
        const int64_t stride = Stride();
        const int last = height - 1;
        return TVXRowPlane{width, height, [=](int y) { return base + (last - y) * stride; }, true};
    }
    // The rows in reverse order, to compare bottom-up results with top-down ones.
    std::vector<uint8_t> Flipped() const {
        std::vector<uint8_t> out;
        for (int y = height - 1; y >= 0; --y)
            out.insert(out.end(), data.begin() + y * Stride(), data.begin() + (y + 1) * Stride());
        return out;
    }
    void Randomise(uint32_t seed) {
        std::mt19937 random(seed);
        for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    }
};

} // namespace vistrel::test
