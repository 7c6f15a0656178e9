/*
 * Checks the arithmetic beneath the resampler from the bottom up: exact integer division, the
 * filter kernels as plain functions, then the tap tables built from them. A table is flat: the
 * taps of destination i are the index and weight entries from first[i] up to, but not including,
 * first[i + 1]. Hand-computed tables pin down scaling and mirroring, and sweeps over extreme sizes
 * check index bounds and weight sums.
 */
#include "bitmaps/resample_kernels.h"
#include "bitmaps/resample_rows.h"
#include "bitmaps/resample_taps.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vistrel;

TEST(ResampleDivision, ExactDivisorMatchesIntegerDivision) {
    // Every divisor a tap table can hold against dense and extreme numerators.
    for (int64_t d = 1; d <= 5000; ++d) {
        const TVXExactDivisor div(d);
        for (int64_t n = 0; n < 4 * d + 300; ++n) ASSERT_EQ(div.Divide(n), n / d) << n << "/" << d;
        // The last two numerators straddle a quotient step, 4194239 and 4194240 for every d. At d
        // = 5000 they are near 2.1e10, past 32 bits, so d must stay an int64_t.
        for (int64_t n :
             {int64_t(1) << 30, (int64_t(1) << 40) - 1, d * 65535 * 64 - 1, d * 65535 * 64})
            ASSERT_EQ(div.Divide(n), n / d) << n << "/" << d;
    }
}

TEST(ResampleDivision, Div255IsExactOverEveryBlend) {
    // 65280 is 255 * 256, so the quotients run from 0 to 255 and fit a byte.
    for (uint32_t n = 0; n < 65280; ++n) ASSERT_EQ(Div255(static_cast<uint16_t>(n)), n / 255) << n;
}

TEST(ResampleKernels, TableValues) {
    struct Case {
        TResampleFilter filter;
        double support, at0, atHalf, atOne;
    };
    const Case cases[] = {
        {rfTriangle, 1.0, 1.0, 0.5, 0.0},
        {rfHermite, 1.0, 1.0, 0.5, 0.0},
        {rfBell, 1.5, 0.75, 0.5, 0.125},
        {rfBSpline, 2.0, 2.0 / 3.0, 0.5 * 0.125 - 0.25 + 2.0 / 3.0, 1.0 / 6.0},
        {rfLanczos3, 3.0, 1.0, std::sin(M_PI / 2) / (M_PI / 2) * std::sin(M_PI / 6) / (M_PI / 6),
         0.0},
        {rfMitchell, 2.0, 16.0 / 18.0, (7 * 0.125 - 3 + 16.0 / 3) / 6, 1.0 / 18.0},
        {rfNearest, 1.0, 1.0, 1.0, 0.0},
        {rfLinear, 1.0, 1.0, 0.5, 0.0},
    };
    for (const Case& c : cases) {
        const TVXKernel* k = FindKernel(c.filter);
        ASSERT_NE(k, nullptr) << int(c.filter);
        EXPECT_EQ(k->support, c.support);
        EXPECT_NEAR(k->weight(0.0), c.at0, 1e-12) << int(c.filter);
        EXPECT_NEAR(k->weight(0.5), c.atHalf, 1e-12) << int(c.filter);
        EXPECT_NEAR(k->weight(-1.0), c.atOne, 1e-12) << int(c.filter);
        // Compared exactly: sin(3 * pi) is not quite zero in floating point, so Lanczos3 has to
        // cut off at its support.
        EXPECT_EQ(k->weight(c.support), 0.0);
    }
    // The box is half open: (-0.5, 0.5]; the linear kernel [-1, 1).
    EXPECT_EQ(FindKernel(rfNearest)->weight(-0.5), 0.0);
    EXPECT_EQ(FindKernel(rfLinear)->weight(-1.0), 0.0 + 0.0);
    EXPECT_EQ(FindKernel(rfNone), nullptr);
    EXPECT_EQ(FindKernel(rfFastLinear), nullptr);
}

