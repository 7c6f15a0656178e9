// vxTBitmap storage over QImage, attached QImages that other code changes, the drawing
// surface, and TVXDibbitmap.
#include "bitmaps/bitmap.h"
#include "bitmaps/dib_bitmap.h"
#include "bitmaps/ombrix_exchange.h"

#include "bitmap_test_support.h"
#include "ombrix/image_object.h"
#include "settings/errors.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <optional>

using namespace vistrel;
using namespace vistrel::testing;

namespace {

class GuiImage : public BitmapGlobals {};

// Runs f and returns the text of the EVXException it throws. Other exception types pass through to
// the test framework, which reports them as failures.
std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EVXException& e) {
        return e.what();
    }
    // Matches none of the expected messages, so a call that wrongly succeeds shows up as a
    // readable mismatch.
    return "(no exception)";
}

TEST_F(GuiImage, FormatsAQImageCannotHold) {
    TVXBitmap b;
    b.SetLocation(vxTBitmap);
    ASSERT_TRUE(b.Prepare(10, 4, vx16g));
    EXPECT_EQ(b.PixelLayout(), vx8g);
    EXPECT_EQ(b.BitsPerPixel(), 8);
    // Ten one-byte pixels, rounded up to the next multiple of 4.
    EXPECT_EQ(b.RowBytes(), 12);
    const QImage* image = b.VCLBitmap();
    ASSERT_EQ(image->format(), QImage::Format_Indexed8);
    EXPECT_EQ(image->color(200), qRgb(200, 200, 200)); // gray palette
    const struct {
        TVXPixelLayout layout;
        const char* message;
    } refused[] = {
        {vx32f, "vx32f pixel format is not supported when Location=vxTBitmap"},
        {vxCMYK, "vxCMYK pixel format is not supported when Location=vxTBitmap"},
        {vx48RGB, "vxRGB48 pixel format is not supported when Location=vxTBitmap"},
        {vxCIELab, "vxCIELab pixel format is not supported when Location=vxTBitmap"},
    };
    // The same bitmap goes through all four refusals. The first starts from the 10 x 4 gray
    // picture, so it also shows that a refused Prepare drops the old picture but keeps the chosen
    // location.
    for (const auto& r : refused) {
        EXPECT_EQ(MessageOf([&] { (void)b.Prepare(10, 4, r.layout); }), r.message);
        EXPECT_EQ(b.Width(), 0);
        EXPECT_TRUE(b.IsEmpty());
        EXPECT_EQ(b.Location(), vxTBitmap);
    }
}

TEST_F(GuiImage, PixelsAreTheQImagesRows) {
    TVXBitmap b(6, 3, vx24RGB, 0x0000FF); // red
    QImage* image = b.VCLBitmap();
    EXPECT_EQ(b.Location(), vxTBitmap);
    ASSERT_EQ(image->format(), QImage::Format_BGR888);
    EXPECT_EQ(image->pixel(5, 2), qRgb(255, 0, 0));
    // PixelPointer takes row then column, while QImage::pixel takes x then y, so both lines
    // address the same pixel. Byte 1 is green in B, G, R order.
    b.PixelPointer(1, 2)[1] = 255; // green on
    EXPECT_EQ(image->pixel(2, 1), qRgb(255, 255, 0));
    EXPECT_EQ(b.RowPointer(1), image->scanLine(1));
    // Logical row 0 now maps to the bottom scan line. Row 1 of 3 is its own mirror (3 - 1 - 1 =
    // 1), so only the check on row 0 can show the flip.
    b.SetRowsTopDown(true);
    EXPECT_EQ(b.RowPointer(1), image->scanLine(1));
    EXPECT_EQ(b.RowPointer(0), image->scanLine(2));
    EXPECT_EQ(image->pixel(2, 1), qRgb(255, 255, 0)); // picture unchanged for 3 rows
    EXPECT_EQ(b.PixelPointer(1, 2)[1], 255);
}

