#include "view_test_support.h"

#include <QScrollBar>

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
