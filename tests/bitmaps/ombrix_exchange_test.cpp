// Pictures across the vision plug-in's border, through the real ombrix.so.
#include "bitmaps/bitmap.h"
#include "bitmaps/ombrix_exchange.h"
#include "ombrix/testing/synthetic_scene.h"
#include "settings/errors.h"
#include "settings/global_settings.h"
#include "settings/library_lifetime.h"
#include "settings/plugin_loaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vistrel;
using ombrix::TOmbrixImage;

namespace {

std::string ModulePath() {
    // MATTECAST_BIN_DIR has to be a string literal, since it is joined to the file name by literal
    // concatenation at compile time.
    return MATTECAST_BIN_DIR "/ombrix.so";
}

// Each test starts with the plug-in freshly loaded and ends with a shutdown, so library is only
// good between SetUp and TearDown. Images held by a test's locals are released when the body ends,
// before TearDown runs.
class OmbrixExchange : public ::testing::Test {
protected:
    void SetUp() override {
        VistrelShutdown(); // a fresh master without plug-ins
        // A fatal failure here ends SetUp, and gtest then skips the test body, so no test goes on
        // after a failed load.
        ASSERT_TRUE(EnsureOmbrix(ModulePath(), false)) << ModulePath();
        library = OmbrixLibrary();
    }
    void TearDown() override { VistrelShutdown(); }

    // A vx24RGB picture whose every byte tells its row, column and channel.
    static void Paint(TVXBitmap& b) {
        // Row 2, byte 3 gets 2 * 7 + 3 = 17. The step of 7 makes two rows equal only when they are
        // a multiple of 256 apart, so a flipped picture of 480 rows does not match itself. Row
        // padding is not written.
        for (int y = 0; y < b.Height(); ++y) {
            uint8_t* row = b.RowPointer(y);
            for (int i = 0; i < b.Width() * 3; ++i) row[i] = static_cast<uint8_t>(y * 7 + i);
        }
    }
    // Reads through RowPointer, so the order of the rows in memory does not matter. It needs three
    // bytes per pixel, and a bitmap without rows gives true.
    static bool Painted(TVXBitmap& b) {
        for (int y = 0; y < b.Height(); ++y) {
            const uint8_t* row = b.RowPointer(y);
            for (int i = 0; i < b.Width() * 3; ++i)
                if (row[i] != static_cast<uint8_t>(y * 7 + i)) return false;
        }
        return true;
    }

