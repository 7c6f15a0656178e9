/*
 * Runs the colour quantizer over small generated pictures and checks the way it takes, the palette
 * it writes and the index it gives a colour. The constructor reads the rows and fills the caller's
 * palette; MapRow and ColorIndex then answer from what was built. Gray pictures get a ramp and
 * pictures with few enough colours an exact list; the rest go to box splitting or a neural net, by
 * the global settings and the colour count. The last test hands over bitmaps, where the pixel
 * format takes part in the choice.
 */
#include "bitmaps/quantizer.h"

#include "settings/errors.h"
#include "settings/global_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace vistrel {
namespace {

// A vx24RGB picture in plain memory.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes;

    // The bytes start at zero, so pixels that a test does not set are black. Rows are packed
    // without padding.
    Picture(int w, int h)
        : width(w)
        , height(h)
        , bytes(static_cast<size_t>(w) * h * 3) {}
    // TRGB lists blue, green, red, so TRGB{0, 0, 128} is a red. Its three bytes are copied as they
    // stand.
    void Set(int x, int y, TRGB p) {
        std::memcpy(&bytes[(static_cast<size_t>(y) * width + x) * 3], &p, 3);
    }
    TRGB At(int x, int y) const {
        TRGB p;
        std::memcpy(&p, &bytes[(static_cast<size_t>(y) * width + x) * 3], 3);
        return p;
    }
    // The callback keeps a pointer to this picture, so the picture must outlive the returned rows
    // and stay where it is.
    TVXPictureRows Rows() const {
        return TVXPictureRows{width, height, [this](int y) {
                                  return bytes.data() + static_cast<size_t>(y) * width * 3;
                              }};
    }
};

// Sets the quantizer settings for a test and restores them.
class SettingsGuard {
public:
    // The guard must be a named local, since a temporary would restore the settings at once. The
    // destructor also runs when an ASSERT leaves the test early, and it undoes changes the test
    // makes later on.
    SettingsGuard(int method, int quality) {
        auto& s = VXGlobalSettings();
        savedMethod_ = s.QuantizerMethod;
        savedQuality_ = s.QuantizerQuality;
        s.QuantizerMethod = method;
        s.QuantizerQuality = quality;
    }
    ~SettingsGuard() {
        VXGlobalSettings().QuantizerMethod = savedMethod_;
        VXGlobalSettings().QuantizerQuality = savedQuality_;
    }

private:
    int savedMethod_, savedQuality_;
};

uint32_t Packed(TRGB p) {
    return PackColor(p.b, p.g, p.r);
}

// A colourful picture: a smooth gradient with noise, many more colours than 256.
Picture Colourful(int w, int h) {
    Picture p(w, h);
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.Set(x, y,
                  TRGB{static_cast<uint8_t>((x * 255) / w), static_cast<uint8_t>((y * 255) / h),
                       static_cast<uint8_t>((x + y + rng() % 40) % 256)});
    return p;
}

TEST(Quantizer, FewColoursAreKeptExactlyInOrderOfFirstAppearance) {
    Picture p(20, 20);
    for (int i = 0; i < 400; ++i) {
        // 7 and 200 share no factor, so the first 200 pixels take each value from 0 to 199 once
        // and the other 200 repeat them. That is why palette entry i must equal pixel i.
        const int c = (i * 7) % 200; // 200 distinct colours, first seen in this order
        p.Set(i % 20, i / 20, TRGB{static_cast<uint8_t>(c), static_cast<uint8_t>(255 - c), 9});
    }
    std::vector<TRGB> palette(256);
    TVXQuantizer q(p.Rows(), false, 256, 255, palette.data());
    ASSERT_EQ(q.Way(), TVXQuantizer::TWay::ExactColours);
    EXPECT_EQ(q.PaletteCount(), 200);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(palette[i], p.At(i % 20, i / 20));
    std::vector<uint8_t> indices(20);
    for (int y = 0; y < 20; ++y) {
        q.MapRow(p.Rows().row(y), indices.data(), 20);
        for (int x = 0; x < 20; ++x) {
            EXPECT_EQ(palette[indices[x]], p.At(x, y));
            // MapRow and ColorIndex must agree on the index, not just on the colour.
            EXPECT_EQ(q.ColorIndex(Packed(p.At(x, y))), indices[x]);
        }
    }
}

