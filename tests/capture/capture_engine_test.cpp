// The capture engine with the test devices: listing, binding, formats and the format choice,
// open, start, frames arriving upright in blue, green, red order, stop, close, reopen, the
// bounded frame hand-off, device loss and the I/O component's engine.
#include "capture_test_support.h"

#include "bitmaps/bitmap.h"
#include "capture/graph.h"
#include "io/vistrel_io.h"
#include "settings/errors.h"

#include <gtest/gtest.h>

#include <QThread>

namespace vistrel {
namespace {

using namespace capture_test;

class CaptureEngine : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        UseTestDevices("Test Camera;Test Camera;Studio");
    }
    // Binds `instance` of "Test Camera" at 320 x 240 in `format`, opens with the grabber
    // and the receiver, and starts.
    void OpenRunning(int instance = 0, const char* format = "RGB32") {
        engine.SelectVideoDevice(0, instance, 320, 240, format);
        engine.GrabFrames = true;
        engine.AttachNotifyWindow(&receiver, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
        engine.OpenGraph();
        ASSERT_EQ(engine.StartGraph(), srStarted);
    }
    // Waits for a frame event and copies the frame.
    void CopyOneFrame(TVXBitmap& target) {
        receiver.OnFrame = [&](TVXDirectShow& e) { e.CopyFrameTo(&target, false); };
        const int before = receiver.Frames;
        ASSERT_TRUE(WaitFor([&] { return receiver.Frames > before; }));
        receiver.OnFrame = nullptr;
    }
    TReceiver receiver;
    TVXDirectShow engine;
};

TEST_F(CaptureEngine, ListsTheTestDevicesInOrderAndFillsTheListOnce) {
    const std::vector<std::string> expected = {"Test Camera", "Test Camera", "Studio"};
    const std::vector<std::string> first = engine.ListVideoDevices();
    ASSERT_GE(first.size(), 3u); // real cameras, if any, follow
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 3), expected);
    UseTestDevices("Other");
    EXPECT_EQ(engine.ListVideoDevices(), first);
}

TEST_F(CaptureEngine, FormatsComeFromTheDeviceCapsAfterOpening) {
    engine.SelectVideoDevice(2);
    EXPECT_EQ(engine.FormatCount(), 0);
    engine.OpenGraph();
    ASSERT_EQ(engine.FormatCount(), 21); // 5 formats x 4 sizes, and one of any size
    const TVXVideoFormat& yuy2 = engine.FormatEntry(0);
    EXPECT_EQ(yuy2.SubtypeName, "YUY2");
    EXPECT_EQ(yuy2.SmallestWidth, 320);
    EXPECT_EQ(yuy2.LargestHeight, 240);
    EXPECT_EQ(yuy2.DefaultWidth, 320);
    EXPECT_EQ(yuy2.BitsPerSecond, 320u * 240 * 16 * 30);
    EXPECT_EQ(engine.FormatEntry(4).SubtypeName, "RGB32"); // BGRx
    EXPECT_EQ(engine.FormatEntry(8).SubtypeName, "RGB24"); // BGR
    EXPECT_EQ(engine.FormatEntry(12).SubtypeName, "NV12");
    const TVXVideoFormat& any = engine.FormatEntry(20);
    EXPECT_EQ(any.SubtypeName, "UYVY");
    EXPECT_EQ(std::tuple(any.SmallestWidth, any.LargestWidth, any.WidthStep),
              std::tuple(160, 1920, 8));
    EXPECT_EQ(std::tuple(any.SmallestHeight, any.LargestHeight, any.HeightStep),
              std::tuple(120, 1080, 8));
    EXPECT_EQ(std::tuple(any.DefaultWidth, any.DefaultHeight, any.BitsPerSecond),
              std::tuple(0, 0, 0u));
    try {
        engine.FormatEntry(21);
        FAIL();
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds (21)");
    }
    EXPECT_THROW(engine.FormatEntry(-1), EVXException);
    engine.CloseGraph();
    EXPECT_EQ(engine.FormatCount(), 21); // kept after closing
}

struct TChoice {
    int width, height;
    const char* name;
    uint32_t bitRate;
    int activeWidth, activeHeight;
    const char* activeName;
};