    ombrix::TOmbrixLibrary* library = nullptr;
};

TEST_F(OmbrixExchange, SharingWrapsRowZeroOnceAndKeepsThePicture) {
    TVXBitmap b(640, 480, vx24RGB);
    Paint(b);
    // The second argument chooses: false wraps the bitmap's own pixels, true makes a copy.
    auto image = ShareAsOmbrixImage(b, false);
    ASSERT_TRUE(image);
    int32_t rowBytes = 0, width = 0, channels = 0;
    void* row0 = nullptr;
    ASSERT_EQ(image->ImageRowBytes(&rowBytes), 0);
    ASSERT_EQ(image->ImageWidth(&width), 0);
    ASSERT_EQ(image->ImageChannels(&channels), 0);
    ASSERT_EQ(image->ImageRow(0, &row0), 0);
    EXPECT_EQ(rowBytes, 1920);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(channels, 3);
    // Equal addresses show that no pixel was copied. The rows are now top-down in memory, yet
    // RowPointer(y) must still give picture row y, which Painted confirms.
    EXPECT_EQ(row0, b.RowPointer(0));
    EXPECT_TRUE(b.RowsTopDown());
    EXPECT_TRUE(Painted(b));
    image.Reset();

    // A second share finds the rows already in order: same address, no flip.
    uint8_t* before = b.RowPointer(0);
    auto again = ShareAsOmbrixImage(b, false);
    ASSERT_EQ(again->ImageRow(0, &row0), 0);
    EXPECT_EQ(row0, before);
    EXPECT_TRUE(Painted(b));
}

TEST_F(OmbrixExchange, EmptyAndFileBackedBitmaps) {
    TVXBitmap empty;
    // An empty bitmap gives a null pointer, not an exception.
    EXPECT_FALSE(ShareAsOmbrixImage(empty, false));

    // Pixels in a temporary file move into one block of memory before they are wrapped.
    TVXBitmap file;
    // The threshold is set before Prepare, because Prepare decides where the pixels go. A row of
    // 33 pixels has 99 bytes, so padding takes part in the move too.
    file.SetFileThreshold(0);
    ASSERT_TRUE(file.Prepare(33, 9, vx24RGB));
    ASSERT_EQ(file.Location(), vxTempFile);
    Paint(file);
    auto image = ShareAsOmbrixImage(file, false);
    ASSERT_TRUE(image);
    EXPECT_EQ(file.Location(), vxHeap);
    EXPECT_TRUE(Painted(file));

    // Copying reads file rows one at a time.
    TVXBitmap other;
    other.SetFileThreshold(0);
    ASSERT_TRUE(other.Prepare(33, 9, vx24RGB));
    Paint(other);
    auto copy = ShareAsOmbrixImage(other, true);
    TVXBitmap back;
    CopyFromOmbrixImage(back, copy.Get());
    EXPECT_EQ(back.PixelLayout(), vx24RGB);
    EXPECT_TRUE(Painted(back));
}

TEST_F(OmbrixExchange, CopiedImagesHoldTheSamePictureInBothRowOrders) {
    // Painting goes through RowPointer after the row order is set, so both rounds hold the same
    // picture with opposite memory layouts. Rows of 13 pixels use 39 bytes, which rules out
    // copying the picture as one unpadded block.
    for (bool topDown : {false, true}) {
        TVXBitmap b(13, 5, vx24RGB);
        b.SetRowsTopDown(topDown);
        Paint(b);
        auto image = ShareAsOmbrixImage(b, true);
        ASSERT_TRUE(image);
        EXPECT_EQ(b.RowsTopDown(), topDown) << "copying leaves the bitmap as it was";
        TVXBitmap back;
        CopyFromOmbrixImage(back, image.Get());
        EXPECT_TRUE(Painted(back)) << "rows top-down " << topDown;
    }
}

TEST_F(OmbrixExchange, MaskComesBackAsGrayOfTheFrameSize) {
    TOmbrixPtr<TOmbrixImage> mask;
    ASSERT_EQ(library->NewImage(640, 480, ombrix::kElementU8, 1, mask.Put()), 0);
    for (int y = 0; y < 480; ++y) {
        void* row = nullptr;
        ASSERT_EQ(mask->ImageRow(y, &row), 0);
        std::memset(row, y & 0xFF, 640);
    }
    // The bitmap starts with another size, another format and an alpha channel, so the copy has to
    // replace all three.
    TVXBitmap b(7, 7, vx32RGB, 0.0);
    b.AlphaChannel().Fill(9);
    CopyFromOmbrixImage(b, mask.Get());
    EXPECT_EQ(b.PixelLayout(), vx8g);
    EXPECT_EQ(b.RowBytes(), 640);
    EXPECT_FALSE(b.HasAlpha()) << "an image without alpha removes the bitmap's";
    // Row 255 is the last before the byte value wraps, and row 479 holds 479 - 256 = 223.
    for (int y : {0, 1, 255, 479}) EXPECT_EQ(b.RowPointer(y)[17], y & 0xFF) << y;
}

// Size and format already match the mask, which is the case where a copy could simply reuse the
// attached buffer. The caller's bytes must survive, so the bitmap has to move to memory of its
// own.
TEST_F(OmbrixExchange, CopyingBackLeavesAttachedMemoryAlone) {
    uint8_t pixels[6 * 4];
    // Each byte holds 200 plus its row number, so the last row reads 203.
    for (int i = 0; i < 24; ++i) pixels[i] = static_cast<uint8_t>(200 + i / 6);
    TOmbrixPtr<TOmbrixImage> mask;
    ASSERT_EQ(library->WrapPixels(6, 4, ombrix::kElementU8, 1, 6, pixels, mask.Put()), 0);
    std::vector<uint8_t> callers(32, 7); // 4 rows of 8 bytes, exactly the mask's format
    TVXBitmap b;
    b.AttachMemory(callers.data(), 6, 4, vx8g, true);
    CopyFromOmbrixImage(b, mask.Get());
    EXPECT_EQ(callers, std::vector<uint8_t>(32, 7));
    EXPECT_NE(b.PixelStart(), callers.data());
    EXPECT_EQ(b.PixelLayout(), vx8g);
    EXPECT_EQ(b.RowPointer(3)[5], 203);
}

TEST_F(OmbrixExchange, RowLengthsAndAlphaImages) {
    // An image with rows longer than the bitmap's copies only the bitmap's row length.
    uint8_t wide[3 * 24];
    for (int i = 0; i < 72; ++i) wide[i] = static_cast<uint8_t>(i);
    TOmbrixPtr<TOmbrixImage> image;
    ASSERT_EQ(library->WrapPixels(13, 3, ombrix::kElementU8, 1, 24, wide, image.Put()), 0);
    TVXBitmap b;
    CopyFromOmbrixImage(b, image.Get());
    // 13 bytes are padded to 16, while the image's rows are 24 apart. Source rows must therefore
    // be stepped by the image's own row length.
    ASSERT_EQ(b.RowBytes(), 16);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(0, std::memcmp(b.RowPointer(y), wide + 24 * y, 16));

    // An alpha image fills the bitmap's alpha channel.
    TOmbrixPtr<TOmbrixImage> bgra, alpha;
    ASSERT_EQ(library->NewImage(4, 2, ombrix::kElementU8, 4, bgra.Put()), 0);
    // The alpha image is a view of the four-channel image: what is written through it shows when
    // bgra is copied below. Row 0 is left as NewImage made it and reads 255.
    ASSERT_EQ(bgra->AlphaImage(alpha.Put()), 0);
    void* row = nullptr;
    ASSERT_EQ(alpha->ImageRow(1, &row), 0);
    std::memset(row, 128, 4);
    TVXBitmap withAlpha;
    CopyFromOmbrixImage(withAlpha, bgra.Get());
    EXPECT_EQ(withAlpha.PixelLayout(), vx32RGB);
    ASSERT_TRUE(withAlpha.HasAlpha());
    EXPECT_EQ(withAlpha.AlphaChannel().RowPointer(0)[0], 255);
    EXPECT_EQ(withAlpha.AlphaChannel().RowPointer(1)[3], 128);
}

// An image knows only its element type and channel count, so layouts that agree in both cannot be
// told apart on the way back: vxCMYK returns as vx32RGB and vxCIELab as vx24RGB.
TEST_F(OmbrixExchange, FormatsMapBothWays) {
    const struct {
        TVXPixelLayout layout, back;
    } cases[] = {
        {vx1g, vx1g},       {vx8g, vx8g},        {vx16g, vx16g},
        {vx24RGB, vx24RGB}, {vx32f, vx32f},      {vxCMYK, vx32RGB},
        {vx48RGB, vx48RGB}, {vxCIELab, vx24RGB}, {vx32RGB, vx32RGB},
    };
    for (const auto& c : cases) {
        TVXBitmap b(9, 4, c.layout, 0.0);
        auto image = ShareAsOmbrixImage(b, true);
        ASSERT_TRUE(image) << PixelLayoutName(c.layout);
        TVXBitmap back;
        CopyFromOmbrixImage(back, image.Get());
        EXPECT_EQ(back.PixelLayout(), c.back) << PixelLayoutName(c.layout);
        EXPECT_EQ(back.Width(), 9);
    }
    // A pair of element type and channel count without a layout gives vxNull.
    EXPECT_EQ(LayoutFromOmbrix(ombrix::kElementU16, 4), vxNull);
    EXPECT_EQ(LayoutFromOmbrix(7, 1), vxNull);
}

TEST_F(OmbrixExchange, UnknownImageFormatLeavesTheBitmapEmpty) {
    TOmbrixPtr<TOmbrixImage> image;
    ASSERT_EQ(library->NewImage(5, 5, ombrix::kElementU16, 4, image.Put()), 0);
    TVXBitmap b(3, 3, vx24RGB, 0.0);
    int changes = 0;
    b.OnChanged = [&](TVXBitmap&) { ++changes; };
    // No exception is raised for the unknown format: the old picture is dropped, and OnChanged
    // still fires once.
    CopyFromOmbrixImage(b, image.Get());
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(changes, 1);
}

TEST_F(OmbrixExchange, SharingNeedsTheActivePlugin) {
    // SetUp has loaded the module, but sharing asks for an active plug-in, so an empty active list
    // is enough to make it throw.
    VXGlobalSettings().SetActivePlugins({});
    TVXBitmap b(4, 4, vx24RGB, 0.0);
    try {
        (void)ShareAsOmbrixImage(b, false);
        FAIL() << "no exception";
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "A required library file (ombrix.so) has not been initialized or "
                               "is outdated (Version expected: 10.0.0.0)");
    }
}

