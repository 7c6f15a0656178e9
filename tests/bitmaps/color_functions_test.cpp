/*
 * Checks the colour functions by exact byte values: gray weighting, CMYK, Lab and 16-bit samples
 * for single colours, then whole rows against the single-pixel results. A TVXColor has red in its
 * lowest byte, while a TRGB lists blue first, so new cases must keep the two orders apart. The
 * CMYK and Lab tables go out and back, with the rounding loss written into the expected return
 * colour. Gray depends on global weights, so the test that changes them restores them through a
 * guard.
 */
#include "bitmaps/color_functions.h"

#include "settings/global_settings.h"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

// Nothing is masked here, so each part must lie in 0..255 or it spills into the next. Rgb(0x12,
// 0x34, 0xFF) gives 0xFF3412.
constexpr TVXColor Rgb(int r, int g, int b) {
    return static_cast<TVXColor>(r | (g << 8) | (b << 16));
}

// Restores the global gray weights a test changes.
class WeightsGuard {
public:
    WeightsGuard()
        : saved_(CurrentGrayWeights()) {}
    // Runs however the test body is left, so later tests in the same process get their weights
    // back.
    ~WeightsGuard() {
        auto& s = VXGlobalSettings();
        s.GrayRedWeight = saved_.red;
        s.GrayGreenWeight = saved_.green;
        s.GrayBlueWeight = saved_.blue;
    }

private:
    TVXGrayWeights saved_;
};

TEST(ColorFunctions, GrayUsesTheWeightsTruncating) {
    // 21 x 255 = 5355, and div 100 gives 53. The three primaries add up to only 254, yet white
    // gives 255 because the products are summed before the division.
    EXPECT_EQ(GrayOf(Rgb(255, 0, 0)), 53);
    EXPECT_EQ(GrayOf(Rgb(0, 255, 0)), 181);
    EXPECT_EQ(GrayOf(Rgb(0, 0, 255)), 20);
    EXPECT_EQ(GrayOf(Rgb(255, 255, 255)), 255);
    EXPECT_EQ(GrayOf(Rgb(1, 1, 1)), 1);
    EXPECT_EQ(GrayOf(Rgb(10, 20, 30)), (21 * 10 + 71 * 20 + 8 * 30) / 100);
}

TEST(ColorFunctions, GrayFollowsTheSettingsAndClampsOddWeights) {
    WeightsGuard guard;
    auto& s = VXGlobalSettings();
    s.GrayRedWeight = 100;
    s.GrayGreenWeight = 0;
    s.GrayBlueWeight = 0;
    EXPECT_EQ(GrayOf(Rgb(77, 200, 3)), 77);
    s.GrayGreenWeight = 100; // sum 200: white would be 510
    EXPECT_EQ(GrayOf(Rgb(255, 255, 255)), 255);
    // Blue alone now sums to -76500, which must stop at 0 and not wrap to some bright byte.
    s.GrayBlueWeight = -300;
    EXPECT_EQ(GrayOf(Rgb(0, 0, 255)), 0);
}