TEST_F(CaptureEngine, FormatChoiceFollowsCandidatesAndBitRate) {
    const TChoice cases[] = {
        {640, 480, "RGB32", 0, 640, 480, "RGB32"},
        {640, 480, "yuy2", 0, 640, 480, "YUY2"},
        {640, 480, "", 0, 640, 480, "YUY2"},                    // the device's own subtype
        {640, 480, "", 640u * 480 * 12 * 30, 640, 480, "I420"}, // NV12 and I420 share it: the last
        {800, 600, "", 0, 800, 600, "UYVY"},                    // only the format of any size
        // No choice: the device keeps its own format, its first capability.
        {4000, 4000, "", 0, 320, 240, "YUY2"},   // outside every capability
        {644, 480, "UYVY", 0, 320, 240, "YUY2"}, // off the size steps
        {640, 480, "MJPG", 0, 320, 240, "YUY2"}, // no such format
        {0, 480, "RGB32", 0, 320, 240, "YUY2"},  // no size given
    };
    for (const TChoice& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.name);
        TVXDirectShow fresh;
        fresh.SelectVideoDevice(2, 0, c.width, c.height, c.name, c.bitRate);
        fresh.OpenGraph();
        int w = -1, h = -1;
        std::string name = "?";
        fresh.QueryActiveFormat(w, h, name);
        EXPECT_EQ(w, c.activeWidth);
        EXPECT_EQ(h, c.activeHeight);
        EXPECT_EQ(name, c.activeName);
    }
}

// Binding the same device again starts from the format chosen for it before: a size alone
// keeps that format's subtype, no size keeps the whole format; another device has its own.
TEST_F(CaptureEngine, ASizeAloneKeepsTheSubtypeTheDeviceRunsWith) {
    struct TStep {
        int device, width, height;
        const char* name;
        int activeWidth, activeHeight;
        const char* activeName;
    };
    const TStep steps[] = {
        {2, 320, 240, "RGB24", 320, 240, "RGB24"},
        {2, 640, 480, "", 640, 480, "RGB24"}, // not the highest bit rate (RGB32)
        {2, 0, 0, "", 640, 480, "RGB24"},
        {2, 800, 600, "", 800, 600, "UYVY"}, // no RGB24 at this size
        {2, 640, 480, "", 640, 480, "UYVY"},
        {0, 640, 480, "", 640, 480, "YUY2"}, // another device: its own first format
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(std::to_string(step.device) + ": " + std::to_string(step.width) + "x" +
                     std::to_string(step.height) + " " + step.name);
        engine.SelectVideoDevice(step.device, 0, step.width, step.height, step.name);
        engine.OpenGraph();
        int w = -1, h = -1;
        std::string name = "?";
        engine.QueryActiveFormat(w, h, name);
        EXPECT_EQ(std::tuple(w, h, name),
                  std::tuple(step.activeWidth, step.activeHeight, std::string(step.activeName)));
        engine.CloseGraph();
    }
}

// The ranking among the candidates of one size: a requested bit rate must match; otherwise
// the preferred subtype wins if it has a candidate, else the first with the highest rate.
TEST(CaptureFormatChoice, PreferredSubtypeThenHighestBitRate) {
    EnsureGStreamer();
    TGstCapsPtr caps(
        gst_caps_from_string("video/x-raw,format=YUY2,width=640,height=480,framerate=30/1;"
                             "video/x-raw,format=BGRx,width=640,height=480,framerate=30/1;"
                             "video/x-raw,format=BGRx,width=640,height=480,framerate=30/1;"
                             "image/jpeg,width=640,height=480,framerate=30/1"));
    const std::vector<TVXCapability> list = CapabilitiesOf(caps.get());
    ASSERT_EQ(list.size(), 4u);
    const auto guid = [](const char* name) {
        TVXGuid g;
        EXPECT_TRUE(NameToSubtype(name, g));
        return g;
    };
    const TVXGuid yuy2 = guid("YUY2"), mjpg = guid("MJPG"), nv12 = guid("NV12");
    struct TCase {
        const TVXGuid* requested;
        const TVXGuid* preferred;
        uint32_t bitRate;
        int winner;
    };
    const TCase cases[] = {
        {nullptr, nullptr, 0, 1},                   // the first of the highest
        {nullptr, &mjpg, 0, 3},                     // preferred, though its rate is 0
        {nullptr, &nv12, 0, 1},                     // preferred has no candidate
        {nullptr, &yuy2, 640u * 480 * 32 * 30, 2},  // the rate decides: the last match
        {&yuy2, nullptr, 0, 0},                     // named
        {&mjpg, nullptr, 640u * 480 * 16 * 30, -1}, // named, no such rate
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.winner);
        EXPECT_EQ(ChooseCapability(list, 640, 480, c.requested, c.preferred, c.bitRate), c.winner);
    }
    EXPECT_EQ(ChooseCapability(list, 320, 240, nullptr, nullptr, 0), -1); // no such size
}