TEST_F(GuiImage, FollowsAQImageThatOtherCodeReplaces) {
    TVXBitmap b(6, 3, vx8g, 0.0);
    QImage* image = b.VCLBitmap();
    *image = QImage(20, 10, QImage::Format_RGB888); // R, G, B bytes: becomes BGR888
    image->fill(QColor(10, 20, 30));
    // No NotifyChanged is needed: the getters notice that the QImage behind the same pointer has a
    // new size and format.
    EXPECT_EQ(b.Width(), 20);
    EXPECT_EQ(b.Height(), 10);
    EXPECT_EQ(b.PixelLayout(), vx24RGB);
    EXPECT_EQ(b.RowBytes(), 60);
    const uint8_t* p = b.PixelPointer(9, 19);
    // The fill wrote 10, 20, 30 as R, G, B; after the change to BGR888 the blue 30 comes first.
    EXPECT_EQ(p[0], 30);
    EXPECT_EQ(p[2], 10);
    *image = QImage(7, 2, QImage::Format_ARGB32);
    EXPECT_EQ(b.PixelLayout(), vx32RGB);
    EXPECT_EQ(b.Channels(), 4);
    EXPECT_EQ(b.RowBytes(), 28);
    // A copy held elsewhere is not written through the bitmap's rows.
    image->fill(0xFF000000);
    // Copying a QImage only shares its pixels. The bitmap therefore has to detach before handing
    // out a writable row, or the 9 would appear in both images. Reading with constScanLine keeps
    // the check itself from detaching anything.
    const QImage held = *image;
    b.RowPointer(0)[0] = 9;
    EXPECT_EQ(held.constScanLine(0)[0], 0);
    EXPECT_EQ(image->constScanLine(0)[0], 9);
}

TEST_F(GuiImage, AttachedQImagesKeepTheirOwner) {
    QImage argb(4, 2, QImage::Format_ARGB32);
    argb.fill(qRgba(1, 2, 3, 255));
    // One pixel with alpha 40 is enough for the attached image to count as having real alpha; once
    // all pixels are 255 again, further down, the alpha is ignored.
    argb.setPixel(1, 1, qRgba(1, 2, 3, 40));
    {
        // The inner scope destroys the bitmap before the image is read again, which shows that
        // attaching does not pass ownership.
        TVXBitmap b;
        b.AttachVCLBitmap(&argb);
        EXPECT_EQ(b.PixelLayout(), vx32RGB);
        EXPECT_EQ(b.AlphaStorage(), vxasInPixel);
        b.PixelPointer(0, 0)[0] = 77;
    }
    EXPECT_EQ(qBlue(argb.pixel(0, 0)), 77); // written through, not freed
    argb.fill(qRgba(1, 2, 3, 255));
    TVXBitmap opaque;
    opaque.AttachVCLBitmap(&argb);
    EXPECT_EQ(opaque.AlphaStorage(), vxasIgnored);

    QImage indexed(3, 3, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(10, 20, 30), qRgb(40, 50, 60)});
    indexed.fill(1);
    TVXBitmap pal;
    pal.AttachVCLBitmap(&indexed);
    EXPECT_EQ(pal.PixelLayout(), vx8p);
    // TRGB lists blue, green, red, so qRgb(40, 50, 60) reads back as 60, 50, 40.
    EXPECT_EQ(pal.PaletteColor(1), (TRGB{60, 50, 40}));
    // On an attached image a palette change reaches the QImage's colour table at once, without
    // NotifyChanged.
    pal.SetPaletteColor(0, TRGB{3, 2, 1});
    EXPECT_EQ(indexed.color(0), qRgb(1, 2, 3));

    QImage rgb16(3, 3, QImage::Format_RGB16);
    TVXBitmap refused;
    EXPECT_EQ(MessageOf([&] { refused.AttachVCLBitmap(&rgb16); }),
              "Pixel format not supported for operation");
}

