// The PNG, WebP, BMP, TIFF and GIF readers keep what the file holds: 16-bit samples stay 16-bit
// and alpha comes in with the pixels (8-bit colour) or as the alpha bitmap (16-bit colour).
#include "bitmaps/bitmap.h"
#include "io/vistrel_io.h"

#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <string>

namespace vistrel {
namespace {

// Fixed at build time by the macro; the environment variable that TestDataDir reads has no effect
// here.
const std::string kPngSuite =
    MATTECAST_TESTDATA "/usr/share/go-1.19/src/image/png/testdata/pngsuite/";

TEST(PictureReader, SixteenBitAndAlphaAsTheFileHoldsThem) {
    if (!std::filesystem::exists(kPngSuite)) GTEST_SKIP() << "test pictures not fetched";
    struct TCase {
        const char* file;
        TVXPixelLayout layout;
        bool alphaInPixel, alphaBitmap;
    };
    for (const TCase& c :
         {TCase{"basn6a08.png", vx32RGB, true, false}, TCase{"basn6a16.png", vx48RGB, false, true},
          TCase{"basn2c16.png", vx48RGB, false, false}}) {
        SCOPED_TRACE(c.file);
        const std::string path = kPngSuite + c.file;
        TVistrelIO io;
        ASSERT_TRUE(io.OpenImageFile(path, false));
        TVXBitmap& b = *io.TargetBitmap();
        ASSERT_EQ(b.PixelLayout(), c.layout);
        EXPECT_EQ(io.Params().BitsPerSample, c.layout == vx48RGB ? 16 : 8);
        // Qt decodes the same file as the reference: four 16-bit samples per pixel, red first,
        // with the colour not multiplied by alpha.
        const QImage qt =
            QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGBA64);
        ASSERT_EQ(b.Width(), qt.width());
        int wrongColour = 0, wrongAlpha = 0;
        TVXBitmap* alpha = b.ExistingAlphaChannel();
        // Also fails when a separate alpha bitmap turns up unasked, as it would for basn6a08.png,
        // whose alpha sits in byte 3 of the pixel.
        EXPECT_EQ(alpha != nullptr, c.alphaBitmap);
        for (int y = 0; y < qt.height(); ++y) {
            const auto* q = reinterpret_cast<const uint16_t*>(qt.constScanLine(y));
            const uint8_t* p = b.RowPointer(y);
            for (int x = 0; x < qt.width(); ++x) {
                const uint16_t* s = q + 4 * x;
                if (c.layout == vx48RGB) {
                    const auto* px = reinterpret_cast<const uint16_t*>(p) + 3 * x;
                    // Red comes first in this layout, unlike the 8-bit branch below. A pixel adds
                    // at most 1, however many samples differ.
                    wrongColour += px[0] != s[0] || px[1] != s[1] || px[2] != s[2]; // exact
                } else {
                    // Blue comes first here, so red is byte 2. The high byte of Qt's widened
                    // sample is the 8-bit value.
                    wrongColour += p[4 * x + 2] != s[0] >> 8 || p[4 * x] != s[2] >> 8;
                    wrongAlpha += p[4 * x + 3] != s[3] >> 8;
                }
                // Scales 16 bits to 8 with rounding: 255 gives (65025 + 32767) / 65535 = 1, where
                // a shift by 8 would give 0.
                if (alpha) wrongAlpha += alpha->RowPointer(y)[x] != (s[3] * 255u + 32767u) / 65535u;
            }
        }
        EXPECT_EQ(wrongColour, 0);
        EXPECT_EQ(wrongAlpha, 0);
    }
}

} // namespace
} // namespace vistrel