TEST_F(CaptureEngine, UnknownFormatNameRaisesAndKeepsTheDeviceBound) {
    try {
        engine.SelectVideoDevice(0, 0, 640, 480, "NOTAFORMAT");
        FAIL();
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Unknown video format: \"NOTAFORMAT\"");
    }
    EXPECT_TRUE(engine.HasVideoDevice());
    engine.SelectVideoDevice(0, 0, 640, 480, "ABCD"); // four letters: a FOURCC, no match
    EXPECT_TRUE(engine.HasVideoDevice());
}

TEST_F(CaptureEngine, BindingByNameAndInstance) {
    engine.SelectVideoDevice(0, 2); // two matches only
    EXPECT_FALSE(engine.HasVideoDevice());
    engine.SelectVideoDevice(99); // beyond the list: nothing changes
    EXPECT_FALSE(engine.HasVideoDevice());
    engine.SelectVideoDevice(1, 1);
    EXPECT_TRUE(engine.HasVideoDevice());
    engine.SelectVideoDevice(-1);
    EXPECT_FALSE(engine.HasVideoDevice());
    // With no device the graph builds and stays silent.
    engine.GrabFrames = true;
    engine.AttachNotifyWindow(&receiver, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    engine.OpenGraph();
    EXPECT_TRUE(engine.IsConnected());
    engine.StartGraph();
    EXPECT_FALSE(WaitFor([&] { return receiver.Frames > 0; }, 300));
}

TEST_F(CaptureEngine, FramesArriveUprightInBlueGreenRedOrder) {
    OpenRunning(0, "RGB32");
    EXPECT_EQ(engine.GraphState(), grRunning);
    TVXBitmap frame(8, 8, vx8g, 0);
    CopyOneFrame(frame);
    ASSERT_EQ(frame.PixelLayout(), vx24RGB);
    ASSERT_EQ(frame.Width(), 320);
    ASSERT_EQ(frame.Height(), 240);
    // The colour bars: white, yellow, ..., blue along the top; the bottom rows differ.
    const auto pixel = [&](int x, int y) { return frame.PixelPointer(y, x); };
    const uint8_t* grey = pixel(10, 5);
    EXPECT_GT(grey[0], 180);
    EXPECT_GT(grey[1], 180);
    EXPECT_GT(grey[2], 180);
    const uint8_t* yellow = pixel(68, 5);
    EXPECT_LT(yellow[0], 40); // blue first
    EXPECT_GT(yellow[1], 150);
    EXPECT_GT(yellow[2], 150);
    const uint8_t* blue = pixel(310, 5);
    EXPECT_GT(blue[0], 150);
    EXPECT_LT(blue[1], 40);
    EXPECT_LT(blue[2], 40);
    const uint8_t* bottom = pixel(10, 235);
    EXPECT_GT(std::abs(bottom[0] - grey[0]) + std::abs(bottom[2] - grey[2]), 60);
    int w = 0, h = 0;
    std::string name;
    EXPECT_TRUE(engine.QueryActiveFormat(w, h, name));
    EXPECT_EQ(std::tuple(w, h, name), std::tuple(320, 240, std::string("RGB32")));
    EXPECT_EQ(engine.MeasureFrameTime(), 333333); // 30 frames per second, declared
}

TEST_F(CaptureEngine, SecondInstanceAndConvertedFormatsKeepTheirColours) {
    OpenRunning(1, "YUY2"); // the second "Test Camera" shows plain red
    TVXBitmap frame;
    CopyOneFrame(frame);
    ASSERT_EQ(frame.Width(), 320);
    for (auto [x, y] : {std::pair{0, 0}, {319, 239}, {160, 120}}) {
        const uint8_t* p = frame.PixelPointer(y, x);
        EXPECT_LT(p[0], 30);
        EXPECT_LT(p[1], 30);
        EXPECT_GT(p[2], 220);
    }
}

TEST_F(CaptureEngine, StopCloseAndReopen) {
    OpenRunning();
    ASSERT_TRUE(WaitFor([&] { return receiver.Frames > 0; }));
    engine.PauseGraph();
    EXPECT_EQ(engine.GraphState(), grPaused);
    engine.StopGraph();
    EXPECT_EQ(engine.GraphState(), grStopped);
    engine.CloseGraph();
    EXPECT_FALSE(engine.IsConnected());
    EXPECT_EQ(engine.GraphState(), grStopped);
    engine.CloseGraph(); // harmless twice
    EXPECT_TRUE(engine.HasVideoDevice());
    EXPECT_EQ(engine.ListVideoDevices().size() >= 3, true);
    TVXBitmap frame;
    engine.CopyFrameTo(&frame, false); // closed: nothing
    EXPECT_TRUE(frame.IsEmpty());
    engine.OpenGraph();
    const int before = receiver.Frames;
    ASSERT_EQ(engine.StartGraph(), srStarted);
    EXPECT_TRUE(WaitFor([&] { return receiver.Frames > before; }));
}

TEST_F(CaptureEngine, CopyFrameToChecksItsTargetAndKeepsPixelsWithoutASample) {
    engine.SelectVideoDevice(0, 0, 320, 240, "RGB32");
    engine.GrabFrames = true;
    engine.OpenGraph();
    try {
        engine.CopyFrameTo(nullptr, false);
        FAIL();
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Invalid Destination");
    }
    TVXBitmap target(4, 4, vx8g, 77);
    engine.CopyFrameTo(&target, false); // no sample yet
    EXPECT_EQ(target.PixelLayout(), vx8g);
    EXPECT_EQ(target.PixelPointer(3, 3)[0], 77);
    // Without a notify receiver no events come, but polling copies the newest sample.
    engine.StartGraph();
    EXPECT_TRUE(WaitFor([&] {
        engine.CopyFrameTo(&target, false);
        return target.Width() == 320;
    }));
    EXPECT_EQ(receiver.Frames, 0);
}

// Hands the grabber a BGRx sample of `width` x `height` holding `bytes`.
void InjectSample(TVXDirectShow& engine, int width, int height, std::vector<uint8_t> bytes) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width",
                                        G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    std::lock_guard lock(engine.Graph()->SampleMutex);
    engine.Graph()->Latest.reset(gst_sample_new(buffer, caps, nullptr, nullptr));
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
}