// --- a QImage that other code holds, recolours or replaces ---------------------------------

const QRgb kGreen = qRgb(0, 255, 0);

// Entry i is gray level i. An Indexed8 image with this table is read as vx8g, one with other
// colours as vx8p, so the table decides the layout.
QList<QRgb> GrayTable() {
    QList<QRgb> table(256);
    for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
    return table;
}

// What happens to the bitmap or its QImage `q` in each case.
void Recolour(TVXBitmap&, QImage& q) {
    QList<QRgb> table(256, 0);
    table[1] = kGreen;
    q.setColorTable(table);
}

void RecolourEntry0(TVXBitmap&, QImage& q) {
    q.setColor(0, kGreen);
}

// The image is still shared when the bitmap writes a row: Qt detaches into a block that
// may sit where the replaced pixels were.
void ReplaceWhileShared(TVXBitmap& b, QImage& q) {
    QImage gray(4, 4, QImage::Format_Indexed8);
    gray.setColorTable(GrayTable());
    gray.fill(9);
    // The local image and q now share one pixel block, so the row write below has to detach while
    // the local is still alive.
    q = gray;
    b.RowPointer(0)[0] = 200;
}

// RGB32 carries no alpha, so in-pixel alpha has to end here, while a setting of ignored alpha
// survives.
void ReplaceByGreenRgb32(TVXBitmap&, QImage& q) {
    q = QImage(6, 5, QImage::Format_RGB32);
    q.fill(kGreen);
}

void CopyPalettePicture(TVXBitmap& b, QImage&) {
    TVXBitmap src(3, 2, vx8p);
    src.SetPaletteColor(1, TRGB{1, 2, 3});
    // Size, layout and palette all come from the source: index 1 holds B, G, R = 1, 2, 3, which
    // the QImage shows as qRgb(3, 2, 1).
    src.Fill(1);
    b.CopyPixelsFrom(&src);
}

void AssignGreen(TVXBitmap& b, QImage&) {
    TVXBitmap src(5, 3, vx24RGB, 0x00FF00);
    b.AssignFrom(&src);
}

// The mask the background subtractor hands back: one 8-bit channel of 6 x 4.
void CopyMask(TVXBitmap& b, QImage&) {
    // Declared before the image that wraps it, so the buffer is released last. Values are ten
    // times the position: the bottom right pixel is number 3 * 6 + 5 = 23 and holds 230, still
    // within a byte. The mask's rows are 6 bytes long but QImage pads them to 8, so one block copy
    // would skew the picture.
    std::vector<uint8_t> mask(6 * 4);
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<uint8_t>(i * 10);
    ombrix::ImageObject* image = nullptr;
    // A failed ASSERT only returns from this helper; the calling test carries on and fails on its
    // own checks.
    ASSERT_EQ(ombrix::ImageObject::Wrap(6, 4, ombrix::kElementU8, 1, 6, mask.data(), &image), 0);
    TOmbrixPtr<ombrix::TOmbrixImage> held(image);
    CopyFromOmbrixImage(b, held.Get());
}

// Gives the attached image the mask's own size and layout first, to cover the case where the
// target already fits.
void GrayThenMask(TVXBitmap& b, QImage& q) {
    q.setColorTable(GrayTable());
    CopyMask(b, q);
}

struct QImageCase {
    const char* name;
    // How the bitmap comes to its QImage: an attached one of this format (6 x 4, the
    // caller's), else one obtained through VCLBitmap from a 4 x 4 bitmap of `layout`.
    std::optional<QImage::Format> attach;
    TVXPixelLayout layout;
    TVXAlphaStorage alphaBefore;
    // Receives both the bitmap and its QImage, so a case can make its change from either side.
    void (*act)(TVXBitmap&, QImage&);
    // After act and NotifyChanged, read through the bitmap and the same QImage object.
    TVXPixelLayout layoutAfter;
    TVXAlphaStorage alphaAfter;
    int index; // palette entry checked in both (-1: none)
    QRgb color;
    QPoint probe; // pixel checked in the QImage
    QRgb probeColor;
};

