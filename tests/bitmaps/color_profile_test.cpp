// ICC profile objects, the bitmap's profiles, and the CMYK colour functions through a real
// CMYK profile (fetched from Debian's libgs-common; the tests needing it skip without it).
#include "bitmaps/bitmap.h"
#include "bitmaps/color_functions.h"
#include "bitmaps/color_profile.h"
#include "settings/global_settings.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace vistrel {
namespace {

std::string ProfileFile(const std::string& name) {
    const std::string path =
        std::string(MATTECAST_TESTDATA) + "/usr/share/color/icc/ghostscript/" + name;
    return std::filesystem::exists(path) ? path : "";
}

// The CMYK settings for one test, restored afterwards.
class CmykProfile : public ::testing::Test {
protected:
    void SetUp() override {
        cmyk_ = ProfileFile("default_cmyk.icc");
        if (cmyk_.empty()) GTEST_SKIP() << "CMYK profile not fetched";
    }
    void TearDown() override {
        VXGlobalSettings().CmykProfileFile = saved_.file;
        VXGlobalSettings().CmykThroughProfiles = saved_.on;
    }
    struct Saved {
        std::string file = VXGlobalSettings().CmykProfileFile;
        bool on = VXGlobalSettings().CmykThroughProfiles;
    } saved_;
    std::string cmyk_;
};

// The engine's answer worked out here on its own: sRGB to the CMYK profile on 16-bit
// samples, 8-bit values x 257 in, the high byte out, inverted.
TVXCmyk ExpectedCmyk(const std::string& file, TRGB p) {
    const std::vector<uint8_t>& srgb = BuiltInSrgbProfile();
    cmsHPROFILE in = cmsOpenProfileFromMem(srgb.data(), static_cast<cmsUInt32Number>(srgb.size()));
    cmsHPROFILE out = cmsOpenProfileFromFile(file.c_str(), "r");
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_16, out, TYPE_CMYK_16, INTENT_PERCEPTUAL, 0);
    const uint16_t rgb[3] = {static_cast<uint16_t>(p.r * 257), static_cast<uint16_t>(p.g * 257),
                             static_cast<uint16_t>(p.b * 257)};
    uint16_t ink[4];
    cmsDoTransform(t, rgb, ink, 1);
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    auto byte = [](uint16_t v) { return static_cast<uint8_t>(255 - (v >> 8)); };
    return TVXCmyk{byte(ink[0]), byte(ink[1]), byte(ink[2]), byte(ink[3])};
}

TEST_F(CmykProfile, ColoursGoThroughTheProfileOnSixteenBitSamples) {
    VXGlobalSettings().CmykProfileFile = cmyk_;
    const TRGB colours[] = {{0, 0, 255},     {0, 255, 0},   {255, 0, 0},    {0, 0, 0},
                            {255, 255, 255}, {40, 90, 200}, {128, 128, 128}};
    for (const TRGB& c : colours) {
        const TVXCmyk expected = ExpectedCmyk(cmyk_, c);
        EXPECT_EQ(RgbToCmyk(c), expected) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(ColorToCmyk(RGBToColor(c)), expected);
    }
    // Mid gray is no longer the formulas' black ink alone, and white needs no ink.
    EXPECT_NE(RgbToCmyk(TRGB{128, 128, 128}), (TVXCmyk{255, 255, 255, 128}));
    EXPECT_EQ(RgbToCmyk(TRGB{255, 255, 255}), (TVXCmyk{255, 255, 255, 255}));
    // Back to RGB: paper white stays white, and a mid colour comes back near itself.
    EXPECT_EQ(CmykToRgb(TVXCmyk{255, 255, 255, 255}), (TRGB{255, 255, 255}));
    const TRGB back = CmykToRgb(RgbToCmyk(TRGB{90, 140, 60}));
    EXPECT_NEAR(back.r, 60, 12);
    EXPECT_NEAR(back.g, 140, 12);
    EXPECT_NEAR(back.b, 90, 12);
}

TEST_F(CmykProfile, FormulasWhenOffUnreadableOrNotCmyk) {
    const TVXCmyk formula{255, 255, 255, 128}; // mid gray by the formulas
    const TRGB gray{128, 128, 128};
    VXGlobalSettings().CmykProfileFile = cmyk_;
    VXGlobalSettings().CmykThroughProfiles = false;
    EXPECT_EQ(RgbToCmyk(gray), formula);
    VXGlobalSettings().CmykThroughProfiles = true;
    for (const std::string& file :
         {std::string(), std::string("/nonexistent/cmyk.icc"), ProfileFile("default_rgb.icc")}) {
        VXGlobalSettings().CmykProfileFile = file;
        EXPECT_EQ(RgbToCmyk(gray), formula) << file;
        EXPECT_EQ(CmykToRgb(formula), gray) << file;
    }
    // Naming the profile again takes effect at once.
    VXGlobalSettings().CmykProfileFile = cmyk_;
    EXPECT_NE(RgbToCmyk(gray), formula);
}