TEST_F(CaptureEngine, CopyFrameToKeepsRowsAndByteOrderAndRefusesShortSamples) {
    engine.GrabFrames = true;
    engine.OpenGraph();
    // 3 x 2 BGRx: every pixel's bytes say (row, column, channel); the fourth byte is dropped.
    std::vector<uint8_t> bytes;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c) bytes.push_back(static_cast<uint8_t>(y * 100 + x * 10 + c));
    InjectSample(engine, 3, 2, bytes);
    TVXBitmap target(3, 2, vx24RGB, 0);
    for (bool topDown : {false, true}) { // upright whatever the target's row order
        target.SetRowsTopDown(topDown);
        engine.CopyFrameTo(&target, false);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                for (int c = 0; c < 3; ++c)
                    EXPECT_EQ(target.PixelPointer(y, x)[c], y * 100 + x * 10 + c);
    }
    bytes.resize(bytes.size() - 1); // one byte short of the last row
    InjectSample(engine, 3, 2, bytes);
    try {
        engine.CopyFrameTo(&target, false);
        FAIL();
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Invalid Source");
    }
}

TEST_F(CaptureEngine, GrabberlessGraphRunsButCopiesNothing) {
    engine.SelectVideoDevice(0, 0, 320, 240, "RGB32");
    engine.AttachNotifyWindow(&receiver, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    engine.OpenGraph(); // GrabFrames false
    ASSERT_EQ(engine.StartGraph(), srStarted);
    EXPECT_EQ(engine.GraphState(), grRunning);
    TVXBitmap target;
    QThread::msleep(200);
    engine.CopyFrameTo(&target, false);
    EXPECT_TRUE(target.IsEmpty());
    EXPECT_EQ(receiver.Frames, 0);
}

TEST_F(CaptureEngine, FrameEventsAreBoundedAndFollowTheArmedFlag) {
    OpenRunning();
    ASSERT_TRUE(WaitFor([&] { return receiver.Frames > 0; }));
    // The GUI thread is busy for 20 frame times: one event waits, not twenty.
    QThread::msleep(700);
    int seen = receiver.Frames;
    QCoreApplication::processEvents();
    EXPECT_LE(receiver.Frames - seen, 1);
    // Disarmed: no events at all.
    engine.FrameNotifyArmed = false;
    QCoreApplication::processEvents();
    seen = receiver.Frames;
    QThread::msleep(200);
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.Frames, seen);
    engine.FrameNotifyArmed = true;
    EXPECT_TRUE(WaitFor([&] { return receiver.Frames > seen; }));
    // Detached: nothing is posted to the old receiver any more.
    engine.AttachNotifyWindow(nullptr, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    QCoreApplication::processEvents();
    seen = receiver.Frames;
    QThread::msleep(200);
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.Frames, seen);
}

