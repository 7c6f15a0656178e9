/*
 * Checks that a view's IO and processing components work on the view's own bitmap and report
 * through its handlers. Hand-posted events stand in for a read thread: they go to the view with
 * the IO component as sender and are delivered by processEvents. A merge then changes the bitmap
 * directly and must trigger a new layout.
 */
#include "view_test_support.h"

namespace vistrel::test {
namespace {

TEST(ViewComponents, IOAndProcAreCreatedAttachedAndReportThroughTheView) {
    auto view = ShownView(60, 60);
    std::vector<int> progress;
    view->OnProgress = [&](void*, int percent) { progress.push_back(percent); };
    TVistrelIO& io = view->IO();
    EXPECT_EQ(&view->IO(), &io);
    EXPECT_EQ(io.AttachedVistrel(), static_cast<TVXIOView*>(view.get()));
    EXPECT_EQ(io.TargetBitmap(), view->VXBitmap());
    TVistrelProc& proc = view->Proc();
    EXPECT_EQ(proc.CurrentBitmap(), view->VXBitmap());

    // Events a read thread posts come back to the component on the GUI thread.
    int changes = 0, loaded = 0;
    view->OnImageChangeEx = [&](TVistrelView&, int kind) { changes += kind == 0; };
    view->OnImageLoaded = [&](TVistrelView&) { ++loaded; };
    // Set to true so that the check below can show that the load events clear it.
    view->ManualZoom = true;
    QCoreApplication::postEvent(view.get(), new TVXIOEvent(VM_IO_PROGRESS, &io, 40, 0));
    QCoreApplication::postEvent(view.get(), new TVXIOEvent(VM_IO_WORK, &io, vxftAfterLoad, 0));
    QCoreApplication::postEvent(view.get(), new TVXIOEvent(VM_IMAGE_LOADED, &io, 1000, 0));
    QCoreApplication::processEvents();
    EXPECT_EQ(progress, std::vector<int>{40});
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(view->ManualZoom);

    // A processing operation changes the bitmap and the view lays it out again.
    ASSERT_TRUE(view->VXBitmap()->Prepare(10, 10, vx24RGB, 0));
    view->SetAutoStretch(true);
    int layouts = 0;
    view->OnViewChange = [&](TVXView&, int) { ++layouts; };
    // A mask of 255 everywhere lets white replace the black bitmap completely. Byte 5 of row 5,
    // the last byte of its second pixel, therefore goes from 0 to 255.
    TVXBitmap white(10, 10, vx24RGB, static_cast<double>(kVXWhite)), mask(10, 10, vx8g, 255);
    proc.MergeThroughMask(&white, &mask);
    EXPECT_EQ(view->VXBitmap()->RowPointer(5)[5], 255);
    EXPECT_GE(layouts, 1);
    EXPECT_EQ(view->BusyState(), 0);
}

} // namespace
} // namespace vistrel::test