// Found by GoogleTest through argument-dependent lookup; without it, a failing case would be
// printed as raw bytes.
void PrintTo(const QImageCase& c, std::ostream* os) {
    *os << c.name;
}

class QImageBacked : public BitmapGlobals, public ::testing::WithParamInterface<QImageCase> {};

// Each case obtains a QImage in one of two ways, lets act change the bitmap or the image, and then
// requires that both still describe the same picture through the same QImage object.
TEST_P(QImageBacked, KeepsTheSameQImageAndFollowsIt) {
    const QImageCase& c = GetParam();
    TVXBitmap b;
    QImage callers;
    QImage* q = nullptr;
    if (c.attach) {
        callers = QImage(6, 4, *c.attach);
        // Pixels are filled with index 0, so the table needs at least that entry; blue cannot be
        // mistaken for the green set later.
        if (*c.attach == QImage::Format_Indexed8) callers.setColorTable({qRgb(0, 0, 255)});
        callers.fill(0);
        b.AttachVCLBitmap(&callers);
        q = &callers;
    } else {
        ASSERT_TRUE(b.Prepare(4, 4, c.layout, 1.0));
        b.SetAlphaStorage(c.alphaBefore);
        // Obtaining the QImage moves the pixels into it, and from here on the bitmap's location is
        // vxTBitmap.
        q = b.VCLBitmap();
    }
    ASSERT_NE(q, nullptr);
    c.act(b, *q);
    b.NotifyChanged(); // hands the bitmap's palette to the QImage: it must be the current one
    // Compares addresses: act may replace the contents of the QImage, but the pointer other code
    // holds has to stay good.
    ASSERT_EQ(b.VCLBitmap(), q);
    EXPECT_EQ(b.Location(), vxTBitmap);
    EXPECT_EQ(b.PixelLayout(), c.layoutAfter);
    EXPECT_EQ(b.AlphaStorage(), c.alphaAfter);
    EXPECT_EQ(b.HasAlpha(), c.alphaAfter == vxasInPixel);
    if (c.index >= 0) {
        EXPECT_EQ(q->color(c.index), c.color);
        // For gray layouts only the QImage's table is checked. The colour is taken apart because
        // TRGB stores blue first.
        if (c.layoutAfter == vx8p) {
            EXPECT_EQ(b.PaletteColor(c.index), (TRGB{static_cast<uint8_t>(qBlue(c.color)),
                                                     static_cast<uint8_t>(qGreen(c.color)),
                                                     static_cast<uint8_t>(qRed(c.color))}));
        }
    }
    // Except for the shared replacement, which probes the pixel it wrote, the probe is the bottom
    // right corner, so it also depends on the new size.
    EXPECT_EQ(q->pixel(c.probe), c.probeColor);
}

const QRgb kGray50 = qRgb(50, 50, 50), kGray200 = qRgb(200, 200, 200),
           kGray230 = qRgb(230, 230, 230), kRgb321 = qRgb(3, 2, 1);
