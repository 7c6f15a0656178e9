/*
 * Runs ReadJpegStream on real JPEG files, checked mainly against the djpeg tool, and on small
 * files encoded in memory, checked against known pixels, metadata and abort flags. Both Read
 * overloads end in one reader call: the byte version wraps its buffer in a memory stream, and the
 * stream version supplies the abort flag and collects the progress percentages. Settings go in and
 * metadata comes out through the same TIOParams, so a test that depends on defaults needs a fresh
 * one. Damaged input is made by patching or cutting a good encoding at its marker offsets. Tests
 * on real files skip themselves when what they need is not installed.
 */
#include "io/jpeg_reader.h"

#include <gtest/gtest.h>

#include "io/io_params.h"
#include "io/io_settings.h"
#include "io/progress.h"
#include "io/vx_stream.h"
#include "jpeg_test_support.h"

namespace vistrel {
namespace {

using namespace vistrel::test;

struct Outcome {
    int rows = 0;
    bool aborted = false;
    std::vector<int> progress;
};

// The abort flag and the progress record live only for this call, and the outcome is copied out
// before they go. A maxRows of -1 sets no row limit.
Outcome Read(TVXStream& s, TVXBitmap& b, TIOParams& p, bool nativeLayout = false, int maxRows = -1,
             bool headerOnly = false) {
    Outcome o;
    std::atomic<bool> aborted{false};
    TProgressRecord progress;
    progress.aborting = &aborted;
    // The handler appends to o through a reference, so it must not be called after this function
    // returns.
    progress.handler = [&o](void*, int percent) { o.progress.push_back(percent); };
    o.rows = ReadJpegStream(s, nullptr, b, p, progress, headerOnly, false, true, false, true, true,
                            maxRows, nativeLayout);
    o.aborted = aborted;
    return o;
}

// The stream is a local over the caller's buffer, so the bytes must stay unchanged until the read
// returns.
Outcome Read(const Bytes& bytes, TVXBitmap& b, TIOParams& p, bool nativeLayout = false,
             int maxRows = -1, bool headerOnly = false) {
    TVXMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    return Read(s, b, p, nativeLayout, maxRows, headerOnly);
}

// --- real files against djpeg ---

const char* DctArgument(TIOJPEGDctMethod m) {
    // The accurate integer method is the fallback: ioJPEG_ISlow and values not named here give
    // "-dct int".
    return m == ioJPEG_IFast ? "-dct fast" : m == ioJPEG_Float ? "-dct float" : "-dct int";
}

// Our pixels equal djpeg's for the same inverse DCT and scale, file by file. CMYK files
// differ by at most 1: djpeg rounds C x K / 255, the reader truncates.
TEST(JpegReaderRealFiles, PixelsEqualDjpeg) {
    const std::vector<std::string> files = RealJpegFiles();
    if (files.empty() || !HaveDjpeg()) GTEST_SKIP() << "test files or djpeg not available";
    int compared = 0;
    for (const std::string& file : files) {
        TVXFileStream s(file);
        TVXBitmap b;
        TIOParams p;
        const Outcome o = Read(s, b, p);
        EXPECT_EQ(o.aborted, false) << file;
        // p was left at its defaults for the read above, so the reference must be made at full
        // size with the accurate integer DCT.
        const Image ref = Djpeg(file, "-dct int");
        // An empty reference means that djpeg gave no picture, and the comparisons below would
        // have nothing to stand on.
        ASSERT_FALSE(ref.Empty()) << file;
        EXPECT_EQ(b.PixelLayout(), vx24RGB) << file;
        // The allowance of 1 is for source spaces 3 and 4 alone. With C = 200 and K = 150, C x K /
        // 255 is 117.6: djpeg gives 118 and the reader 117.
        EXPECT_LE(MaxDifference(b, ref), p.JpegSourceSpace == 3 || p.JpegSourceSpace == 4 ? 1 : 0)
            << file;
        EXPECT_EQ(p.StoredWidth, ref.width);
        ++compared;
    }
    // Guards against a run that passes because hardly any files were found.
    EXPECT_GT(compared, 50);
}

TEST(JpegReaderRealFiles, DctMethodsScalesAndNativeGray) {
    if (TestDataDir().empty() || !HaveDjpeg()) GTEST_SKIP() << "test files or djpeg not available";
    const std::string go = TestDataDir() + "/usr/share/go-1.19/src/image/testdata/";
    const std::string cv = TestDataDir() + "/usr/share/doc/opencv-doc/examples/data/";
    struct Case {
        std::string file;
        TIOJPEGDctMethod dct;
        TIOJPEGScale scale;
        // Must be the divisor that belongs to scale, such as 2 for ioJPEG_Half: it is checked
        // against the reader's own value and also sets djpeg's -scale argument.
        int denominator;
        bool native;
    } cases[] = {
        {cv + "baboon.jpg", ioJPEG_IFast, ioJPEG_FullSize, 1, false},
        {cv + "baboon.jpg", ioJPEG_Float, ioJPEG_Half, 2, false},
        {cv + "fruits.jpg", ioJPEG_ISlow, ioJPEG_Quarter, 4, false},
        {cv + "fruits.jpg", ioJPEG_ISlow, ioJPEG_Eighth, 8, false},
        {go + "video-001.progressive.jpeg", ioJPEG_IFast, ioJPEG_Half, 2, false},
        {go + "video-005.gray.jpeg", ioJPEG_ISlow, ioJPEG_FullSize, 1, true},
        {go + "video-005.gray.q50.2x2.progressive.jpeg", ioJPEG_ISlow, ioJPEG_Half, 2, true},
    };
    for (const Case& c : cases) {
        TVXFileStream s(c.file);
        TVXBitmap b;
        TIOParams p;
        p.JPEG_DCTMethod = c.dct;
        p.JPEG_Scale = c.scale;
        ASSERT_FALSE(Read(s, b, p, c.native).aborted) << c.file;
        EXPECT_EQ(p.ScaleDenominator, c.denominator);
        const std::string args =
            std::string(DctArgument(c.dct)) + " -scale 1/" + std::to_string(c.denominator);
        const Image ref = Djpeg(c.file, args);
        // The table asks for native layout on gray files only, so a native read must give one
        // 8-bit channel.
        EXPECT_EQ(b.PixelLayout(), c.native ? vx8g : vx24RGB);
        EXPECT_EQ(MaxDifference(b, ref), 0) << c.file << " " << args;
        // Width() is the size after scaling, which is why it is compared with the width of the
        // scaled reference.
        EXPECT_EQ(p.Width(), ref.width);
    }
}

TEST(JpegReaderRealFiles, ColourSpacesOfTheGoSet) {
    if (TestDataDir().empty()) GTEST_SKIP() << "test files not available";
    const std::string go = TestDataDir() + "/usr/share/go-1.19/src/image/testdata/";
    struct {
        const char* file;
        // The numbers as the table uses them: 0 is stored RGB, 1 gray, 2 YCbCr and 3 CMYK. They
        // describe the file, not the layout of the bitmap.
        int sourceSpace, samples;
        bool progressive;
        TVXPixelLayout nativeLayout;
    } cases[] = {
        {"video-001.jpeg", 2, 3, false, vx24RGB},
        {"video-001.progressive.jpeg", 2, 3, true, vx24RGB},
        {"video-001.rgb.jpeg", 0, 3, false, vx24RGB},
        {"video-001.cmyk.jpeg", 3, 4, false, vxCMYK},
        {"video-005.gray.jpeg", 1, 1, false, vx8g},
    };
    for (const auto& c : cases) {
        TVXFileStream s(go + c.file);
        TVXBitmap b;
        TIOParams p;
        ASSERT_FALSE(Read(s, b, p, true).aborted) << c.file;
        EXPECT_EQ(p.JpegSourceSpace, c.sourceSpace) << c.file;
        EXPECT_EQ(p.SamplesPerPixel, c.samples) << c.file;
        EXPECT_EQ(p.IsProgressiveJpeg, c.progressive) << c.file;
        EXPECT_EQ(b.PixelLayout(), c.nativeLayout) << c.file;
        EXPECT_EQ(p.ImageCount(), 1);
        EXPECT_EQ(p.BitsPerSample, 8);
    }
    // CMYK: the 24-bit read is the native CMYK samples through red = C x K div 255.
    TVXBitmap cmyk, rgb;
    TIOParams p1, p2;
    // Two streams over the same file, so that the second read starts at the beginning again.
    TVXFileStream s1(go + "video-001.cmyk.jpeg"), s2(go + "video-001.cmyk.jpeg");
    ASSERT_FALSE(Read(s1, cmyk, p1, true).aborted);
    ASSERT_FALSE(Read(s2, rgb, p2, false).aborted);
    for (int y = 0; y < cmyk.Height(); y += 7) {
        const uint8_t* k = cmyk.RowPointer(y);
        const uint8_t* r = rgb.RowPointer(y);
        for (int x = 0; x < cmyk.Width(); ++x) {
            // The bitmap is blue first, so byte 3x + 2 is red and comes from C, and byte 3x is
            // blue and comes from Y. There is no subtraction from 255, so in these samples 255
            // stands for no ink: C = 255 and K = 255 give a red of 255.
            ASSERT_EQ(r[3 * x + 2], k[4 * x] * k[4 * x + 3] / 255);
            ASSERT_EQ(r[3 * x + 0], k[4 * x + 2] * k[4 * x + 3] / 255);
        }
    }
}

// --- hand-made fixtures ---

TEST(JpegReader, YCbCrAndGrayLayouts) {
    TVXBitmap b;
    TIOParams p;
    ASSERT_FALSE(Read(EncodeJpeg({}), b, p).aborted);
    EXPECT_EQ(b.PixelLayout(), vx24RGB);
    EXPECT_EQ(p.JpegSourceSpace, 2);
    // Blue, green, red order: channel 0 of the pattern is red.
    EXPECT_NEAR(b.RowPointer(3)[3 * 5 + 2], Pattern(5, 3, 0), 6);
    // Pixel x = 5 starts at byte 15 of its row. JPEG coding is lossy, hence a margin of 6 and not
    // equality.
    EXPECT_NEAR(b.RowPointer(3)[3 * 5 + 0], Pattern(5, 3, 2), 6);

    JpegRecipe gray;
    gray.space = JCS_GRAYSCALE;
    const Bytes g = EncodeJpeg(gray);
    TVXBitmap rgb, native;
    ASSERT_FALSE(Read(g, rgb, p).aborted);
    ASSERT_FALSE(Read(g, native, p, true).aborted);
    ASSERT_EQ(native.PixelLayout(), vx8g);
    // The 24-bit read of a gray file must repeat the single native sample in all three channels,
    // with no rounding on the way.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const uint8_t* px = rgb.RowPointer(y) + 3 * x;
            ASSERT_TRUE(px[0] == px[1] && px[1] == px[2]);
            ASSERT_EQ(px[0], native.RowPointer(y)[x]);
        }
}

TEST(JpegReader, GarbageBeforeTheStart) {
    const Bytes jpeg = EncodeJpeg({});
    // The start is looked for at offsets 0 to 149 only: 149 bytes of garbage still give a picture,
    // while 150 put the start out of reach and the read aborts.
    for (size_t garbage : {size_t{1}, size_t{149}, size_t{150}}) {
        // The filler holds no 0xFF, so nothing in it can pass for a marker.
        Bytes b(garbage, 0x11);
        b.insert(b.end(), jpeg.begin(), jpeg.end());
        TVXBitmap bmp;
        TIOParams p;
        EXPECT_EQ(Read(b, bmp, p).aborted, garbage >= 150) << garbage;
    }
    EXPECT_EQ(FindJpegStart(*std::make_unique<TVXMemoryStream>(jpeg)), 0);
}

TEST(JpegReader, JfifAndExifResolution) {
    // An EXIF block with X/Y resolution `dpi`, unit `unit`.
    auto exif = [](uint32_t dpi, uint16_t unit) {
        // After the six bytes of "Exif" comes a TIFF header: "II" for low byte first, 42, and the
        // first directory at 8. Offsets inside the block count from the "II", not from the start
        // of t.
        Bytes t = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
        auto u16 = [&t](uint16_t v) { t.push_back(v & 0xFF), t.push_back(v >> 8); };
        auto u32 = [&u16](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
        u16(3);
        // The first byte after the directory: 8 for the header, 2 for the entry count, 36 for
        // three entries and 4 for the next-directory offset make 50. The second resolution follows
        // at 58.
        const uint32_t data = 8 + 2 + 3 * 12 + 4;
        u16(0x011A), u16(5), u32(1), u32(data);
        u16(0x011B), u16(5), u32(1), u32(data + 8);
        // A 16-bit value sits in the first two bytes of the four-byte field, which is where
        // writing it as a low-byte-first 32-bit number puts it.
        u16(0x0128), u16(3), u32(1), u32(unit);
        u32(0);
        // Each resolution is a fraction of two 32-bit numbers, here dpi / 1.
        u32(dpi), u32(1), u32(dpi), u32(1);
        return t;
    };
    // The rows fix the precedence. A JFIF density with a unit wins over EXIF; 1:1 without a unit
    // is only an aspect ratio, so EXIF decides; 0 x 0 gives the default of 300 even with EXIF
    // present. Centimetre values are multiplied by 2.54 and truncated: 118 gives 299.72, so 299,
    // and 28 gives 71.12, so 71.
    struct {
        const char* name;
        int unit, dx, dy;
        bool withExif;
        uint32_t exifDpi;
        int exifUnit;
        int expectX, expectY;
        double expectExifX;
    } cases[] = {
        {"1:1 aspect with EXIF 72 dpi", 0, 1, 1, true, 72, 2, 72, 72, 72.0},
        {"JFIF 300 dpi wins over EXIF", 1, 300, 300, true, 72, 2, 300, 300, 300.0},
        {"JFIF 0x0 with EXIF: default", 0, 0, 0, true, 72, 2, 300, 300, 300.0},
        {"118 dots per cm", 2, 118, 118, false, 0, 0, 299, 299, 299.0},
        {"EXIF in centimetres", 0, 1, 1, true, 28, 3, 71, 71, 71.0},
        {"JFIF 96 x 72 dpi", 1, 96, 72, false, 0, 0, 96, 72, 96.0},
        // 4e9 per centimetre is 1.016e10 per inch, which no int holds: as no EXIF resolution.
        {"EXIF beyond int in centimetres", 0, 1, 1, true, 4000000000u, 3, 300, 300, 300.0},
    };
    for (const auto& c : cases) {
        JpegRecipe r;
        r.densityUnit = c.unit, r.densityX = c.dx, r.densityY = c.dy;
        if (c.withExif)
            r.markers.push_back({0xE1, exif(c.exifDpi, static_cast<uint16_t>(c.exifUnit))});
        TVXBitmap b;
        // Fresh for each row, so that no resolution or EXIF flag is carried over from the row
        // before.
        TIOParams p;
        ASSERT_FALSE(Read(EncodeJpeg(r), b, p).aborted) << c.name;
        p.SetResolution(-1, -1); // what the I/O front end does after the reader
        EXPECT_EQ(p.ResolutionX, c.expectX) << c.name;
        EXPECT_EQ(p.ResolutionY, c.expectY) << c.name;
        EXPECT_DOUBLE_EQ(p.ExifResolutionX, c.expectExifX) << c.name;
        EXPECT_EQ(p.HasExif, c.withExif) << c.name;
    }
}

TEST(JpegReader, MarkersKeptExceptTheFirstApp0) {
    JpegRecipe r;
    r.markers = {{0xE0, Text("JFXX", true)}, {0xFE, Text("a comment")}, {0xEF, Text("app15")}};
    TVXBitmap b;
    TIOParams p;
    ASSERT_FALSE(Read(EncodeJpeg(r), b, p).aborted);
    // The encoder's own JFIF header is the first APP0 and is left out, so the JFXX block, a second
    // APP0, heads the list. The ASSERT protects the indexing below.
    ASSERT_EQ(p.SavedMarkers.Count(), 3);
    EXPECT_EQ(p.SavedMarkers[0].code, 0xE0);
    EXPECT_EQ(p.SavedMarkers[0].data, Text("JFXX", true));
    EXPECT_EQ(p.SavedMarkers[1].code, 0xFE);
    EXPECT_EQ(p.SavedMarkers[2].code, 0xEF);
}

// An ICC profile is split over APP2 markers. Each part starts with the zero-terminated name, then
// its number, counted from 1, and the number of parts, one byte each.
Bytes IccChunk(int sequence, int count, const Bytes& part) {
    Bytes b = Text("ICC_PROFILE", true);
    b.push_back(static_cast<uint8_t>(sequence));
    b.push_back(static_cast<uint8_t>(count));
    b.insert(b.end(), part.begin(), part.end());
    return b;
}

TEST(JpegReader, IccChunksJoinedInSequenceOrder) {
    const std::vector<uint8_t>& profile = BuiltInAdobeRgbProfile();
    const size_t third = profile.size() / 3;
    // The last part takes what the division leaves over: 560 bytes would split into 186, 186 and
    // 188.
    const Bytes a(profile.begin(), profile.begin() + third),
        b2(profile.begin() + third, profile.begin() + 2 * third),
        c(profile.begin() + 2 * third, profile.end());
    JpegRecipe r;
    // Written in the order 3, 1, 2, so joining the parts in file order would give a different
    // profile.
    r.markers = {{0xE2, IccChunk(3, 3, c)}, {0xE2, IccChunk(1, 3, a)}, {0xE2, IccChunk(2, 3, b2)}};
    TVXBitmap bmp;
    TIOParams p;
    ASSERT_FALSE(Read(EncodeJpeg(r), bmp, p).aborted);
    ASSERT_TRUE(p.HasInputProfile());
    EXPECT_EQ(p.InputProfile().Raw(), profile);

    // Counts that disagree: the first chunk's count stands, a chunk beyond it is ignored,
    // and the profile (incomplete) is not usable: the read still succeeds.
    r.markers = {{0xE2, IccChunk(1, 2, a)}, {0xE2, IccChunk(3, 5, c)}};
    // A new object, because p still holds the complete profile from the first read.
    TIOParams q;
    ASSERT_FALSE(Read(EncodeJpeg(r), bmp, q).aborted);
    // Part 2 of 2 is missing, so the raw bytes are those of part 1 alone.
    EXPECT_EQ(q.InputProfile().Raw(), a);
    EXPECT_FALSE(q.InputProfile().IsValid());
}

TEST(JpegReader, ColourManagementThroughTheInputProfile) {
    // A file in Adobe RGB: saturated green must leave the sRGB gamut inward (less green
    // than stored) while neutral gray stays gray.
    const std::vector<uint8_t>& adobe = BuiltInAdobeRgbProfile();
    JpegRecipe r;
    r.markers = {{0xE2, IccChunk(1, 1, Bytes(adobe.begin(), adobe.end()))}};
    const Bytes jpeg = EncodeJpeg(r);
    TVXBitmap plain, managed;
    TIOParams p1, p2;
    ASSERT_FALSE(Read(jpeg, plain, p1).aborted);
    // This setting is global. It is switched off again before the ASSERT on the outcome, because a
    // failing ASSERT leaves the test at once and would leave colour management on for the tests
    // that follow.
    IOSettings().EnableCMS = true;
    const Outcome o = Read(jpeg, managed, p2);
    IOSettings().EnableCMS = false;
    ASSERT_FALSE(o.aborted);
    int changed = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16 * 3; ++x)
            changed += plain.RowPointer(y)[x] != managed.RowPointer(y)[x];
    // More than 256 of the 768 samples must differ, so a few changed pixels are not enough.
    EXPECT_GT(changed, 16 * 16);
    EXPECT_EQ(p2.SavedMarkers.IndexOf(0xE2), -1); // applied: the ICC markers go
    EXPECT_NE(p1.SavedMarkers.IndexOf(0xE2), -1);
    // Colours left as stored keep their profile with the bitmap; applied ones do not.
    ASSERT_TRUE(plain.HasColorProfile());
    EXPECT_EQ(plain.ColorProfile().Raw(), adobe);
    EXPECT_FALSE(managed.HasColorProfile());
    // Without a profile of its own the file's colours get the default profile's.
    TVXBitmap fallback;
    TIOParams p3;
    // Colour management is off again here, so the test looks only at which profile the bitmap
    // carries.
    p3.DefaultProfile().LoadFromBuffer(BuiltInSrgbProfile().data(), BuiltInSrgbProfile().size());
    ASSERT_FALSE(Read(EncodeJpeg(JpegRecipe{}), fallback, p3).aborted);
    EXPECT_EQ(fallback.ColorProfile().Raw(), BuiltInSrgbProfile());
}

TEST(JpegReader, AutoCalcDenominator) {
    // The result is the largest of 1, 2, 4 and 8 that does not decode smaller than the fitted
    // size. Here the fit is 300 x 225 and 1/8 gives 500 x 375, so 8 is the upper limit, although
    // 4000 / 300 is above 13.
    EXPECT_EQ(AutoCalcDenominator(4000, 3000, 300, 300), 8);
    EXPECT_EQ(AutoCalcDenominator(4000, 3000, 1000, 1000), 4);
    EXPECT_EQ(AutoCalcDenominator(640, 480, 640, 480), 1);
    // A quarter gives 160 x 120, which still covers 133 x 100, while an eighth would give only 80
    // x 60.
    EXPECT_EQ(AutoCalcDenominator(640, 480, 320, 100), 4); // fitted 133 x 100
    EXPECT_EQ(AutoCalcDenominator(640, 480, 320, 300), 2); // fitted 320 x 240
    // A target side of zero, or a negative picture size as in the next check, means no scaling.
    EXPECT_EQ(AutoCalcDenominator(640, 480, 0, 300), 1);
    EXPECT_EQ(AutoCalcDenominator(-1, 480, 300, 300), 1);

    JpegRecipe r;
    r.width = 64, r.height = 48;
    TVXBitmap b;
    TIOParams p;
    p.JPEG_Scale = ioJPEG_AutoCalc;
    // 64 x 48 fits a 16 x 16 box as 16 x 12, and 64 / 16 gives the denominator 4. StoredWidth
    // keeps the size before scaling.
    p.TargetWidth = 16, p.TargetHeight = 16;
    ASSERT_FALSE(Read(EncodeJpeg(r), b, p).aborted);
    EXPECT_EQ(p.ScaleDenominator, 4);
    EXPECT_EQ(b.Width(), 16);
    EXPECT_EQ(b.Height(), 12);
    EXPECT_EQ(p.StoredWidth, 64);
}

TEST(JpegReader, MaxRowsHeaderOnlyAndProgress) {
    JpegRecipe r;
    // With 200 rows there are two to each percent, so a handler called for every row would repeat
    // percentages and fail the check below.
    r.width = 8, r.height = 200;
    const Bytes jpeg = EncodeJpeg(r);
    TVXBitmap b;
    TIOParams p;
    Outcome o = Read(jpeg, b, p, false, 50);
    // Stopping at the row limit is a normal end: the count is the limit, and the abort flag stays
    // clear.
    EXPECT_EQ(o.rows, 50);
    EXPECT_FALSE(o.aborted);

    o = Read(jpeg, b, p);
    EXPECT_EQ(o.rows, 200);
    // Percentages only when they change, increasing, ending at 100.
    ASSERT_FALSE(o.progress.empty());
    EXPECT_EQ(o.progress.back(), 100);
    // Sorted order alone would let equal neighbours through; together with the next check it means
    // strictly increasing.
    EXPECT_TRUE(std::is_sorted(o.progress.begin(), o.progress.end()));
    EXPECT_EQ(std::adjacent_find(o.progress.begin(), o.progress.end()), o.progress.end());

    // A header-only read must fill in the size but leave the bitmap empty.
    TVXBitmap untouched;
    TIOParams h;
    o = Read(jpeg, untouched, h, false, -1, true);
    EXPECT_FALSE(o.aborted);
    EXPECT_TRUE(untouched.IsEmpty());
    EXPECT_EQ(h.Width(), 8);
    EXPECT_EQ(h.Height(), 200);
}

TEST(JpegReader, OrientationAppliedWhenAsked) {
    // EXIF orientation 6 (rotate 90 clockwise) on a 16 x 8 picture.
    Bytes exif = {'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                  0x12, 0x01, 3,   0,   1, 0, 0,   0,   6,  0, 0, 0, 0, 0, 0, 0};
    JpegRecipe r;
    r.width = 16, r.height = 8;
    // The block's single entry is tag 0x0112, a 16-bit value of 6.
    r.markers = {{0xE1, exif}};
    const Bytes jpeg = EncodeJpeg(r);
    TVXBitmap stored, turned;
    TIOParams p1, p2;
    ASSERT_FALSE(Read(jpeg, stored, p1).aborted);
    EXPECT_EQ(p1.ExifOrientation, 6);
    EXPECT_EQ(stored.Width(), 16);
    p2.SetEnableAdjustOrientation(true);
    ASSERT_FALSE(Read(jpeg, turned, p2).aborted);
    // Once the pixels have been turned, the orientation is reported as 1, so code that goes by
    // this value does not turn them a second time.
    EXPECT_EQ(p2.ExifOrientation, 1);
    // The size checks protect the row access below. As an example of the mapping, display (0, 0)
    // is stored (0, 7), the bottom left corner, and display (7, 0) is stored (0, 0).
    ASSERT_EQ(turned.Width(), 8);
    ASSERT_EQ(turned.Height(), 16);
    // Display (x, y) shows stored (y, h - 1 - x).
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(turned.RowPointer(y)[3 * x + c], stored.RowPointer(8 - 1 - x)[3 * y + c]);
}

// Each corrupt input names its fault; none may crash, all end in WorkAborted or a read
// with warnings.
TEST(JpegReader, BadInputAbortsQuietly) {
    const Bytes good = EncodeJpeg({});
    const size_t sos = FindMarker(good, 0xDA), dqt = FindMarker(good, 0xDB),
                 sof = FindMarker(good, 0xC0);
    ASSERT_NE(sos, std::string::npos);
    // A false in warns means that warnings are not checked, not that there must be none.
    struct Case {
        const char* fault;
        Bytes bytes;
        bool aborts;
        bool warns;
    };
    std::vector<Case> cases;
    cases.push_back({"empty stream", Bytes{}, true, false});
    cases.push_back({"only SOI", Bytes(good.begin(), good.begin() + 3), true, true});
    cases.push_back({"truncated inside the scan",
                     Bytes(good.begin(), good.begin() + static_cast<long>(sos) + 30), false, true});
    Bytes huffman = good;
    // Starts inside the coded data and stops before the two bytes of the end marker, so only the
    // codes are damaged.
    for (size_t i = sos + 20; i < huffman.size() - 2; ++i)
        huffman[i] = 0xFE; // runs of 1 bits: no valid code
    cases.push_back({"corrupt Huffman data", huffman, false, true});
    Bytes marker = good;
    // Within coded data, 0xFF followed by a byte other than zero is a marker and not picture data.
    marker[sos + 20] = 0xFF, marker[sos + 21] = 0xC5;
    cases.push_back({"frame header inside the scan", marker, true, false});
    Bytes noTables = good;
    // Only the marker code changes. The length after it still fits, so the segment is skipped as a
    // whole and the tables are missed later.
    noTables[dqt + 1] = 0xEE; // the quantisation tables turn into an APP14 block
    cases.push_back({"undefined quantisation tables", noTables, true, false});
    Bytes twelve = good;
    // Two marker bytes and two length bytes come before the sample precision.
    twelve[sof + 4] = 12;
    cases.push_back({"12-bit precision", twelve, true, false});
    Bytes huge = good;
    huge[sof + 5] = huge[sof + 6] = huge[sof + 7] = huge[sof + 8] = 0xFF;
    cases.push_back({"65535 x 65535: above libjpeg's largest dimension", huge, true, false});
    Bytes area = good; // 40000 x 40000: each side is legal, the area is above the limit
    // 0x9C40 is 40000; + 5 and + 7 are the high bytes of height and width, + 6 and + 8 the low
    // ones.
    area[sof + 5] = area[sof + 7] = 0x9C, area[sof + 6] = area[sof + 8] = 0x40;
    cases.push_back({"40000 x 40000: above the largest picture area", area, true, false});
    Bytes large = good; // 8000 x 8000: under the area limit, but no 600-byte stream describes it
    // 0x1F40 is 8000, which makes 64 million pixels.
    large[sof + 5] = 0x1F, large[sof + 6] = 0x40, large[sof + 7] = 0x1F, large[sof + 8] = 0x40;
    cases.push_back({"8000 x 8000 declared in 600 bytes", large, true, false});
    Bytes sof3 = good;
    sof3[sof + 1] = 0xC3;
    cases.push_back({"lossless process", sof3, true, false});
    for (const Case& c : cases) {
        TVXBitmap b;
        TIOParams p;
        const Outcome o = Read(c.bytes, b, p);
        EXPECT_EQ(o.aborted, c.aborts) << c.fault;
        if (c.warns) {
            EXPECT_GT(p.DecoderWarnings, 0) << c.fault;
        }
    }
}

TEST(JpegReader, ExifOffsetsOutsideTheBlockAreIgnored) {
    // IFD0 says 1 entry (orientation) then points IFD1 and the EXIF IFD far outside.
    Bytes exif = {'E', 'x',  'i',  'f', 0, 0, 'I',  'I',  42,   0,    8,    0,    0,    0,    2,
                  0,   0x12, 0x01, 3,   0, 1, 0,    0,    0,    3,    0,    0,    0,    0x69, 0x87,
                  4,   0,    1,    0,   0, 0, 0xF0, 0xFF, 0xFF, 0x7F, 0x00, 0xFF, 0xFF, 0x7F};
    JpegRecipe r;
    // The directory holds orientation 3 and an EXIF pointer of 0x7FFFFFF0, followed by a
    // next-directory offset of 0x7FFFFF00. Both lie so close to 2^31 that adding a length in
    // signed 32-bit arithmetic could overflow and slip past a bounds check.
    r.markers = {{0xE1, exif}};
    TVXBitmap b;
    TIOParams p;
    ASSERT_FALSE(Read(EncodeJpeg(r), b, p).aborted);
    EXPECT_TRUE(p.HasExif);
    // The entry that lies inside the block is still used; bad offsets beside it do not discard it.
    EXPECT_EQ(p.ExifOrientation, 3);
    // A directory count running past the block: the block is refused, the image is read.
    Bytes bad = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0x03};
    // The count is 0x03FF, so 1023 entries of 12 bytes would need 12276 bytes, but the block ends
    // right after the count.
    r.markers = {{0xE1, bad}};
    TIOParams q;
    ASSERT_FALSE(Read(EncodeJpeg(r), b, q).aborted);
    EXPECT_FALSE(q.HasExif);
}

TEST(JpegReader, AdobeRgbMarkerLoadsTheBuiltInProfile) {
    // EXIF with an interoperability directory holding index "R03".
    Bytes t = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&t](uint16_t v) { t.push_back(v & 0xFF), t.push_back(v >> 8); };
    auto u32 = [&u16](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    // A directory with one entry takes 2 + 12 + 4 = 18 bytes, so the one at 8 is followed by 26,
    // and that one by 44. Changing the number of entries moves the later offsets.
    u16(1), u16(0x8769), u16(4), u32(1), u32(26), u32(0); // IFD0 at 8, EXIF IFD at 26
    u16(1), u16(0xA005), u16(4), u32(1), u32(44), u32(0); // EXIF IFD, interop at 44
    // Values of up to four bytes stand in the entry itself, so "R03" with its zero needs no
    // offset.
    u16(2), u16(1), u16(2), u32(4), t.push_back('R'), t.push_back('0'), t.push_back('3'),
        t.push_back(0);
    u16(2), u16(7), u32(4), t.push_back('0'), t.push_back('1'), t.push_back('0'), t.push_back('0');
    u32(0);
    JpegRecipe r;
    r.markers = {{0xE1, t}};
    TVXBitmap b;
    TIOParams p;
    ASSERT_FALSE(Read(EncodeJpeg(r), b, p).aborted);
    EXPECT_EQ(p.ExifInteropVersion, "0100");
    // The file has no ICC marker, so the profile can only come from the interoperability index.
    ASSERT_TRUE(p.HasInputProfile());
    EXPECT_EQ(p.InputProfile().Raw(), BuiltInAdobeRgbProfile());
    EXPECT_EQ(p.ExifInteropIndex, "R03"); // colour management off: nothing applied
}

} // namespace
} // namespace vistrel

