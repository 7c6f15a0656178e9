// Box-splitting colour quantizer over a 5-bit-per-channel histogram: boxes of the colour
// cube are split along the axis that leaves the least variance until the palette is
// full, and a 32768-entry table maps every 15-bit colour to its box.
#pragma once

#include "bitmaps/pixel_types.h"
#include "bitmaps/quantizer_rows.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vistrel {

class TVXBoxSplitter {
public:
    // Score of an axis that cannot be split: larger than any reachable variance.
    static constexpr double kFailedSplit = 17523.6;
    static constexpr int kMaxBoxes = 256;

    // Builds at most `colours` (1..256) boxes from the picture and writes entry i of
    // `palette` for every box i made. Returns the number of boxes.
    int Build(const TVXPictureRows& picture, int colours, TRGB* palette);

    uint8_t Index(uint8_t red, uint8_t green, uint8_t blue) const {
        return lookup_[((red >> 3) << 10) | ((green >> 3) << 5) | (blue >> 3)];
    }
    // Maps a row of vx24RGB pixels to palette indices.
    void MapRow(const uint8_t* bgr, uint8_t* indices, int width) const;

    struct Box {
        double variance = 0;
        double mean[3] = {0, 0, 0}; // red, green, blue, in 5-bit index units
        int64_t count = 0;
        int64_t hist[3][32] = {}; // marginal histograms, red, green, blue
        int lo[3] = {0, 0, 0};    // inclusive
        int hi[3] = {32, 32, 32}; // exclusive
    };
    const std::vector<Box>& Boxes() const { return boxes_; }

private:
    void ComputeStats(Box& box) const;
    bool Split(Box& box, Box& second) const;
    // Splits `box` on `axis` at the best candidate; false when the axis cannot be split.
    bool SplitAxis(const Box& box, int axis, Box& first, Box& second) const;
    void Shrink(Box& box) const;

    std::vector<uint32_t> histogram_ = std::vector<uint32_t>(32768); // (r, g, b) 5 bits each
    std::array<uint8_t, 32768> lookup_{};
    std::vector<Box> boxes_;
    int64_t pixels_ = 0;
};

} // namespace vistrel
