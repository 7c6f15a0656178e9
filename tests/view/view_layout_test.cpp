#include "view_test_support.h"

#include <QScrollBar>

#include <algorithm>
#include <climits>

namespace vistrel::test {
namespace {

// A fitted view as the program has them.
std::unique_ptr<TVistrelView> FittedView(int outerW, int outerH, int bitmapW, int bitmapH) {
    auto view = ShownView(outerW, outerH);
    view->SetAutoStretch(true);
    view->SetAutoShrink(true);
    EXPECT_TRUE(view->VXBitmap()->Prepare(bitmapW, bitmapH, vx24RGB, 0));
    view->Update();
    return view;
}

TEST(ViewLayout, FitsFrameInsideTheOneBorderedClientArea) {
    auto view = FittedView(350, 285, 640, 480);
    EXPECT_EQ(view->ClientWidth(), 348);
    EXPECT_EQ(view->ClientHeight(), 283);
    EXPECT_DOUBLE_EQ(view->ComputeFitZoom(0), 54.375);
    EXPECT_DOUBLE_EQ(view->ZoomPercent(), 54.375);
    EXPECT_EQ(view->ZoomedWidth(), 348);
    EXPECT_EQ(view->ZoomedHeight(), 261);
    EXPECT_EQ(view->ImageLeft(), 0);
    EXPECT_EQ(view->ImageTop(), 11);
    EXPECT_EQ(view->MaxScrollPos(), QPoint(0, 0));
    EXPECT_FALSE(view->findChildren<QScrollBar*>()[0]->isVisible());
    EXPECT_FALSE(view->findChildren<QScrollBar*>()[1]->isVisible());
}

} // namespace
} // namespace vistrel::test