TEST_F(CaptureEngine, ADeviceLostWhileRunningClosesTheEngineForReuse) {
    OpenRunning();
    ASSERT_TRUE(WaitFor([&] { return receiver.Frames > 0; }));
    int code = 0;
    receiver.OnGraphEvent = [&](TVXDirectShow& e) { ASSERT_TRUE(e.TakeGraphEvent(code)); };
    // The camera goes away: its element reports a read error on the bus.
    GstElement* source = engine.Graph()->Source;
    GST_ELEMENT_ERROR(source, RESOURCE, READ, ("Device gone"), ("unplugged"));
    ASSERT_TRUE(WaitFor([&] { return code != 0; }));
    EXPECT_EQ(code, vxdsEventDeviceLost);
    EXPECT_FALSE(engine.IsConnected());
    EXPECT_FALSE(engine.TakeGraphEvent(code));
    // Reusable: open and run again.
    engine.OpenGraph();
    const int before = receiver.Frames;
    ASSERT_EQ(engine.StartGraph(), srStarted);
    EXPECT_TRUE(WaitFor([&] { return receiver.Frames > before; }));
    // Another streaming error aborts the same way.
    code = 0;
    GstElement* converter = engine.Graph()->Converter;
    GST_ELEMENT_ERROR(converter, STREAM, FAILED, ("broken"), (nullptr));
    ASSERT_TRUE(WaitFor([&] { return code != 0; }));
    EXPECT_EQ(code, vxdsEventErrorAbort);
    EXPECT_FALSE(engine.IsConnected());
}

