#include "view_test_support.h"

#include "bitmaps/draw_bitmap.h"

#include <cstring>
#include <functional>
#include <vector>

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
    // The buffer is painted without showing it, and the paint then only shows it.
    view->RenderBackBuffer();
    EXPECT_FALSE(view->BackBufferDirty());
    EXPECT_EQ(view->BackBuffer().PixelPointer(11, 0)[0], kBlue.b);
    EXPECT_EQ(view->BackBuffer().PixelPointer(10, 0)[0], 255);
    const QImage g = Grab(*view);
    EXPECT_EQ(At(g, 0, 11), Rgb(kBlue));
    EXPECT_EQ(At(g, 347, 271), Rgb(kBlue));
    EXPECT_EQ(At(g, 0, 10), qRgb(255, 255, 255));
    EXPECT_EQ(At(g, 347, 272), qRgb(255, 255, 255));
}

// A repaint of part of the view redraws that part of the buffer only; the picture elsewhere
// stays, on screen and in the buffer the next paints copy from.
TEST(ViewPaint, RepaintingARectangleKeepsThePictureOutsideIt) {
    auto view = ShownView(62, 62); // client 60 x 60
    view->SetBackground(kVXWhite);
    ASSERT_TRUE(view->VXBitmap()->Prepare(20, 20, vx24RGB, 0));
    FillRgb(*view->VXBitmap(), kBlue);
    view->Update();
    ASSERT_EQ(At(Grab(*view), 30, 30), Rgb(kBlue)); // the picture covers 20..39
    const QRect rects[] = {QRect(0, 0, 5, 5), QRect(15, 15, 10, 10), QRect(25, 25, 5, 5)};
    for (const QRect& r : rects) {
        SCOPED_TRACE(::testing::Message() << r.x() << "," << r.y() << " " << r.width());
        view->RepaintRect(r);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->BackBufferDirty(); }, 2000));
        const QImage g = Grab(*view);
        for (QPoint p : {QPoint(20, 20), QPoint(39, 39), QPoint(30, 30), QPoint(39, 20)})
            EXPECT_EQ(At(g, p.x(), p.y()), Rgb(kBlue)) << p.x() << "," << p.y();
        for (QPoint p : {QPoint(0, 0), QPoint(19, 19), QPoint(40, 40), QPoint(59, 59)})
            EXPECT_EQ(At(g, p.x(), p.y()), qRgb(255, 255, 255)) << p.x() << "," << p.y();
    }
}