// The program's road: frames held in bitmaps are shared with a subtractor of the loaded
// module, masks come back into vx8g bitmaps and are scored against the scene's truth.
TEST_F(OmbrixExchange, SubtractionEndToEndOnBitmaps) {
    using namespace ombrix::testing;
    const SyntheticScene scene(SceneKind::NoiseDrift, 160, 120, 3);
    TOmbrixPtr<ombrix::TOmbrixBackgroundSubtractor> subtractor;
    ASSERT_EQ(library->NewSubtractor(subtractor.Put()), 0);
    ASSERT_EQ(subtractor->ConfigureMOG2(500, 16.0, ombrix::kOmbrixTrue), 0);

    TVXBitmap frame, mask;
    std::vector<uint8_t> bgr, truth;
    long truePositive = 0, falsePositive = 0, falseNegative = 0;
    // Frames 1 to 149 only teach the subtractor. Frames 150 to 200 are scored with a learning rate
    // of 0.0.
    for (int t = 1; t <= 200; ++t) {
        scene.Render(t, bgr, truth);
        if (!frame.Prepare(160, 120, vx24RGB)) FAIL();
        // Scene rows are packed at 160 * 3 = 480 bytes. Going through RowPointer keeps the picture
        // upright after an earlier share has changed the bitmap's row order.
        for (int y = 0; y < 120; ++y) std::memcpy(frame.RowPointer(y), &bgr[y * 480], 480);
        auto image = ShareAsOmbrixImage(frame, false);
        TOmbrixPtr<TOmbrixImage> result;
        ASSERT_EQ(subtractor->ProcessFrame(image.Get(), t < 150 ? -1.0 : 0.0, result.Put()), 0);
        CopyFromOmbrixImage(mask, result.Get());
        ASSERT_EQ(mask.PixelLayout(), vx8g);
        if (t < 150) continue;
        for (int y = 0; y < 120; ++y) {
            const uint8_t* m = mask.RowPointer(y);
            for (int x = 0; x < 160; ++x) {
                const bool object = truth[y * 160 + x] == kTruthObject;
                // Only 255 counts as marked; a pixel with a value in between is scored as
                // background.
                const bool marked = m[x] == 255;
                truePositive += object && marked;
                falsePositive += !object && marked;
                falseNegative += object && !marked;
            }
        }
    }
    // This is the F1 score over all scored pixels: 300 hits, 100 false marks and 50 misses give
    // 600 / 750 = 0.8. If all three counts were zero the result would be NaN, which fails the
    // comparison as well.
    const double f = 2.0 * truePositive / (2.0 * truePositive + falsePositive + falseNegative);
    EXPECT_GT(f, 0.75) << "tp " << truePositive << " fp " << falsePositive << " fn "
                       << falseNegative;
}

} // namespace