// Short names for the attach column; an empty {} there leaves the optional unset and selects the
// VCLBitmap route.
constexpr auto kBgr = QImage::Format_BGR888, kIndexed = QImage::Format_Indexed8;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Storage, QImageBacked, ::testing::Values(
    // Name, attach, layout, alpha before, act; then layout after, alpha after, palette
    // index and colour, probe and its colour.
    QImageCase{"RecolouredByOtherCode",         {},       vx8p,    vxasSeparate, Recolour,
               vx8p,    vxasSeparate, 1,   kGreen,   {3, 3}, kGreen},
    QImageCase{"AttachedAndRecoloured",         kIndexed, vxNull,  vxasSeparate, RecolourEntry0,
               vx8p,    vxasSeparate, 0,   kGreen,   {5, 3}, kGreen},
    QImageCase{"ReplacedWhileShared",           {},       vx8p,    vxasSeparate, ReplaceWhileShared,
               vx8g,    vxasSeparate, 200, kGray200, {0, 0}, kGray200},
    QImageCase{"InPixelAlphaEndsWhenReplaced",  {},       vx32RGB, vxasInPixel, ReplaceByGreenRgb32,
               vx32RGB, vxasSeparate, -1,  0,        {5, 4}, kGreen},
    QImageCase{"IgnoredAlphaStaysWhenReplaced", {},       vx32RGB, vxasIgnored, ReplaceByGreenRgb32,
               vx32RGB, vxasIgnored,  -1,  0,        {5, 4}, kGreen},
    QImageCase{"CopyPixelsIntoObtained",        {},       vx24RGB, vxasSeparate, CopyPalettePicture,
               vx8p,    vxasSeparate, 1,   kRgb321,  {2, 1}, kRgb321},
    QImageCase{"AssignIntoObtained",            {},       vx8g,    vxasSeparate, AssignGreen,
               vx24RGB, vxasSeparate, -1,  0,        {4, 2}, kGreen},
    QImageCase{"AssignIntoAttached",            kBgr,     vxNull,  vxasSeparate, AssignGreen,
               vx24RGB, vxasSeparate, -1,  0,        {4, 2}, kGreen},
    QImageCase{"MaskIntoObtained",              {},       vx24RGB, vxasSeparate, CopyMask,
               vx8g,    vxasSeparate, 50,  kGray50,  {5, 3}, kGray230},
    QImageCase{"MaskIntoAttached",              kBgr,     vxNull,  vxasSeparate, CopyMask,
               vx8g,    vxasSeparate, 50,  kGray50,  {5, 3}, kGray230},
    QImageCase{"MaskIntoAttachedOfItsFormat",   kIndexed, vxNull,  vxasSeparate, GrayThenMask,
               vx8g,    vxasSeparate, 50,  kGray50,  {5, 3}, kGray230}),
    [](const ::testing::TestParamInfo<QImageCase>& info) { return info.param.name; });
// clang-format on

TEST_F(GuiImage, AssignFromAQImageTakesItsFormat) {
    QImage source(5, 2, QImage::Format_RGB888);
    source.fill(QColor(200, 100, 50));
    TVXBitmap b(source);
    // Assigning copies the pixels into the bitmap's own memory, unlike AttachVCLBitmap, so the
    // source can keep its R, G, B order.
    EXPECT_EQ(b.Location(), vxHeap);
    EXPECT_EQ(b.PixelLayout(), vx24RGB);
    EXPECT_EQ(b.PixelPointer(1, 4)[0], 50);
    EXPECT_EQ(b.PixelPointer(1, 4)[2], 200);
    EXPECT_EQ(source.format(), QImage::Format_RGB888); // the caller's image is untouched
    QImage mono(9, 1, QImage::Format_MonoLSB);
    mono.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    mono.fill(0);
    mono.setPixel(1, 0, 1);
    b.AssignFrom(mono);
    EXPECT_EQ(b.PixelLayout(), vx1g);
    // MonoLSB keeps pixel 1 in bit 1 (0x02), the bitmap counts from the high bit (0x40), so the
    // bits of each byte have to be reversed.
    EXPECT_EQ(b.RowPointer(0)[0], 0x40);
}