TEST(ResampleTaps, KernelTapsFollowTheRescalingRules) {
    // Enlarging 3 -> 5 with the triangle: scale (5 - 1) / (3 - 1) = 2, centre x / 2.
    const TVXTaps up = KernelTaps(rfTriangle, 3, 5);
    ASSERT_EQ(up.Count(), 5);
    // Destination 1: centre 0.5, j = -1 .. 2 -> weights at j=0 and j=1 of 128 each.
    const int b = up.first[1], e = up.first[2];
    // j = -1 and j = 2 lie 1.5 from the centre, outside the triangle; zero weights leave no tap.
    ASSERT_EQ(e - b, 2);
    EXPECT_EQ(up.index[b], 0);
    EXPECT_EQ(up.weight[b], 128);
    EXPECT_EQ(up.index[b + 1], 1);
    EXPECT_EQ(up.weight[b + 1], 128);

    // Shrinking 5 -> 3: scale 0.5, width 2, stretch 2; destination 0 (centre 0) reads j = -2
    // .. 2 with weights round(tri(j / 2) * 128): 0, 64, 128, 64, 0; j = -1 mirrors to 1.
    const TVXTaps down = KernelTaps(rfTriangle, 5, 3);
    const int d0 = down.first[0], d1 = down.first[1];
    // The two taps that land on source 1 stay separate entries; 64 + 128 + 64 makes 256.
    ASSERT_EQ(d1 - d0, 3);
    EXPECT_EQ(down.index[d0], 1);
    EXPECT_EQ(down.weight[d0], 64);
    EXPECT_EQ(down.index[d0 + 1], 0);
    EXPECT_EQ(down.weight[d0 + 1], 128);
    EXPECT_EQ(down.index[d0 + 2], 1);
    // Destination 2: centre 4 reads j = 5, which mirrors to 2 * 5 - 5 - 1 = 4.
    const int l0 = down.first[2];
    EXPECT_EQ(down.index[l0 + 2], 4);
}

TEST(ResampleTaps, EveryIndexStaysInsideTheSource) {
    const TResampleFilter kernels[] = {rfTriangle, rfHermite,  rfBell,    rfBSpline,
                                       rfLanczos3, rfMitchell, rfNearest, rfLinear};
    // A size of 1 is the hard case: (d - 1) / (s - 1) has a zero denominator for s = 1 and gives
    // scale 0 for d = 1.
    const int sizes[][2] = {{1, 1}, {1, 7},    {7, 1},    {2, 3},
                            {3, 2}, {5, 1000}, {1000, 3}, {4000, 1}};
    for (TResampleFilter f : kernels)
        for (auto [s, d] : sizes) {
            const TVXTaps t = KernelTaps(f, s, d);
            ASSERT_EQ(t.Count(), d);
            for (int i : t.index) ASSERT_TRUE(i >= 0 && i < s) << int(f) << " " << s << "->" << d;
        }
    for (auto kind : {TVXInterpolation::Nearest, TVXInterpolation::Linear, TVXInterpolation::Cubic,
                      TVXInterpolation::Area, TVXInterpolation::CubicScaled})
        for (auto [s, d] : sizes) {
            const TVXTaps t = InterpolationTaps(kind, s, d);
            ASSERT_EQ(t.Count(), d);
            for (int i = 0; i < d; ++i) {
                int sum = 0;
                for (int k = t.first[i]; k < t.first[i + 1]; ++k) {
                    ASSERT_TRUE(t.index[k] >= 0 && t.index[k] < s);
                    sum += t.weight[k];
                }
                // The sum must be exact despite rounding each weight to an integer, or a flat
                // source would change its value.
                ASSERT_EQ(sum, kInterpolationUnit) << int(kind) << " " << s << "->" << d;
            }
        }
}
