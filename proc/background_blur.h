// TVXBackgroundBlur: a strong blur of a vx24RGB picture, for showing the live frame itself
// blurred behind the foreground. The strength is the standard deviation, in pixels, of the
// Gaussian the blur stands in for; the result is at least that wide in both directions.
//
// How: the picture is averaged down by a factor f (about strength / 4) over f x f blocks,
// the small picture is blurred by three box passes per direction (running sums, edges
// repeated), and the result is interpolated back up linearly. The box widths are chosen so
// that the variances of the down-averaging, the boxes and the interpolation add up to at
// least strength squared. Strong blurs cost about as much as two plain passes over the
// picture whatever their strength. Rows are split over the library's worker bands; the
// result does not depend on the split.
//
// One object per stream of pictures: it keeps its working rows between calls. Used by one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vistrel {

class TVXBitmap;

class TVXBackgroundBlur {
public:
    // Strengths accepted by SetStrength and the background descriptions.
    static constexpr int kMinStrength = 1;
    static constexpr int kMaxStrength = 200;
    static constexpr int kDefaultStrength = 15;

    // Raises "Invalid Size" outside kMinStrength..kMaxStrength.
    void SetStrength(int strength);
    int Strength() const { return strength_; }

    // Blurs `source` (vx24RGB) into `target`, which becomes vx24RGB of the same size (it may
    // be `source` itself). An empty source leaves `target` alone; another format raises
    // "Pixel format not supported for operation".
    void Apply(TVXBitmap& source, TVXBitmap& target);

    // The down-averaging factor and the three box widths (odd, in small-picture pixels)
    // used for a strength.
    struct TPlan {
        int factor = 1;
        std::array<int, 3> boxes{1, 1, 1};
    };
    static TPlan PlanFor(int strength);

    // Bands the next Apply uses at most (0: as many as the library's helper gives). For
    // tests that compare split and unsplit work.
    int MaxBands = 0;

private:
    int strength_ = kDefaultStrength;
    std::vector<int32_t> small_, scratch_;
};

} // namespace vistrel