namespace vistrel {
namespace {

// An EXIF block whose IFD1 carries `thumbnail` as JPEG bytes.
Bytes ExifWithThumbnail(const Bytes& thumbnail) {
    // The block must fit into one APP1 segment, which holds less than 64 KB, so the thumbnail has
    // to be small.
    Bytes t = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&t](uint16_t v) { t.push_back(v & 0xFF), t.push_back(v >> 8); };
    auto u32 = [&u16](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    u16(0), u32(14);                                   // IFD0: no entries, IFD1 at 14
    u16(2);                                            // IFD1
    // The directory starts at 14 and takes 2 + 24 + 4 bytes, so the thumbnail begins at 44,
    // counted from the "II".
    u16(0x0201), u16(4), u32(1), u32(14 + 2 + 24 + 4); // thumbnail offset
    u16(0x0202), u16(4), u32(1), u32(static_cast<uint32_t>(thumbnail.size()));
    u32(0);
    t.insert(t.end(), thumbnail.begin(), thumbnail.end());
    return t;
}

TEST(JpegReader, ThumbnailMode) {
    JpegRecipe small;
    small.width = 10, small.height = 6;
    JpegRecipe r;
    r.width = 64, r.height = 48;
    r.markers = {{0xE1, ExifWithThumbnail(EncodeJpeg(small))}};
    const Bytes withThumb = EncodeJpeg(r);

    TVXBitmap b;
    TIOParams p;
    ASSERT_FALSE(Read(withThumb, b, p).aborted);
    // Must stop the test when no thumbnail was decoded, since the next check dereferences it.
    ASSERT_TRUE(p.ExifThumbnail);
    EXPECT_EQ(p.ExifThumbnail->Width(), 10); // every read decodes the EXIF thumbnail

    // The same p now asks for the thumbnail, so the bitmap must be the embedded 10 x 6 picture and
    // not the 64 x 48 one.
    p.SetWantThumbnail(true);
    TVXBitmap thumb;
    Read(withThumb, thumb, p);
    EXPECT_EQ(thumb.Width(), 10);
    EXPECT_EQ(thumb.Height(), 6);
    EXPECT_TRUE(p.WantThumbnail);

    // Without a thumbnail: the picture decoded to fit a 300 x 300 box.
    JpegRecipe big;
    // 1200 / 300 = 4, so a quarter-size decode gives exactly 300 x 225.
    big.width = 1200, big.height = 900;
    TIOParams q;
    q.SetWantThumbnail(true);
    TVXBitmap fitted;
    ASSERT_FALSE(Read(EncodeJpeg(big), fitted, q).aborted);
    EXPECT_EQ(fitted.Width(), 300);
    EXPECT_EQ(fitted.Height(), 225);
    // The scale used to reach the box must not stay in the caller's parameters, or a later read
    // with q would be reduced as well.
    EXPECT_EQ(q.JPEG_Scale, ioJPEG_FullSize);
    EXPECT_TRUE(q.WantThumbnail);
}

} // namespace
} // namespace vistrel