TEST(ColorFunctions, CmykIsStoredInvertedAndScaledByTheMaximum) {
    struct Case {
        TVXColor colour;
        TVXCmyk cmyk;
        TVXColor back; // R = C x K div 255 loses a little
    };
    // For (200, 100, 50) the maximum 200 becomes K. Green is 100 x 255 div 200 = 127, and comes
    // back as 127 x 200 div 255 = 99.
    const Case cases[] = {
        {Rgb(255, 0, 0), {255, 0, 0, 255}, Rgb(255, 0, 0)},
        {Rgb(0, 0, 0), {255, 255, 255, 0}, Rgb(0, 0, 0)},
        {Rgb(255, 255, 255), {255, 255, 255, 255}, Rgb(255, 255, 255)},
        {Rgb(200, 100, 50), {255, 127, 63, 200}, Rgb(200, 99, 49)},
        {Rgb(0, 1, 2), {0, 127, 255, 2}, Rgb(0, 0, 2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ColorToCmyk(c.colour), c.cmyk) << std::hex << c.colour;
        EXPECT_EQ(CmykToColor(c.cmyk), c.back) << std::hex << c.colour;
    }
}

TEST(ColorFunctions, LabMatchesTheSrgbD65Formulas) {
    // Expected bytes from an independent evaluation of the same formulas.
    struct Case {
        TVXColor colour;
        TVXLab lab;
        TVXColor back;
    };
    // The a and b bytes are signed values in two's complement, so -86 is stored as 170 and -107 as
    // 149.
    const Case cases[] = {
        {Rgb(255, 255, 255), {254, 0, 0}, Rgb(254, 254, 254)}, // 100 x 2.55 truncates
        {Rgb(0, 0, 0), {0, 0, 0}, Rgb(0, 0, 0)},
        {Rgb(255, 0, 0), {135, 80, 67}, Rgb(254, 0, 0)},
        {Rgb(0, 255, 0), {223, 170, 83}, Rgb(0, 254, 0)}, // a* = -86
        {Rgb(0, 0, 255), {82, 79, 149}, Rgb(14, 0, 253)}, // b* = -107
        {Rgb(128, 128, 128), {136, 0, 0}, Rgb(127, 127, 127)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ColorToLab(c.colour), c.lab) << std::hex << c.colour;
        EXPECT_EQ(LabToColor(c.lab), c.back) << std::hex << c.colour;
    }
    EXPECT_EQ(LabToColor(TVXLab{255, 0, 0}), Rgb(255, 255, 255));
    // Out-of-gamut Lab bytes clamp instead of wrapping.
    EXPECT_EQ(LabToColor(TVXLab{128, 100, 156}), Rgb(180, 0, 255));
}

TEST(ColorFunctions, Rgb48WidensEachSampleInRedGreenBlueOrder) {
    EXPECT_EQ(ColorToRgb48(Rgb(0x12, 0x34, 0xFF)), (TVXRgb48{0x1212, 0x3434, 0xFFFF}));
    EXPECT_EQ(ColorToRgb48(0), (TVXRgb48{0, 0, 0}));
}

TEST(ColorFunctions, RowFormsAgreeWithThePixelForms) {
    uint8_t bgr[3 * 64], cmyk[4 * 64], lab[3 * 64], back[3 * 64], bgra[4 * 64];
    // The factor 37 is odd, so all 192 bytes differ modulo 256.
    for (int i = 0; i < 3 * 64; ++i) bgr[i] = static_cast<uint8_t>(i * 37 + 11);
    RgbRowToCmyk(bgr, cmyk, 64);
    RgbRowToLab(bgr, lab, 64);
    for (int x = 0; x < 64; ++x) {
        const TRGB p{bgr[3 * x], bgr[3 * x + 1], bgr[3 * x + 2]};
        EXPECT_EQ(RgbToCmyk(p),
                  (TVXCmyk{cmyk[4 * x], cmyk[4 * x + 1], cmyk[4 * x + 2], cmyk[4 * x + 3]}));
        EXPECT_EQ(RgbToLab(p), (TVXLab{lab[3 * x], lab[3 * x + 1], lab[3 * x + 2]}));
    }
    CmykRowToRgb(cmyk, back, 64);
    CmykRowToBgra(cmyk, bgra, 64);
    for (int x = 0; x < 64; ++x) {
        const TRGB p =
            CmykToRgb(TVXCmyk{cmyk[4 * x], cmyk[4 * x + 1], cmyk[4 * x + 2], cmyk[4 * x + 3]});
        EXPECT_EQ(p, (TRGB{back[3 * x], back[3 * x + 1], back[3 * x + 2]}));
        EXPECT_EQ(p, (TRGB{bgra[4 * x], bgra[4 * x + 1], bgra[4 * x + 2]}));
        EXPECT_EQ(bgra[4 * x + 3], 255);
    }
    LabRowToRgb(lab, back, 64);
    LabRowToBgra(lab, bgra, 64);
    for (int x = 0; x < 64; ++x) {
        const TRGB p = LabToRgb(TVXLab{lab[3 * x], lab[3 * x + 1], lab[3 * x + 2]});
        EXPECT_EQ(p, (TRGB{back[3 * x], back[3 * x + 1], back[3 * x + 2]}));
        EXPECT_EQ(p, (TRGB{bgra[4 * x], bgra[4 * x + 1], bgra[4 * x + 2]}));
        EXPECT_EQ(bgra[4 * x + 3], 255);
    }
}

} // namespace
} // namespace vistrel
