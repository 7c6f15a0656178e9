/*
 * Checks how a view turns mouse drags and SelectRect calls into a selection held in bitmap pixels.
 * Each test prepares a bitmap, drags or calls with client or bitmap coordinates, then reads back
 * SelectedRect, whose right and bottom lie one past the last selected pixel. Zoom, scroll position
 * and centring all enter the conversion, so the expected numbers depend on them.
 */
#include "view_test_support.h"

namespace vistrel::test {
namespace {

// Drags with the left button between two client points of a 1-pixel-bordered view.
void Drag(TVistrelView& view, QPoint from, QPoint to) {
    // Mouse events take widget coordinates, so client (0, 0) is widget (1, 1).
    const QPoint border(1, 1);
    QTest::mousePress(&view, Qt::LeftButton, {}, from + border);
    QTest::mouseMove(&view, (from + to) / 2 + border);
    QTest::mouseMove(&view, to + border);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, to + border);
}

bool SameRect(TVXRect a, TVXRect b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(ViewSelection, MouseDragSelectsBitmapPixelsThatFollowZoomAndScroll) {
    auto view = ShownView(102, 102);
    ASSERT_TRUE(view->VXBitmap()->Prepare(400, 300, vx24RGB, 0));
    view->MouseInteractGeneral = miSelect;
    view->Update();
    int changes = 0;
    view->OnSelectionChange = [&](TVistrelView&) { ++changes; };

    Drag(*view, QPoint(30, 40), QPoint(10, 20));
    ASSERT_TRUE(view->HasSelection());
    // The corners are sorted and both end pixels count: 10 to 30 across gives right = 31.
    EXPECT_TRUE(SameRect(view->SelectedRect(), TVXRect{10, 20, 31, 41}));
    EXPECT_EQ(changes, 1);
    // The processing component sees the same rectangle in the mask.
    const TVXViewSelection s = view->Selection();
    ASSERT_NE(s.mask, nullptr);
    EXPECT_EQ(s.mask->Width(), 400);
    EXPECT_EQ(s.mask->RowPointer(20)[10], 255);
    EXPECT_EQ(s.mask->RowPointer(19)[10], 0);
    // Row 40 is the last one selected, column 31 the first one outside.
    EXPECT_EQ(s.mask->RowPointer(40)[31], 0);
    // Unlike SelectedRect().right, maskRight is the last selected column itself.
    EXPECT_EQ(s.maskRight, 30);

    view->SetZoomPercent(200);
    view->SetScrollPos(100, 60);
    Drag(*view, QPoint(0, 0), QPoint(9, 9));
    // Client 0 maps to (0 + 100) / 2 = 50, and client 9 to 109 / 2 = 54, so right is 55;
    // vertically 60 / 2 = 30 and 69 / 2 = 34.
    EXPECT_TRUE(SameRect(view->SelectedRect(), TVXRect{50, 30, 55, 35}));
    EXPECT_EQ(view->SelectionBase, vxsbClientArea);
}

TEST(ViewSelection, DragOutsideTheViewIsCutToTheBitmap) {
    auto view = ShownView(102, 102);
    ASSERT_TRUE(view->VXBitmap()->Prepare(60, 50, vx24RGB, 0));
    view->MouseInteractGeneral = miSelect;
    // Uncentred at 100 %, client and bitmap coordinates coincide.
    view->SetCenter(false);
    Drag(*view, QPoint(20, 10), QPoint(500, -300));
    EXPECT_TRUE(SameRect(view->SelectedRect(), TVXRect{20, 0, 60, 11}));
    // Entirely beside the bitmap: nothing is selected.
    Drag(*view, QPoint(70, 70), QPoint(90, 90));
    EXPECT_FALSE(view->HasSelection());
}

TEST(ViewSelection, ProgramCallsReadTheirCornersPerSelectionBase) {
    auto view = ShownView(102, 102);
    ASSERT_TRUE(view->VXBitmap()->Prepare(100, 100, vx24RGB, 0));
    view->SetZoomPercent(50);
    // The zoomed width is 50 in a client of 100, leaving 25 on each side.
    ASSERT_EQ(view->ImageLeft(), 25);
    view->SelectRect(25, 25, 34, 34); // client: bitmap 0 .. 18
    EXPECT_TRUE(SameRect(view->SelectedRect(), TVXRect{0, 0, 19, 19}));
    view->SelectionBase = vxsbBitmap;
    view->SelectRect(5, 6, 7, 8);
    EXPECT_TRUE(SameRect(view->SelectedRect(), TVXRect{5, 6, 8, 9}));
    // Without miSelect the mouse selects nothing.
    Drag(*view, QPoint(30, 30), QPoint(60, 60));
    EXPECT_TRUE(SameRect(view->SelectedRect(), TVXRect{5, 6, 8, 9}));
    // A bitmap of another size keeps the selection, cut to it.
    ASSERT_TRUE(view->VXBitmap()->Prepare(7, 7, vx24RGB, 0));
    view->Update();
    // Right and bottom shrink from 8 and 9 to 7; left and top stay.
    EXPECT_TRUE(SameRect(view->SelectedRect(), TVXRect{5, 6, 7, 7}));
    EXPECT_EQ(view->SelectionMask().Width(), 7);
    view->Deselect();
    EXPECT_FALSE(view->HasSelection());
}

} // namespace
} // namespace vistrel::test