// Until a picture arrives a view shows its 1 x 1 bitmap: a black pixel, never what the
// allocator handed out. Freed blocks around the bitmap's size are scribbled on first, so that
// memory left uninitialised would show their pattern.
TEST(ViewPaint, ANewViewShowsABlackPixel) {
    App();
    for (int attempt = 0; attempt < 4; ++attempt) {
        {
            std::vector<std::unique_ptr<uint8_t[]>> blocks;
            for (size_t size = 16; size <= 512; size += 4)
                for (int copy = 0; copy < 4; ++copy) {
                    blocks.emplace_back(new uint8_t[size]);
                    std::memset(blocks.back().get(), 0x5A, size);
                }
        }
        auto view = ShownView(42, 42);
        view->SetBackground(0x00FF00);
        const uint8_t* pixel = view->VXBitmap()->RowPointer(0);
        EXPECT_EQ(pixel[0] | pixel[1] | pixel[2], 0) << attempt;
        EXPECT_EQ(At(Grab(*view), view->ImageLeft(), view->ImageTop()), qRgb(0, 0, 0)) << attempt;
    }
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

namespace vistrel::test {
namespace {

// A vx8g checkerboard of single pixels: nearest keeps black and white, a filter averages.
void Checkerboard(TVXBitmap& b, int w, int h) {
    ASSERT_TRUE(b.Prepare(w, h, vx8g, 0));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.RowPointer(y)[x] = (x + y) % 2 ? 255 : 0;
}

// Client pixels neither black nor white inside the image rectangle.
int GrayPixels(TVistrelView& view) {
    const QImage g = Grab(view);
    int gray = 0;
    for (int y = view.ImageTop(); y < view.ImageTop() + view.ZoomedHeight(); ++y)
        for (int x = view.ImageLeft(); x < view.ImageLeft() + view.ZoomedWidth(); ++x) {
            const int v = qGreen(g.pixel(x + 1, y + 1));
            gray += v > 0 && v < 255;
        }
    return gray;
}

TEST(ViewPaint, ZoomFilterSmoothsButCopiesAtNaturalSize) {
    auto view = ShownView(102, 102);
    view->SetZoomFilter(rfFastLinear);
    Checkerboard(*view->VXBitmap(), 80, 80);
    view->Update();
    EXPECT_EQ(GrayPixels(*view), 0); // 100 %: drawn by the nearest path
    view->SetAutoStretch(true);
    view->SetAutoShrink(true);
    view->Update();
    EXPECT_DOUBLE_EQ(view->ZoomPercent(), 125);
    EXPECT_GT(GrayPixels(*view), 1000);
    view->SetZoomFilter(rfNone);
    EXPECT_EQ(GrayPixels(*view), 0);
}

TEST(ViewPaint, DelayedFilterWaitsFourSelectionSteps) {
    auto view = ShownView(102, 102);
    view->SetZoomFilter(rfFastLinear);
    view->DelayZoomFilter = true;
    Checkerboard(*view->VXBitmap(), 80, 80);
    view->SetZoomPercent(110); // from 100 %: no delay
    EXPECT_EQ(view->FilterDelayTicks(), 0);
    view->SetZoomPercent(120);
    EXPECT_EQ(view->FilterDelayTicks(), 4);
    EXPECT_EQ(GrayPixels(*view), 0);
    // The timer's steps count down and the repaint that follows uses the filter.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->FilterDelayTicks() == 0; }, 3000));
    EXPECT_GT(GrayPixels(*view), 1000);
    // A bitmap replaced while a filtered paint is pending.
    view->SetZoomPercent(60);
    ASSERT_GT(view->FilterDelayTicks(), 0);
    Checkerboard(*view->VXBitmap(), 7, 300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->FilterDelayTicks() == 0; }, 3000));
    EXPECT_FALSE(Grab(*view).isNull());
}

TEST(ViewPaint, EventsFireInOrderAndUncoveringReusesTheBuffer) {
    auto view = ShownView(60, 60);
    ASSERT_TRUE(view->VXBitmap()->Prepare(20, 20, vx24RGB, 0));
    std::vector<std::string> events;
    view->OnDrawBackground = [&](TVistrelView&, QPainter&, const QRect& r, bool&) {
        events.push_back("background");
        EXPECT_EQ(r, QRect(0, 0, 58, 58));
    };
    view->OnDrawBackBuffer = [&](TVistrelView&) { events.push_back("backbuffer"); };
    view->OnDrawCanvas = [&](TVistrelView&, QPainter&, const QRect&) {
        events.push_back("canvas");
    };
    view->OnPaint = [&](TVistrelView&) { events.push_back("paint"); };
    view->Update();
    view->repaint();
    EXPECT_EQ(events, (std::vector<std::string>{"background", "backbuffer", "canvas", "paint"}));
    events.clear();
    view->repaint(QRect(5, 5, 10, 10));
    EXPECT_EQ(events, (std::vector<std::string>{"canvas", "paint"}));
    events.clear();
    view->LockPaint();
    view->Update();
    view->repaint();
    EXPECT_EQ(events, (std::vector<std::string>{"paint"}));
    view->UnlockPaint();
    view->repaint();
    EXPECT_EQ(events.back(), "paint");
    EXPECT_EQ(events.front(), "paint");
    EXPECT_EQ(events[1], "background");
}

TEST(ViewPaint, BadPicturesAndSizesPaintWithoutHarm) {
    auto view = ShownView(80, 60);
    view->SetAutoStretch(true);
    view->SetAutoShrink(true);
    view->SetBackground(0x00FF00);
    TVXBitmap& b = *view->VXBitmap();
    // A bitmap that draws nothing shows the background, also where a picture was shown.
    struct Bad {
        const char* name;
        std::function<void()> make;
    };
    const Bad bad[] = {
        {"no format", [&] { (void)b.Prepare(10, 10, vxNull); }},
        {"empty", [&] { b.FreeImage(); }},
        {"empty palette",
         [&] {
             ASSERT_TRUE(b.Prepare(10, 10, vx8p, 0));
             b.Palette().clear();
         }},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(b.Prepare(10, 10, vx24RGB, 0));
        FillRgb(b, kBlue);
        view->Update();
        ASSERT_EQ(At(Grab(*view), 39, 29), Rgb(kBlue));
        c.make();
        view->Update();
        EXPECT_EQ(At(Grab(*view), 39, 29), qRgb(0, 255, 0));
    }
    // 1 x 1: not fitted, one pixel in the middle.
    ASSERT_TRUE(b.Prepare(1, 1, vx24RGB, 0));
    view->Update();
    const QImage one = Grab(*view);
    EXPECT_EQ(At(one, view->ImageLeft(), view->ImageTop()), qRgb(0, 0, 0));
    EXPECT_EQ(At(one, 0, 0), qRgb(0, 255, 0));
    // A very wide 1-bit strip: fitted its zoomed height is 0 and nothing is drawn; at
    // 100 % its start shows, with and without a filter.
    ASSERT_TRUE(b.Prepare(30000, 20, vx1g, 1.0));
    view->Update();
    EXPECT_EQ(view->ZoomedHeight(), 0);
    EXPECT_EQ(At(Grab(*view), 39, 29), qRgb(0, 255, 0));
    view->SetZoomPercent(100);
    for (TResampleFilter f : {rfNone, rfFastLinear}) {
        view->SetZoomFilter(f);
        EXPECT_EQ(At(Grab(*view), 10, view->ImageTop()), qRgb(255, 255, 255));
    }
    // A view of zero size inside a window.
    QWidget window;
    window.resize(50, 50);
    auto* child = new TVistrelView(&window);
    window.show();
    child->resize(0, 0);
    child->Update();
    child->repaint();
    EXPECT_EQ(child->ClientWidth(), 0);
    EXPECT_EQ(child->BackBuffer().Width(), 0);
    EXPECT_FALSE(window.grab().isNull());
    view->resize(30, 30);
    view->Update();
    EXPECT_FALSE(Grab(*view).isNull());
}

} // namespace
} // namespace vistrel::test