namespace vistrel::test {
namespace {

// One view, one bitmap, the flags set and one Update: the zoom that results.
struct FitCase {
    const char* name;
    int outerW, outerH, bitmapW, bitmapH;
    bool stretch, shrink;
    double zoom;
};

class AutoFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(AutoFit, ChoosesTheZoom) {
    const FitCase& c = GetParam();
    auto view = ShownView(c.outerW, c.outerH);
    view->SetAutoStretch(c.stretch);
    view->SetAutoShrink(c.shrink);
    ASSERT_TRUE(view->VXBitmap()->Prepare(c.bitmapW, c.bitmapH, vx24RGB, 0));
    view->Update();
    EXPECT_DOUBLE_EQ(view->ZoomPercent(), c.zoom);
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoFit,
                         ::testing::Values(
                             // Both flags: the fit zoom whatever the size.
                             FitCase{"shrinks", 350, 285, 640, 480, true, true, 54.375},
                             FitCase{"stretches", 202, 102, 50, 20, true, true, 400},
                             // One pixel narrower than the client area is still too wide for
                             // AutoShrink: the test area is the client less the frame once more.
                             FitCase{"one_pixel_narrower", 102, 102, 99, 50, false, true,
                                     100 / 0.99},
                             FitCase{"no_shrink_without_flag", 102, 102, 300, 50, true, false, 100},
                             FitCase{"no_stretch_without_flag", 202, 102, 50, 20, false, true, 100},
                             // A line of pixels is not fitted.
                             FitCase{"one_column", 102, 102, 1, 500, true, true, 100},
                             FitCase{"one_row", 102, 102, 500, 1, true, true, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ViewLayout, DegenerateSizesNeverDivideByZero) {
    // An empty view: the fit zoom is 0 and Update keeps 0.01.
    auto view = ShownView(2, 2);
    view->SetAutoStretch(true);
    view->SetAutoShrink(true);
    ASSERT_TRUE(view->VXBitmap()->Prepare(640, 480, vx24RGB, 0));
    view->Update();
    EXPECT_EQ(view->ClientWidth(), 0);
    EXPECT_EQ(view->ZoomPercent(), 100); // no test area: nothing applies
    // Empty content: fit zoom 0.
    view->VXBitmap()->FreeImage();
    view->Update();
    EXPECT_EQ(view->ComputeFitZoom(0), 0);
    EXPECT_EQ(view->VisiblePortion().destWidth, 0);
    Grab(*view);
}

// The outer margin keeps an empty band on every side; any int is a margin, and one larger than
// the view leaves no image area and draws no picture.
TEST(ViewLayout, OuterMarginsUpToTheLargestIntLeaveTheRestForThePicture) {
    struct Case {
        int margin;
        int area; // of the 100 x 60 client
    };
    const Case cases[] = {{0, 100}, {10, 80}, {50, 0}, {1000, 0}, {1500000000, 0}, {INT_MAX, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.margin);
        auto view = ShownView(102, 62);
        view->SetAutoStretch(true);
        view->SetAutoShrink(true);
        view->SetBackground(kVXWhite);
        ASSERT_TRUE(view->VXBitmap()->Prepare(40, 40, vx24RGB, 0)); // black
        view->SetOuterMargin(c.margin);
        view->Update();
        EXPECT_EQ(view->ImageAreaWidth(), c.area);
        EXPECT_EQ(view->ImageAreaHeight(), std::max(c.area - 40, 0));
        EXPECT_GE(view->ImageLeft(), std::min(c.margin, 50));
        EXPECT_GE(view->ImageTop(), std::min(c.margin, 30));
        EXPECT_LT(view->ClientToBitmapX(0), 0); // left of the picture
        const QImage g = Grab(*view);
        // The band is background; the centre shows the picture only when there is room.
        EXPECT_EQ(g.pixel(1, 1) | 0xFF000000, qRgb(255, 255, 255));
        EXPECT_EQ(g.pixel(51, 31) | 0xFF000000,
                  c.area - 40 > 0 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    }
}

TEST(ViewLayout, ExplicitZoomKeepsTheCentreAndHoldsUntilANewImage) {
    auto view = ShownView(102, 102);
    view->SetAutoStretch(true);
    view->SetAutoShrink(true);
    ASSERT_TRUE(view->VXBitmap()->Prepare(200, 200, vx24RGB, 0));
    view->Update();
    EXPECT_DOUBLE_EQ(view->ZoomPercent(), 50);
    view->SetZoomPercent(200);
    EXPECT_TRUE(view->ManualZoom);
    EXPECT_DOUBLE_EQ(view->ZoomPercent(), 200);
    // The bitmap centre (100, 100) stays at the centre of the 100 x 100 area.
    EXPECT_EQ(view->ScrollPosH(), 150);
    EXPECT_EQ(view->ScrollPosV(), 150);
    EXPECT_EQ(view->ClientToBitmapX(50), 100);
    // A new frame of the same size keeps 200 %.
    view->Update();
    EXPECT_DOUBLE_EQ(view->ZoomPercent(), 200);
    view->NotifyImageChanged(0);
    view->Update();
    EXPECT_DOUBLE_EQ(view->ZoomPercent(), 50);
}

TEST(ViewLayout, BadZoomValuesAreHeld) {
    auto view = ShownView(102, 102);
    ASSERT_TRUE(view->VXBitmap()->Prepare(10, 10, vx24RGB, 0));
    view->SetZoomPercent(0);
    EXPECT_DOUBLE_EQ(view->ZoomPercent(), 0.01);
    view->SetZoomPercent(-50);
    EXPECT_DOUBLE_EQ(view->ZoomPercent(), 0.01);
    view->SetZoomPercent(1e300);
    EXPECT_LE(view->ZoomPercent(), 1e11);
    EXPECT_GT(view->ZoomPercent(), 1000);
    EXPECT_GT(view->MaxScrollPos().x(), 0);
    view->SetScrollPos(view->MaxScrollPos().x(), view->MaxScrollPos().y());
    const QImage g = Grab(*view); // paints the last pixel, enlarged over the whole area
    EXPECT_FALSE(g.isNull());
}

TEST(ViewLayout, ScrollingClampsAndMovesTheOrigin) {
    auto view = ShownView(102, 102);
    ASSERT_TRUE(view->VXBitmap()->Prepare(300, 300, vx24RGB, 0));
    view->Update();
    const QPoint max = view->MaxScrollPos();
    EXPECT_GT(max.x(), 150);
    std::vector<int> changes;
    view->OnViewChange = [&](TVXView&, int change) { changes.push_back(change); };
    view->SetScrollPos(40, kKeepScrollPos);
    EXPECT_EQ(view->ScrollPosH(), 40);
    EXPECT_EQ(view->ScrollPosV(), 0);
    EXPECT_EQ(view->ClientToBitmapX(view->ImageLeft()), 40);
    EXPECT_EQ(view->BitmapToClientX(40), view->ImageLeft());
    view->SetScrollPos(-5, 1000000);
    EXPECT_EQ(view->ScrollPosH(), 0);
    EXPECT_EQ(view->ScrollPosV(), max.y());
    EXPECT_EQ(changes, (std::vector<int>{kViewChangeOrigin, kViewChangeOrigin}));
    // The scroll bar's page step moves by one image area.
    auto bars = view->findChildren<QScrollBar*>();
    QScrollBar* h = bars[0]->orientation() == Qt::Horizontal ? bars[0] : bars[1];
    ASSERT_TRUE(h->isVisible());
    h->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(view->ScrollPosH(), view->ImageAreaWidth());
    h->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(view->ScrollPosH(), max.x());
}

TEST(ViewLayout, GrowingTheViewRemovesTheBarsWithOneNestedUpdate) {
    auto view = ShownView(102, 102);
    ASSERT_TRUE(view->VXBitmap()->Prepare(150, 150, vx24RGB, 0));
    view->Update();
    auto bars = view->findChildren<QScrollBar*>();
    ASSERT_TRUE(bars[0]->isVisible() && bars[1]->isVisible());
    QCoreApplication::processEvents();
    // Every Update posts one after-update event.
    struct Counter : QObject {
        int updates = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            updates += e->type() == ViewEventType(VM_AFTER_UPDATE);
            return false;
        }
    } counter;
    view->installEventFilter(&counter);
    view->resize(160, 160);
    QCoreApplication::processEvents();
    EXPECT_FALSE(bars[0]->isVisible());
    EXPECT_FALSE(bars[1]->isVisible());
    EXPECT_EQ(view->ClientWidth(), 158);
    EXPECT_EQ(counter.updates, 2); // the resize's Update and the one nested in it
}

TEST(ViewLayout, LocksCountDownNotBelowZero) {
    auto view = ShownView(50, 50);
    int changes = 0;
    view->OnViewChange = [&](TVXView&, int) { ++changes; };
    view->SetAutoStretch(true);
    view->LockUpdates();
    view->Update();
    EXPECT_EQ(changes, 0);
    view->UnlockUpdates();
    EXPECT_EQ(changes, 1);
    view->UnlockUpdates();
    EXPECT_EQ(view->UpdateLockCount(), 0);
    EXPECT_EQ(changes, 2);
}

} // namespace
} // namespace vistrel::test
