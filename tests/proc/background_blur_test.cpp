// The background blur: at least as wide as the Gaussian it stands in for and not much wider,
// centred, constant pictures stay constant, and split work equals unsplit work.
#include "bitmaps/bitmap.h"
#include "proc/background_blur.h"
#include "settings/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace vistrel {
namespace {

// The width of the blur along x: a vertical edge (black left of `edge`, white from it on)
// is blurred, and the spread of the profile's slope is measured in one middle row. Returns
// the standard deviation and the centre of the slope (where the edge now is).
std::pair<double, double> EdgeSpread(int strength, int width, int edge) {
    TVXBitmap picture;
    EXPECT_TRUE(picture.Prepare(width, 40, vx24RGB, 0.0));
    for (int y = 0; y < 40; ++y)
        for (int x = edge; x < width; ++x)
            for (int c = 0; c < 3; ++c) picture.RowPointer(y)[3 * x + c] = 255;
    TVXBackgroundBlur blur;
    blur.SetStrength(strength);
    TVXBitmap out;
    blur.Apply(picture, out);
    const uint8_t* row = out.RowPointer(20);
    double sum = 0, first = 0, second = 0;
    for (int x = 1; x < width; ++x) {
        const double slope = row[3 * x + 1] - row[3 * (x - 1) + 1];
        const double at = x - 0.5;
        sum += slope, first += slope * at, second += slope * at * at;
    }
    const double centre = first / sum;
    return {std::sqrt(second / sum - centre * centre), centre};
}

TEST(BackgroundBlur, AtLeastAsWideAsTheGaussianAndCentred) {
    for (int strength : {1, 3, 7, 15, 40}) {
        SCOPED_TRACE(strength);
        const int width = 16 * strength + 64, edge = width / 2 + 1;
        const auto [sigma, centre] = EdgeSpread(strength, width, edge);
        // Rounding to 8 bits narrows a measured spread by a few percent at most.
        EXPECT_GE(sigma, 0.97 * strength);
        EXPECT_LE(sigma, 1.3 * strength + 0.6);
        EXPECT_NEAR(centre, edge - 0.5, 0.6);
    }
}

TEST(BackgroundBlur, ConstantStaysConstantAtAwkwardSizes) {
    for (auto [w, h] : {std::pair{101, 37}, {1, 1}, {3, 200}, {250, 2}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        TVXBitmap picture, out;
        ASSERT_TRUE(picture.PrepareRGB(w, h, 0x405070));
        TVXBackgroundBlur blur;
        blur.Apply(picture, out);
        ASSERT_EQ(out.Width(), w);
        ASSERT_EQ(out.Height(), h);
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                wrong += out.RowPointer(y)[3 * x] != 0x40 || out.RowPointer(y)[3 * x + 2] != 0x70;
        EXPECT_EQ(wrong, 0);
    }
}

TEST(BackgroundBlur, SplitWorkEqualsOneBandAndInPlace) {
    TVXBitmap picture;
    ASSERT_TRUE(picture.Prepare(1280, 720, vx24RGB));
    std::mt19937 random(5);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280 * 3; ++x)
            picture.RowPointer(y)[x] = static_cast<uint8_t>(random());
    TVXBackgroundBlur split, single;
    single.MaxBands = 1;
    TVXBitmap a, b;
    split.Apply(picture, a);
    single.Apply(picture, b);
    int differing = 0;
    for (int y = 0; y < 720; ++y)
        differing += std::memcmp(a.RowPointer(y), b.RowPointer(y), 1280 * 3) != 0;
    EXPECT_EQ(differing, 0);
    split.Apply(picture, picture); // in place
    for (int y = 0; y < 720; ++y)
        differing += std::memcmp(a.RowPointer(y), picture.RowPointer(y), 1280 * 3) != 0;
    EXPECT_EQ(differing, 0);
}

TEST(BackgroundBlur, RefusesStrengthsAndFormatsItCannotServe) {
    TVXBackgroundBlur blur;
    EXPECT_THROW(blur.SetStrength(0), EVXException);
    EXPECT_THROW(blur.SetStrength(201), EVXException);
    EXPECT_EQ(blur.Strength(), TVXBackgroundBlur::kDefaultStrength);
    TVXBitmap gray, out;
    ASSERT_TRUE(gray.Prepare(8, 8, vx8g, 0.0));
    EXPECT_THROW(blur.Apply(gray, out), EVXException);
}

} // namespace
} // namespace vistrel