namespace vistrel::test {
namespace {

// The frame around the client area, for the plain border and the sunken edge: the dark
// outline, the shadow inside it, the light bottom and right edges, and the client inside.
TEST(ViewPaint, FrameLinesSitOnTheOuterPixels) {
    struct Case {
        bool sunken;
        int border;
    };
    for (const Case c : {Case{false, 1}, Case{true, 2}}) {
        auto view = ShownView(30, 20);
        view->SetCtl3D(c.sunken);
        view->SetBackground(0x00FF00);
        ASSERT_EQ(view->BorderWidth(), c.border);
        const QImage g = Grab(*view);
        const QPalette& p = view->palette();
        const auto colour = [&](QPalette::ColorRole role) { return p.color(role).rgb(); };
        const QRgb dark = colour(QPalette::Dark), light = colour(QPalette::Light);
        for (QPoint q : {QPoint(0, 0), QPoint(29, 0), QPoint(0, 19), QPoint(15, 0), QPoint(0, 10)})
            EXPECT_EQ(g.pixel(q), dark) << c.border << ": " << q.x() << "," << q.y();
        if (c.sunken) {
            for (QPoint q : {QPoint(1, 1), QPoint(27, 1), QPoint(1, 17), QPoint(15, 1)})
                EXPECT_EQ(g.pixel(q), colour(QPalette::Shadow)) << q.x() << "," << q.y();
            for (QPoint q : {QPoint(1, 19), QPoint(29, 19), QPoint(29, 1), QPoint(15, 19)})
                EXPECT_EQ(g.pixel(q), light) << q.x() << "," << q.y();
        } else {
            EXPECT_EQ(g.pixel(29, 19), dark);
        }
        const int b = c.border;
        EXPECT_EQ(g.pixel(b, b), qRgb(0, 255, 0)) << c.border;
        EXPECT_EQ(g.pixel(29 - b, 19 - b), qRgb(0, 255, 0)) << c.border;
    }
}

} // namespace
} // namespace vistrel::test