TEST(Quantizer, GrayPicturesGetARamp) {
    Picture p(16, 16);
    for (int i = 0; i < 256; ++i) {
        // The values fall from 255 to 0, so a palette in order of first appearance would come out
        // reversed. The ramp rises whatever the picture's order.
        const uint8_t v = static_cast<uint8_t>(255 - i);
        p.Set(i % 16, i / 16, TRGB{v, v, v});
    }
    std::vector<TRGB> palette(256);
    TVXQuantizer q(p.Rows(), false, 256, 255, palette.data());
    ASSERT_TRUE(q.GrayMode());
    for (int i = 0; i < 256; ++i) EXPECT_EQ(palette[i], (TRGB{uint8_t(i), uint8_t(i), uint8_t(i)}));
    EXPECT_EQ(q.ColorIndex(PackColor(200, 200, 200)), 200);

    // Four entries are spaced 255 / 3 = 85 apart.
    TVXQuantizer four(p.Rows(), false, 4, 255, palette.data());
    EXPECT_EQ(palette[1], (TRGB{85, 85, 85}));
    EXPECT_EQ(palette[3], (TRGB{255, 255, 255}));
    EXPECT_EQ(four.ColorIndex(PackColor(0, 0, 127)), 1); // red 127 x 4 div 256
    // With one entry the spacing 255 / (n - 1) has no value; the ramp is then just black.
    TVXQuantizer one(p.Rows(), false, 1, 255, palette.data());
    EXPECT_EQ(palette[0], (TRGB{0, 0, 0}));

    // Without gray detection the same picture is a colour picture with 256 colours.
    TVXQuantizer colour(p.Rows(), true, 256, 255, palette.data());
    EXPECT_EQ(colour.Way(), TVXQuantizer::TWay::ExactColours);
    // The first pixel is white, and the exact list starts with it.
    EXPECT_EQ(palette[0], (TRGB{255, 255, 255}));
}

TEST(Quantizer, CountsOutsideOneToCapacityPlusOneRaiseInvalidSize) {
    const Picture p = Colourful(8, 8);
    std::vector<TRGB> palette(256);
    // The 255 passed below is the highest index, so 256 colours are the most allowed and 257 is
    // the first count too many.
    for (int colours : {0, -1, 257}) {
        try {
            TVXQuantizer q(p.Rows(), false, colours, 255, palette.data());
            ADD_FAILURE() << colours;
        } catch (const EVXException& e) {
            EXPECT_STREQ(e.what(), "Invalid Size");
        }
    }
    EXPECT_NO_THROW(TVXQuantizer(p.Rows(), false, 256, 255, palette.data()));
    EXPECT_THROW(TVXNeuralNet(0, 1), EVXException);
}

TEST(Quantizer, AutomaticMethodDependsOnTheCount) {
    // -1 leaves both choices to the quantizer. The guard also covers the method changes further
    // down.
    SettingsGuard settings(-1, -1);
    const Picture p = Colourful(64, 64);
    std::vector<TRGB> palette(256);
    EXPECT_EQ(TVXQuantizer(p.Rows(), false, 100, 255, palette.data()).Way(),
              TVXQuantizer::TWay::BoxSplit);
    EXPECT_EQ(TVXQuantizer(p.Rows(), false, 256, 255, palette.data()).Way(),
              TVXQuantizer::TWay::NeuralNet);
    VXGlobalSettings().QuantizerMethod = 1;
    EXPECT_EQ(TVXQuantizer::ChooseMethod(256), TVXQuantizer::vxqBoxSplit);
    // Box splitting is given up above 256 colours even when the settings ask for it.
    EXPECT_EQ(TVXQuantizer::ChooseMethod(300), TVXQuantizer::vxqNeuralNet);
    VXGlobalSettings().QuantizerMethod = 0;
    EXPECT_EQ(TVXQuantizer::ChooseMethod(10), TVXQuantizer::vxqNeuralNet);
    // A method number that is not known falls back to the neural net.
    VXGlobalSettings().QuantizerMethod = 7;
    EXPECT_EQ(TVXQuantizer::ChooseMethod(10), TVXQuantizer::vxqNeuralNet);
}

