/*
 * Drives a view's capture path from a test camera named in an environment variable. The fixture's
 * Start opens and starts the engine belonging to the view, and the frame notices then reach the
 * view's handlers while QTest's waits run the event loop. The tests cover a handler that throws,
 * one that destroys its engine, notices from an engine that was never opened, and a view destroyed
 * during capture.
 */
#include "view_test_support.h"

#include "capture/capture_events.h"
#include "capture/direct_show.h"

#include <cstdlib>
#include <stdexcept>

namespace vistrel::test {
namespace {

class ViewCapture : public ::testing::Test {
protected:
    // Has to be set before Start lists the devices. An existing value is replaced, and TearDown
    // removes the variable without restoring it.
    void SetUp() override { setenv("VISTREL_TEST_DEVICES", "Test Camera", 1); }
    void TearDown() override { unsetenv("VISTREL_TEST_DEVICES"); }

    // Opens and starts the test camera of the view's engine.
    static TVXDirectShow& Start(TVistrelView& view) {
        // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
        // The device and GrabFrames are set before the graph is opened.
        TVXDirectShow& engine = CaptureEngine(view.IO());
        EXPECT_EQ(engine.NotifyWindow(), &view);
        EXPECT_FALSE(engine.ListVideoDevices().empty());
        engine.SelectVideoDevice(0);
        engine.GrabFrames = true;
        engine.OpenGraph();
        engine.StartGraph();
        return engine;
    }
};

// The first call throws, so reaching three frames shows that notices go on after an exception.
// armedInside starts true and can only turn false from within the handler.
TEST_F(ViewCapture, FrameHandlerRunsDisarmedAndIsRearmedEvenWhenItThrows) {
    auto view = ShownView(200, 150);
    view->SetAutoStretch(true);
    view->SetAutoShrink(true);
    int frames = 0;
    bool armedInside = true;
    view->OnDShowNewFrame = [&](TVistrelView& v) {
        TVXDirectShow& engine = CaptureEngine(v.IO());
        armedInside = engine.FrameNotifyArmed;
        engine.CopyFrameTo(v.VXBitmap());
        v.Update();
        if (++frames == 1) throw std::runtime_error("first frame refused");
    };
    TVXDirectShow& engine = Start(*view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 3; }, 10000));
    EXPECT_FALSE(armedInside);
    EXPECT_TRUE(engine.FrameNotifyArmed);
    EXPECT_GT(view->VXBitmap()->Width(), 1);
    // Closed before the test ends, because frames and armedInside, which the handler captures, are
    // destroyed before the view.
    engine.CloseGraph();
}

TEST_F(ViewCapture, AHandlerThatLetsItsEngineGoIsNotFollowedIntoIt) {
    auto view = ShownView(100, 100);
    int frames = 0;
    view->OnDShowNewFrame = [&](TVistrelView& v) {
        ++frames;
        CaptureEngine(v.IO()).CloseGraph();
        // Destroys the engine whose notice is still being handled, so the view must not touch it
        // once the handler returns. The reference from Start dangles from here on, which is why
        // the test drops it.
        v.IO().CaptureEngine.reset();
    };
    Start(*view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 1; }, 10000));
    QTest::qWait(50);
    EXPECT_EQ(frames, 1);
    // The view makes a new engine on demand, and it starts armed.
    EXPECT_TRUE(CaptureEngine(view->IO()).FrameNotifyArmed);
}

TEST_F(ViewCapture, EventsOfAClosedEngineCallNoHandler) {
    auto view = ShownView(100, 100);
    TVXDirectShow& engine = CaptureEngine(view->IO());
    int calls = 0;
    view->OnDShowNewFrame = [&](TVistrelView&) { ++calls; };
    view->OnDShowEvent = [&](TVistrelView&) { ++calls; };
    // The engine exists but its graph was never opened, and the third event names no engine at
    // all. Qt owns and deletes posted events.
    QCoreApplication::postEvent(view.get(), new TVXCaptureEvent(VM_CAPTURE_FRAME, &engine));
    QCoreApplication::postEvent(view.get(), new TVXCaptureEvent(VM_CAPTURE_EVENT, &engine));
    QCoreApplication::postEvent(view.get(), new TVXCaptureEvent(VM_CAPTURE_FRAME, nullptr));
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(engine.FrameNotifyArmed);
}

TEST_F(ViewCapture, ViewGoesAwayWhileFramesArrive) {
    auto view = ShownView(100, 100);
    int frames = 0;
    view->OnDShowNewFrame = [&](TVistrelView&) { ++frames; };
    Start(*view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 1; }, 10000));
    // Destroys the view with the graph still running. The wait after it gives late notices time to
    // arrive, and the test passes if nothing crashes.
    view.reset();
    QTest::qWait(100);
}

} // namespace
} // namespace vistrel::test
