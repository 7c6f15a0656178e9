#include "view_test_support.h"

#include "bitmaps/draw_bitmap.h"

namespace vistrel::test {
namespace {

constexpr TRGB kRed{0, 0, 255}, kBlue{255, 0, 0};

QRgb Rgb(TRGB c) {
    return qRgb(c.r, c.g, c.b);
}

// The colour at client (x, y) of a 1-pixel-bordered view.
QRgb At(const QImage& grab, int x, int y) {
    return grab.pixel(x + 1, y + 1) | 0xFF000000;
}

TEST(ViewPaint, TwoUpdatesBeforeAPaintCostOnePaint) {
    auto view = ShownView(120, 90);
    int paints = 0;
    view->OnPaint = [&](TVistrelView&) { ++paints; };
    QTest::qWait(20);
    paints = 0;
    view->Update();
    view->Update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return paints > 0; }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(paints, 1);
    EXPECT_FALSE(view->BackBufferDirty());
}

TEST(ViewPaint, CentresAnOpaqueImageInsideTheOuterColour) {
    auto view = ShownView(102, 62); // client 100 x 60
    view->SetBackground(kVXWhite);
    view->SetBackgroundOuter(0x0000FF); // red
    ASSERT_TRUE(view->VXBitmap()->Prepare(20, 10, vx24RGB, 0));
    FillRgb(*view->VXBitmap(), kBlue);
    view->Update();
    const QImage g = Grab(*view);
    EXPECT_EQ(view->ImageLeft(), 40);
    EXPECT_EQ(view->ImageTop(), 25);
    EXPECT_EQ(At(g, 40, 25), Rgb(kBlue));
    EXPECT_EQ(At(g, 59, 34), Rgb(kBlue));
    for (QPoint p : {QPoint(39, 25), QPoint(60, 34), QPoint(40, 24), QPoint(59, 35), QPoint(0, 0),
                     QPoint(99, 59)})
        EXPECT_EQ(At(g, p.x(), p.y()), Rgb(kRed)) << p.x() << "," << p.y();
}

TEST(ViewPaint, FittedPictureFillsItsRectangle) {
    auto view = ShownView(350, 285);
    view->SetAutoStretch(true);
    view->SetAutoShrink(true);
    view->SetBackground(kVXWhite);
    ASSERT_TRUE(view->VXBitmap()->Prepare(640, 480, vx24RGB, 0));
    FillRgb(*view->VXBitmap(), kBlue);
    view->Update();
    const QImage g = Grab(*view);
    EXPECT_EQ(At(g, 0, 11), Rgb(kBlue));
    EXPECT_EQ(At(g, 347, 271), Rgb(kBlue));
    EXPECT_EQ(At(g, 0, 10), qRgb(255, 255, 255));
    EXPECT_EQ(At(g, 347, 272), qRgb(255, 255, 255));
}

TEST(ViewPaint, MaskShowsPureBlackAndWhite) {
    auto view = ShownView(42, 42);
    ASSERT_TRUE(view->VXBitmap()->Prepare(40, 40, vx8g, 0));
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) view->VXBitmap()->RowPointer(y)[x] = (x + y) % 2 ? 255 : 0;
    view->Update();
    const QImage g = Grab(*view);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(At(g, x, y), (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
}

TEST(ViewPaint, AlphaShowsTheBackgroundUnlessDisabled) {
    auto view = ShownView(12, 12);
    view->SetBackground(kVXBlack);
    TVXBitmap& b = *view->VXBitmap();
    ASSERT_TRUE(b.Prepare(10, 10, vx24RGB, 0));
    FillRgb(b, TRGB{255, 255, 255});
    TVXBitmap& alpha = b.AlphaChannel();
    alpha.RowPointer(0)[0] = 0;
    alpha.RowPointer(0)[1] = 128;
    view->Update();
    QImage g = Grab(*view);
    EXPECT_EQ(At(g, 0, 0), qRgb(0, 0, 0));
    // w = 128 x 262144 div 255 = 131586; floor(255 x 131586 / 262144) = 127.
    EXPECT_EQ(At(g, 1, 0), qRgb(127, 127, 127));
    EXPECT_EQ(At(g, 2, 0), qRgb(255, 255, 255));
    view->SetEnableAlphaChannel(false);
    g = Grab(*view);
    EXPECT_EQ(At(g, 0, 0), qRgb(255, 255, 255));
}

TEST(ViewPaint, HatchDrawsTheSecondColourOverTheBackground) {
    auto view = ShownView(34, 34);
    view->SetBackground(kVXWhite);
    view->SetBackgroundColor2(0xFF0000); // blue lines
    view->SetBackgroundStyle(vxbsCross);
    view->VXBitmap()->FreeImage();
    view->Update();
    const QImage g = Grab(*view);
    int lines = 0, white = 0;
    for (int x = 0; x < 32; ++x) {
        const QRgb c = At(g, x, 16);
        lines += c == qRgb(0, 0, 255);
        white += c == qRgb(255, 255, 255);
    }
    EXPECT_GT(lines, 0);
    EXPECT_GT(white, lines);
}

} // namespace
} // namespace vistrel::test