TEST(Quantizer, SamplingFactorAndPrimeStep) {
    // -1 derives the factor from the pixel count. A given quality runs the other way: 0 gives 30,
    // 50 gives 15, 100 gives 1, and anything above acts like 100.
    EXPECT_EQ(TVXNeuralNet::SamplingFactor(1000, -1), 1);
    EXPECT_EQ(TVXNeuralNet::SamplingFactor(1999, -1), 1);
    EXPECT_EQ(TVXNeuralNet::SamplingFactor(100000, -1), 11);
    EXPECT_EQ(TVXNeuralNet::SamplingFactor(1920 * 1080, -1), 30);
    EXPECT_EQ(TVXNeuralNet::SamplingFactor(100000, 100), 1);
    EXPECT_EQ(TVXNeuralNet::SamplingFactor(100000, 0), 30);
    EXPECT_EQ(TVXNeuralNet::SamplingFactor(100000, 50), 15);
    EXPECT_EQ(TVXNeuralNet::SamplingFactor(100000, 250), 1);
    // The step is a prime that does not divide the pixel count, so stepping round the picture
    // reaches every pixel before one repeats. 1497 is 499 * 3, so 499 is passed over for 491; the
    // last case rules out three primes and ends at 503.
    EXPECT_EQ(TVXNeuralNet::SampleStep(1000), 499);
    EXPECT_EQ(TVXNeuralNet::SampleStep(499 * 3), 491);
    EXPECT_EQ(TVXNeuralNet::SampleStep(499 * 491), 487);
    EXPECT_EQ(TVXNeuralNet::SampleStep(int64_t{499} * 491 * 487), 503);
}

// Three red levels, two colours: the split lands after index 16 on the red axis and
// box means round half to even.
TEST(Quantizer, BoxSplittingFollowsVarianceAndCandidates) {
    // Colours are counted in cells of 8 levels, so the reds 0, 128, 128 and 248 fall on indices 0,
    // 16, 16 and 31. Three distinct colours for two entries rule out the exact list.
    Picture p(4, 1);
    p.Set(0, 0, TRGB{0, 0, 0});
    p.Set(1, 0, TRGB{0, 0, 128});
    p.Set(2, 0, TRGB{0, 0, 128});
    p.Set(3, 0, TRGB{0, 0, 248});
    // The filler value shows which entries the quantizer leaves alone.
    std::vector<TRGB> palette(256, TRGB{1, 1, 1});
    TVXQuantizer q(p.Rows(), false, 2, 255, palette.data());
    ASSERT_EQ(q.Way(), TVXQuantizer::TWay::BoxSplit);
    // Box means are scaled back by 8: 11 * 8 = 88 and 31 * 8 = 248.
    EXPECT_EQ(palette[0], (TRGB{0, 0, 88})); // mean red index 32 / 3 = 10.67 -> 11
    EXPECT_EQ(palette[1], (TRGB{0, 0, 248}));
    EXPECT_EQ(palette[2], (TRGB{1, 1, 1})); // not written
    EXPECT_EQ(q.ColorIndex(PackColor(0, 0, 128)), 0);
    EXPECT_EQ(q.ColorIndex(PackColor(0, 0, 255)), 1);
    EXPECT_EQ(q.ColorIndex(PackColor(0, 255, 0)), 0); // in no box
    const auto& boxes = q.BoxSplitter()->Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    // The upper bound is exclusive, so 17 means up to index 16. The second box begins at 31 and
    // not at 17 because boxes are shrunk to the cells that hold pixels.
    EXPECT_EQ(boxes[0].hi[0], 17);
    EXPECT_EQ(boxes[1].lo[0], 31);
    EXPECT_EQ(boxes[1].count, 1);

    // One colour of two: the mean 15.5 rounds to 16.
    Picture bw(2, 1);
    bw.Set(1, 0, TRGB{255, 255, 255});
    // Gray detection is switched off, as a black and white picture would otherwise get the ramp.
    // The unset pixel 0 is the black one.
    TVXQuantizer one(bw.Rows(), true, 1, 255, palette.data());
    EXPECT_EQ(palette[0], (TRGB{128, 128, 128}));
}

TEST(Quantizer, BoxSplittingStopsWhenNoBoxCanSplit) {
    // Five colours that share one 5-bit cell: nothing to split, one box.
    Picture p(5, 1);
    // Blue 0 to 4 and green 3 all fall in cell 0, and red 200 in cell 25, which comes back as 25 *
    // 8 = 200. The low three bits are lost.
    for (int x = 0; x < 5; ++x) p.Set(x, 0, TRGB{uint8_t(x), 3, 200});
    std::vector<TRGB> palette(256);
    TVXQuantizer q(p.Rows(), false, 4, 255, palette.data());
    ASSERT_EQ(q.Way(), TVXQuantizer::TWay::BoxSplit);
    EXPECT_EQ(q.BoxSplitter()->Boxes().size(), 1u);
    EXPECT_EQ(palette[0], (TRGB{0, 0, 200}));
}