TEST_F(CmykProfile, BitmapConversionsAndFillUseTheProfileInEveryBand) {
    VXGlobalSettings().CmykProfileFile = cmyk_;
    auto& s = VXGlobalSettings();
    const int savedThreads = s.MaxWorkerThreads, savedThreshold = s.ParallelPixelThreshold;
    s.ParallelPixelThreshold = 1000;
    s.MaxWorkerThreads = 4;
    // Wider than one run of the engine's row loop, odd, and split into bands.
    TVXBitmap b(517, 41, vx24RGB);
    std::mt19937 random(5);
    for (int y = 0; y < b.Height(); ++y)
        for (int64_t i = 0; i < 3 * b.Width(); ++i)
            b.RowPointer(y)[i] = static_cast<uint8_t>(random());
    TVXBitmap original(&b);
    b.SetPixelLayout(vxCMYK);
    s.MaxWorkerThreads = savedThreads;
    s.ParallelPixelThreshold = savedThreshold;
    for (int y = 0; y < b.Height(); y += 5)
        for (int x = 0; x < b.Width(); x += 7) {
            const uint8_t* o = original.RowPointer(y) + 3 * x;
            const uint8_t* c = b.RowPointer(y) + 4 * x;
            ASSERT_EQ((TVXCmyk{c[0], c[1], c[2], c[3]}), RgbToCmyk(TRGB{o[0], o[1], o[2]}))
                << x << "," << y;
        }
    // Back to 32-bit RGB: each pixel as the colour function gives it, alpha 255.
    TVXBitmap cmyk(&b);
    b.SetPixelLayout(vx32RGB);
    for (int x = 0; x < b.Width(); x += 3) {
        const uint8_t* c = cmyk.RowPointer(7) + 4 * x;
        const TRGB rgb = CmykToRgb(TVXCmyk{c[0], c[1], c[2], c[3]});
        const uint8_t* p = b.RowPointer(7) + 4 * x;
        ASSERT_EQ((TRGB{p[0], p[1], p[2]}), rgb) << x;
        ASSERT_EQ(p[3], 255);
    }
    TVXBitmap filled(3, 2, vxCMYK);
    filled.Fill(static_cast<double>(RGBToColor(TRGB{10, 200, 30})));
    const uint8_t* f = filled.RowPointer(1) + 4;
    EXPECT_EQ((TVXCmyk{f[0], f[1], f[2], f[3]}), RgbToCmyk(TRGB{10, 200, 30}));
}

TEST(ColorProfile, FilesLoadOrLeaveTheProfileAlone) {
    TVXICC icc;
    icc.LoadFromBuffer(BuiltInSrgbProfile().data(), BuiltInSrgbProfile().size());
    EXPECT_FALSE(icc.LoadFromFile("/nonexistent/profile.icc"));
    EXPECT_EQ(icc.Raw(), BuiltInSrgbProfile());
    EXPECT_FALSE(icc.LoadFromFile(std::filesystem::temp_directory_path().string()));
    EXPECT_EQ(icc.ColorSpace(), "RGB ");
    const std::string cmyk = ProfileFile("default_cmyk.icc");
    if (cmyk.empty()) return;
    ASSERT_TRUE(icc.LoadFromFile(cmyk));
    EXPECT_TRUE(icc.IsValid());
    EXPECT_EQ(icc.ColorSpace(), "CMYK");
}

TEST(ColorProfile, BitmapsCarryTheirProfileThroughCopies) {
    TVXBitmap a(4, 3, vx24RGB);
    EXPECT_FALSE(a.HasColorProfile());
    a.ColorProfile().LoadFromBuffer(BuiltInAdobeRgbProfile().data(),
                                    BuiltInAdobeRgbProfile().size());
    a.DisplayProfile().LoadFromBuffer(BuiltInSrgbProfile().data(), BuiltInSrgbProfile().size());
    ASSERT_TRUE(a.HasColorProfile());

    TVXBitmap assigned, copied;
    assigned.AssignFrom(&a);
    copied.CopyPixelsFrom(&a);
    EXPECT_EQ(assigned.ColorProfile().Raw(), BuiltInAdobeRgbProfile());
    EXPECT_EQ(copied.ColorProfile().Raw(), BuiltInAdobeRgbProfile());
    EXPECT_TRUE(assigned.DisplayProfile().IsEmpty()); // the display's profile stays put

    // A conversion keeps the picture's profile; a source without one clears it on copy.
    a.SetPixelLayout(vx32RGB);
    EXPECT_EQ(a.ColorProfile().Raw(), BuiltInAdobeRgbProfile());
    TVXBitmap plain(4, 3, vx24RGB);
    assigned.AssignFrom(&plain);
    copied.CopyPixelsFrom(&plain);
    EXPECT_FALSE(assigned.HasColorProfile());
    EXPECT_FALSE(copied.HasColorProfile());
}

} // namespace
} // namespace vistrel