TEST_F(GuiImage, DrawingSurfaceUsesLogicalRows) {
    for (bool topDown : {false, true}) {
        TVXBitmap b(8, 4, vx24RGB, 0.0);
        b.SetRowsTopDown(topDown);
        {
            // The painter is destroyed at the end of this scope, so drawing has finished before
            // the pixels are read.
            std::unique_ptr<QPainter> painter = b.DrawingSurface();
            ASSERT_NE(painter, nullptr);
            painter->fillRect(0, 0, 8, 1, QColor(0, 0, 255));
        }
        EXPECT_EQ(b.PixelPointer(0, 3)[0], 255) << topDown; // blue on logical row 0
        EXPECT_EQ(b.PixelPointer(3, 3)[0], 0) << topDown;
    }
    TVXBitmap mono(8, 4, vx1g);
    // A one-bit layout offers no drawing surface, so callers have to check for null.
    EXPECT_EQ(mono.DrawingSurface(), nullptr);
}

TEST_F(GuiImage, AssignIntoQImageStorageConvertsOnlyWhatItCannotHold) {
    TVXBitmap target;
    // On an empty bitmap this only records the location; the assignment below then builds its
    // storage there.
    target.SetLocation(vxTBitmap);
    TVXBitmap src(5, 5, vx8p);
    src.SetPaletteColor(3, TRGB{1, 2, 3});
    src.Fill(3);
    target.AssignFrom(&src);
    EXPECT_EQ(target.PixelLayout(), vx8p);
    EXPECT_EQ(target.PaletteColor(3), (TRGB{1, 2, 3}));
    EXPECT_EQ(target.VCLBitmap()->pixel(4, 4), qRgb(3, 2, 1));
    TVXBitmap gray16(5, 5, vx16g, 0.0);
    // Copying 16-bit gray throws, although Prepare with the same layout falls back to vx8g. The
    // check after it shows that the target keeps its layout.
    EXPECT_THROW(target.CopyPixelsFrom(&gray16), EVXException);
    EXPECT_EQ(target.PixelLayout(), vx8p); // unchanged
}

TEST_F(GuiImage, DibBitmapHoldsMonoAndRgbOnly) {
    TVXDibbitmap d;
    // Unsupported layouts and sizes are reported by a false result here, not by an exception as in
    // TVXBitmap.
    EXPECT_FALSE(d.Prepare(10, 10, vx8g));
    EXPECT_FALSE(d.Prepare(0, 10, vx24RGB));
    // Rows of 300000 bytes times 100000 rows make 3e10 bytes, against a 32-bit limit of about
    // 4.3e9.
    EXPECT_FALSE(d.Prepare(100000, 100000, vx24RGB)); // image size passes 32 bits
    EXPECT_FALSE(d.PrepareRGB(4, 4, kVXWhite));
    ASSERT_TRUE(d.Prepare(13, 3, vx24RGB, 0x0000FF));
    // 13 pixels take 39 bytes, padded to 40. Byte 38 is therefore the red of the last pixel (12 *
    // 3 + 2), and byte 39 is padding.
    EXPECT_EQ(d.RowBytes(), 40);
    EXPECT_EQ(d.RowPointer(3), nullptr);
    EXPECT_EQ(d.RowPointer(-1), nullptr);
    EXPECT_EQ(d.RowPointer(2)[38], 255);
    EXPECT_THROW(d.SetWidth(5), EVXException);
    EXPECT_EQ(d.PaletteData(), nullptr);
    TVXDibbitmap copy;
    copy.AssignFrom(&d);
    EXPECT_EQ(copy.RowPointer(1)[2], 255);
    // The copy has pixels of its own, so later changes to one do not show in the other.
    EXPECT_NE(copy.RowPointer(1), d.RowPointer(1));
    TVXBitmap other(2, 2, vx24RGB);
    // Only another TVXDibbitmap is accepted as a source; a plain TVXBitmap throws even when its
    // layout would fit.
    EXPECT_THROW(copy.AssignFrom(&other), EVXException);
    ASSERT_TRUE(d.Prepare(9, 2, vx1g, 1));
    // Eight one-bit pixels set to 1 fill the first byte; the ninth falls into the next one.
    EXPECT_EQ(d.RowPointer(1)[0], 0xFF);
    auto canvas = d.Canvas();
    EXPECT_NE(canvas, nullptr);
}

} // namespace