TEST(Quantizer, BoxSplittingOfAPhotoUsesEveryBoxAndMapsByTable) {
    const Picture p = Colourful(97, 61);
    std::vector<TRGB> palette(256);
    TVXQuantizer q(p.Rows(), false, 100, 255, palette.data());
    ASSERT_EQ(q.Way(), TVXQuantizer::TWay::BoxSplit);
    EXPECT_EQ(q.BoxSplitter()->Boxes().size(), 100u);
    int64_t total = 0;
    for (const auto& box : q.BoxSplitter()->Boxes()) total += box.count;
    // The boxes neither overlap nor miss a pixel, so their counts add up to the picture's 5917
    // pixels.
    EXPECT_EQ(total, 97 * 61);
    // Every pixel maps to the box whose bounds hold its 5-bit colour.
    std::vector<uint8_t> indices(97);
    for (int y = 0; y < 61; ++y) {
        q.MapRow(p.Rows().row(y), indices.data(), 97);
        for (int x = 0; x < 97; ++x) {
            const TRGB c = p.At(x, y);
            // Palette index and box index are the same number. Axes 0, 1 and 2 are red, green and
            // blue.
            const auto& box = q.BoxSplitter()->Boxes()[indices[x]];
            EXPECT_TRUE(box.lo[0] <= c.r / 8 && c.r / 8 < box.hi[0] && box.lo[1] <= c.g / 8 &&
                        c.g / 8 < box.hi[1] && box.lo[2] <= c.b / 8 && c.b / 8 < box.hi[2]);
        }
    }
}

// The sum of the three channel differences is at most 765, so the 1000 that a search below starts
// from is beyond any real distance.
int L1(TRGB a, TRGB b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

TEST(Quantizer, NeuralNetSearchFindsTheNearestEntry) {
    SettingsGuard settings(0, -1);
    const Picture p = Colourful(120, 90);
    for (int colours : {256, 17, 2}) {
        std::vector<TRGB> palette(256);
        TVXQuantizer q(p.Rows(), false, colours, 255, palette.data());
        ASSERT_EQ(q.Way(), TVXQuantizer::TWay::NeuralNet);
        std::mt19937 rng(3);
        for (int i = 0; i < 2000; ++i) {
            const TRGB c{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            const int index = q.ColorIndex(Packed(c));
            ASSERT_GE(index, 0);
            ASSERT_LT(index, colours);
            int best = 1000;
            for (int e = 0; e < colours; ++e) best = std::min(best, L1(palette[e], c));
            // Distances are compared and not indices, because several entries can be equally near.
            EXPECT_EQ(L1(palette[index], c), best) << colours;
        }
        // Learning moved the neurons toward the picture's colours: the mean error of the
        // picture is far below the untrained ramp's.
        int64_t error = 0;
        for (int y = 0; y < 90; ++y)
            for (int x = 0; x < 120; ++x)
                error += L1(palette[q.ColorIndex(Packed(p.At(x, y)))], p.At(x, y));
        if (colours == 256) {
            EXPECT_LT(error / (120 * 90), 25);
        }
    }
}

TEST(Quantizer, NeuralNetIsDeterministicAndHandlesTinyPictures) {
    SettingsGuard settings(0, -1);
    const Picture p = Colourful(50, 40);
    std::vector<TRGB> a(256), b(256);
    TVXQuantizer qa(p.Rows(), false, 64, 255, a.data());
    TVXQuantizer qb(p.Rows(), false, 64, 255, b.data());
    // Two builds from the same rows must agree in every entry, so training may not depend on
    // leftover or random state. Entries from 64 on are zero in both.
    EXPECT_EQ(a, b);
    // Smaller than the prime step: samples wrap around more than once.
    const Picture tiny = Colourful(3, 3);
    std::vector<TRGB> palette(256);
    TVXQuantizer q(tiny.Rows(), true, 2, 255, palette.data());
    EXPECT_EQ(q.Way(), TVXQuantizer::TWay::NeuralNet);
}

TEST(Quantizer, PictureWithNoRowsGivesTheUntrainedNetwork) {
    std::vector<TRGB> palette(256);
    TVXNeuralNet net(256, 1);
    // The null row callback shows that a picture without rows is never read.
    net.Build(TVXPictureRows{5, 0, nullptr}, palette.data());
    for (int i = 0; i < 256; ++i) EXPECT_EQ(palette[i], (TRGB{uint8_t(i), uint8_t(i), uint8_t(i)}));
    // Entry 1 is (1365 + 8) div 16 = 85, and entry 2 is (2730 + 8) div 16 = 171.
    TVXNeuralNet small(3, 1); // (i x 4096 div 3 + 8) div 16
    small.Build(TVXPictureRows{}, palette.data());
    EXPECT_EQ(palette[1], (TRGB{85, 85, 85}));
    EXPECT_EQ(palette[2], (TRGB{171, 171, 171}));

    // The quantizer itself: a picture without pixels counts as gray; without gray
    // detection it is an exact list of no colours.
    Picture empty(7, 0);
    EXPECT_TRUE(TVXQuantizer(empty.Rows(), false, 16, 255, palette.data()).GrayMode());
    TVXQuantizer q(empty.Rows(), true, 16, 255, palette.data());
    EXPECT_EQ(q.PaletteCount(), 0);
    // With an empty list every colour gets index 0.
    EXPECT_EQ(q.ColorIndex(0x123456), 0);
    TVXBoxSplitter boxes;
    // Even without pixels one box is made, and it is black.
    EXPECT_EQ(boxes.Build(empty.Rows(), 8, palette.data()), 1);
    EXPECT_EQ(palette[0], (TRGB{0, 0, 0}));
}

} // namespace
} // namespace vistrel