TEST_F(CaptureEngine, DestroyingARunningEngineLeavesNoEventBehind) {
    {
        TVXDirectShow running;
        running.SelectVideoDevice(0, 0, 320, 240, "RGB32");
        running.GrabFrames = true;
        running.AttachNotifyWindow(&receiver, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
        running.OpenGraph();
        running.StartGraph();
        QThread::msleep(200); // an event is waiting
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.Frames, 0);
}

// The streaming thread never names the receiver: its events wait at the engine, so a
// receiver destroyed on the GUI thread without detaching is never posted to, however the
// two threads meet.
TEST_F(CaptureEngine, AReceiverDestroyedWithoutDetachingIsNotPostedTo) {
    auto* gone = new TReceiver;
    engine.SelectVideoDevice(0, 0, 320, 240, "RGB32");
    engine.GrabFrames = true;
    engine.AttachNotifyWindow(gone, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    engine.OpenGraph();
    ASSERT_EQ(engine.StartGraph(), srStarted);
    ASSERT_TRUE(WaitFor([&] { return gone->Frames > 0; }));
    const int seen = gone->Frames;
    QThread::msleep(200); // a frame event waits, not at the receiver
    QCoreApplication::sendPostedEvents(gone, 0);
    EXPECT_EQ(gone->Frames, seen);
    delete gone;
    EXPECT_EQ(engine.NotifyWindow(), nullptr);
    QThread::msleep(200);
    QCoreApplication::processEvents();
    // The engine goes on with the next receiver.
    engine.AttachNotifyWindow(&receiver, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    EXPECT_TRUE(WaitFor([&] { return receiver.Frames > 0; }));
}

// An event waiting when the engine is attached elsewhere or destroyed never reaches the old
// receiver, whose handler would otherwise write into the engine.
TEST_F(CaptureEngine, WaitingEventsFollowTheAttachedReceiverAndGoWithTheEngine) {
    TReceiver first, second;
    auto running = std::make_unique<TVXDirectShow>();
    running->SelectVideoDevice(0, 0, 320, 240, "RGB32");
    running->GrabFrames = true;
    running->AttachNotifyWindow(&first, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    running->OpenGraph();
    ASSERT_EQ(running->StartGraph(), srStarted);
    ASSERT_TRUE(WaitFor([&] { return first.Frames > 0; }));
    QThread::msleep(200); // a frame event waits
    const int firstSeen = first.Frames;
    running->AttachNotifyWindow(&second, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    ASSERT_TRUE(WaitFor([&] { return second.Frames > 0; }));
    EXPECT_EQ(first.Frames, firstSeen);
    QThread::msleep(200); // another waits
    running->AttachNotifyWindow(&first, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    const int secondSeen = second.Frames;
    running.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(first.Frames, firstSeen);
    EXPECT_EQ(second.Frames, secondSeen);
}

// A view stand-in: only the receiver matters to the engine accessor.
class TTestView : public TVXIOView {
public:
    QObject receiver;
    TVXBitmap bitmap;
    TVXBitmap* IOViewBitmap() override { return &bitmap; }
    bool IOViewIsMultiImage() const override { return false; }
    bool IOViewHasParent() const override { return true; }
    QObject* IOViewReceiver() override { return &receiver; }
    bool IOViewWantsAsyncLoad() const override { return false; }
    void IOViewWork(TVistrelIO&, int) override {}
    void IOViewImageLoaded(TVistrelIO&) override {}
    void IOViewSetModified(bool) override {}
    TVXColor IOViewBackground() const override { return 0; }
    void SetIOViewBackground(TVXColor) override {}
};

TEST_F(CaptureEngine, TheIOComponentsEngineIsCreatedOnceAndAttachedToItsView) {
    TVistrelIO io;
    TVXDirectShow& first = vistrel::CaptureEngine(io);
    EXPECT_EQ(first.NotifyWindow(), nullptr);
    TTestView view;
    io.SetAttachedVistrel(&view);
    TVXDirectShow& second = vistrel::CaptureEngine(io);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.NotifyWindow(), &view.receiver);
    EXPECT_EQ(second.FrameMessage(), VM_CAPTURE_FRAME);
    EXPECT_EQ(second.EventMessage(), VM_CAPTURE_EVENT);
    QObject other;
    second.AttachNotifyWindow(&other, 1, 2); // an attached engine keeps its receiver
    EXPECT_EQ(vistrel::CaptureEngine(io).NotifyWindow(), &other);
    io.SetAttachedVistrel(nullptr);
}

TEST(CaptureFrameTime, SmallestStepBetweenTheFirstSamples) {
    const double steady[] = {0.0, 0.04, 0.08, 0.12};
    EXPECT_EQ(FrameTimeFromSampleTimes(steady, 4), 400000);
    const double repeated[] = {1.0, 1.0, 1.00005, 1.1, 1.15, 1.3};
    EXPECT_EQ(FrameTimeFromSampleTimes(repeated, 6), 500000); // tiny steps ignored
    const double one[] = {2.0};
    EXPECT_EQ(FrameTimeFromSampleTimes(one, 1), 0);
    const double same[] = {2.0, 2.0, 2.0};
    EXPECT_EQ(FrameTimeFromSampleTimes(same, 3), 0);
    const double nine[] = {0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 3.6};
    EXPECT_EQ(FrameTimeFromSampleTimes(nine, 20), 5000000); // only the first 8 count
}

} // namespace
} // namespace vistrel