#include "bitmaps/bitmap.h"

namespace vistrel {
namespace {

// The quantizer over bitmaps: which way each format takes.
TEST(QuantizerOfBitmaps, FormatsChooseTheirWay) {
    std::vector<TRGB> palette(256);

    // A vx8p picture lends its palette; colours are found in it.
    TVXBitmap indexed(4, 4, vx8p);
    for (int i = 0; i < 256; ++i) indexed.Palette()[i] = TRGB{uint8_t(i), 0, uint8_t(255 - i)};
    // The first flag allows a copy to vx24RGB for formats that cannot be read directly; a vx8p
    // picture does not need it.
    TVXQuantizer copy(indexed, false, false, 16, 255, palette.data());
    EXPECT_EQ(copy.Way(), TVXQuantizer::TWay::PaletteCopy);
    EXPECT_EQ(palette[15], (TRGB{15, 0, 240}));
    EXPECT_EQ(copy.ColorIndex(PackColor(15, 0, 240)), 15);
    EXPECT_EQ(copy.ColorIndex(PackColor(200, 0, 55)), 0); // beyond the 16 copied entries

    // Gray formats get the ramp; so do formats without colours of their own.
    for (TVXPixelLayout gray : {vx8g, vx16g, vx1g, vxCMYK}) {
        // The pixels are not set, as the format alone decides here. Entry 2 of 4 is 2 * 85 = 170.
        TVXBitmap b(3, 3, gray);
        TVXQuantizer q(b, false, false, 4, 255, palette.data());
        EXPECT_TRUE(q.GrayMode()) << PixelLayoutName(gray);
        EXPECT_EQ(palette[2], (TRGB{170, 170, 170}));
    }

    // A colour picture in another format: no palette unless copied to vx24RGB.
    TVXBitmap wide(5, 2, vx48RGB);
    {
        // The inner block ends the access scope before the quantizer reads the bitmap.
        TVXAccessScope write(wide, 3);
        for (int y = 0; y < 2; ++y) {
            auto* w = reinterpret_cast<uint16_t*>(wide.RowPointer(y));
            // The words of a pixel are 0, 0x4000 and 0x8000, red first. Row 1 adds 0x10, which is
            // lost when only the high byte is kept, so both rows become the one colour with blue
            // 0x80 and green 0x40.
            for (int i = 0; i < 15; ++i) w[i] = static_cast<uint16_t>((i % 3) * 0x4000 + y * 0x10);
        }
    }
    TVXQuantizer none(wide, false, false, 8, 255, palette.data());
    EXPECT_EQ(none.Way(), TVXQuantizer::TWay::None);
    EXPECT_EQ(none.ColorIndex(0x123456), 0);
    TVXQuantizer copied(wide, true, false, 8, 255, palette.data());
    EXPECT_EQ(copied.Way(), TVXQuantizer::TWay::ExactColours);
    EXPECT_EQ(copied.PaletteCount(), 1);
    EXPECT_EQ(palette[0], (TRGB{0x80, 0x40, 0}));
    EXPECT_EQ(wide.PixelLayout(), vx48RGB); // the picture itself is left alone

    // The colour count is checked on the bitmap road as well.
    EXPECT_THROW(TVXQuantizer(wide, true, false, 0, 255, palette.data()), EVXException);
}

} // namespace
} // namespace vistrel
