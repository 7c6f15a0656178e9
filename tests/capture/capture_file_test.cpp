// File input and the demo devices: playback to its end event, seeking, declared frame time,
// looping, and the files that must fail with the build's messages.
#include "capture_test_support.h"

#include "bitmaps/bitmap.h"
#include "capture/graph.h"
#include "settings/errors.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QThread>

#include <fstream>

namespace vistrel {
namespace {

using namespace capture_test;

// A folder of this process's test files, removed at exit (kept alive until then).
std::filesystem::path TempDir() {
    static const std::filesystem::path* dir = [] {
        auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                            ("mattecast-capture-" + std::to_string(getpid())));
        std::filesystem::create_directories(*d);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*dir, ec);
        });
        return d;
    }();
    return *dir;
}

// Runs a pipeline description that ends in "filesink location=" into `file`; "" on failure.
std::string MakeClip(const std::string& description, const std::string& file) {
    TVXDirectShow engine; // starts GStreamer
    GstElement* pipeline = gst_parse_launch((description + file).c_str(), nullptr);
    if (!pipeline) return std::string();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* done = gst_bus_timed_pop_filtered(
        bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
    if (done) gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok ? file : std::string();
}

// A short clip of 15 frames, 64 x 48 at 30 frames per second (half a second), made once.
std::string ShortClip() {
    static const std::string path =
        MakeClip("videotestsrc num-buffers=15 ! video/x-raw,width=64,height=48,framerate=30/1 ! "
                 "jpegenc ! avimux ! filesink location=",
                 (TempDir() / "short.avi").string());
    return path;
}

// 20 frames 40 ms apart in a file that declares no frame rate.
std::string UndeclaredRateClip() {
    static const std::string path = MakeClip(
        "videotestsrc num-buffers=20 ! video/x-raw,width=64,height=48,framerate=25/1 ! jpegenc ! "
        "capssetter caps=\"image/jpeg,framerate=(fraction)0/1\" ! matroskamux ! filesink "
        "location=",
        (TempDir() / "undeclared.mkv").string());
    return path;
}

// 10 000 frames of 16 x 16 at 10 000 frames per second: more than any handler keeps up with.
std::string FloodClip() {
    static const std::string path =
        MakeClip("videotestsrc num-buffers=10000 ! video/x-raw,width=16,height=16,"
                 "framerate=10000/1 ! jpegenc ! avimux ! filesink location=",
                 (TempDir() / "flood.avi").string());
    return path;
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string file = (TempDir() / name).string();
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

// A valid WAV file of a tenth of a second of silence: sound, no video.
std::string AudioOnlyFile() {
    std::string wav = "RIFF....WAVEfmt ";
    const auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) wav += char(v >> (8 * i));
    };
    const auto put16 = [&](uint16_t v) {
        wav += char(v & 0xff);
        wav += char(v >> 8);
    };
    put32(16), put16(1), put16(1), put32(8000), put32(16000), put16(2), put16(16);
    wav += "data";
    put32(1600);
    wav += std::string(1600, '\0');
    const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
    for (int i = 0; i < 4; ++i) wav[4 + i] = char(riff >> (8 * i));
    return WriteFile("sound.wav", wav);
}

// Opens `file` with the grabber, notifying `receiver`.
void OpenWithGrabber(TVXDirectShow& engine, TReceiver& receiver, const std::string& file) {
    engine.InputFileName = file;
    engine.GrabFrames = true;
    engine.AttachNotifyWindow(&receiver, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    engine.OpenGraph();
}

std::string OpenFailure(const std::string& file) {
    TVXDirectShow engine;
    engine.InputFileName = file;
    engine.GrabFrames = true;
    try {
        engine.OpenGraph();
    } catch (const EVXException& e) {
        EXPECT_FALSE(engine.IsConnected());
        return e.what();
    }
    return "opened";
}

TEST(CaptureFile, FilesThatCannotPlayFailWithTheBuildMessages) {
    App();
    const std::string text = "this is not a video\n";
    const std::string missing = (TempDir() / "missing.avi").string();
    EXPECT_EQ(OpenFailure(missing),
              "DirectShow connection failed: Unable to open the input file \"" + missing +
                  "\" (HRESULT $80070002)");
    EXPECT_EQ(OpenFailure(WriteFile("text.avi", text)),
              "DirectShow connection failed: Unable to render video from input file (HRESULT "
              "$80004005)");
    EXPECT_EQ(OpenFailure(WriteFile("text.MP4", text)),
              "DirectShow connection failed: Unable to render input file (HRESULT $80004005)");
    EXPECT_EQ(OpenFailure(WriteFile("text.mpg", text)),
              "DirectShow connection failed: Unable to render MPEG input file (HRESULT $80004005)");
    EXPECT_EQ(OpenFailure(AudioOnlyFile()), "DirectShow connection failed: No video stream could "
                                            "be rendered from the input file (HRESULT $80004005)");
    EXPECT_EQ(OpenFailure(TempDir().string()),
              "DirectShow connection failed: Unable to open the input file \"" +
                  TempDir().string() + "\" (HRESULT $80004005)");
}

TEST(CaptureFile, PlaysToItsEndEvent) {
    App();
    const std::string clip = ShortClip();
    ASSERT_FALSE(clip.empty());
    TVXDirectShow engine;
    TReceiver receiver;
    OpenWithGrabber(engine, receiver, clip);
    EXPECT_EQ(engine.GraphState(), grStopped);
    EXPECT_EQ(engine.FormatCount(), 0); // a file has no capabilities
    int w = 0, h = 0;
    std::string name = "?";
    EXPECT_TRUE(engine.QueryActiveFormat(w, h, name));
    EXPECT_EQ(std::tuple(w, h, name), std::tuple(64, 48, std::string()));
    EXPECT_EQ(engine.MeasureFrameTime(), 333333);
    EXPECT_NEAR(engine.StreamDuration(), 5000000, 10000);
    TVXBitmap frame;
    int code = 0;
    receiver.OnFrame = [&](TVXDirectShow& e) { e.CopyFrameTo(&frame, false); };
    receiver.OnGraphEvent = [&](TVXDirectShow& e) { e.TakeGraphEvent(code); };
    ASSERT_EQ(engine.StartGraph(), srStarted);
    ASSERT_TRUE(WaitFor([&] { return code != 0; }));
    EXPECT_EQ(code, vxdsEventComplete);
    EXPECT_TRUE(engine.IsConnected()); // the end is no error
    EXPECT_GE(receiver.Frames, 1);
    EXPECT_EQ(frame.Width(), 64);
    // Seeking back plays again.
    engine.SeekTo(0);
    code = 0;
    EXPECT_TRUE(WaitFor([&] { return code == vxdsEventComplete; }));
}

TEST(CaptureFile, FramesFasterThanTheHandlerLeaveOneEventWaiting) {
    App();
    const std::string clip = FloodClip();
    ASSERT_FALSE(clip.empty());
    TVXDirectShow engine;
    TReceiver receiver;
    OpenWithGrabber(engine, receiver, clip);
    const int64_t duration = engine.StreamDuration();
    ASSERT_GT(duration, 0);
    ASSERT_EQ(engine.StartGraph(), srStarted);
    // The GUI thread handles nothing while the whole clip streams through.
    QElapsedTimer timer;
    timer.start();
    while (engine.StreamPosition() < duration - 10000 && timer.elapsed() < 30000)
        QThread::msleep(20);
    QThread::msleep(100);
    int code = 0;
    receiver.OnGraphEvent = [&](TVXDirectShow& e) { e.TakeGraphEvent(code); };
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.Frames, 1); // the newest won; nothing queued behind it
    EXPECT_EQ(code, vxdsEventComplete);
    TVXBitmap frame;
    engine.CopyFrameTo(&frame, false);
    EXPECT_EQ(frame.Width(), 16);
}

TEST(CaptureFile, TheDemoClipSeeksAndDeclaresItsFrameTime) {
    App();
    const std::string clip = DemoClip();
    if (clip.empty()) GTEST_SKIP() << "vtest.avi not fetched";
    TVXDirectShow engine;
    engine.InputFileName = clip;
    engine.GrabFrames = true;
    engine.OpenGraph();
    int w = 0, h = 0;
    std::string name;
    engine.QueryActiveFormat(w, h, name);
    EXPECT_EQ(std::tuple(w, h), std::tuple(768, 576));
    const int64_t frameTime = engine.MeasureFrameTime();
    EXPECT_GT(frameTime, 0);
    const int64_t duration = engine.StreamDuration();
    EXPECT_NEAR(static_cast<double>(duration) / frameTime, 795, 1);
    engine.PauseGraph();
    engine.SeekTo(duration / 2);
    EXPECT_EQ(engine.GraphState(), grPaused);
    EXPECT_NEAR(static_cast<double>(engine.StreamPosition()), duration / 2.0, frameTime);
    engine.SetTimeUnit(tuFrame);
    EXPECT_EQ(engine.TimeUnit(), tuFrame);
    engine.SetTimeUnit(tuField); // not a unit of video streams: unchanged
    EXPECT_EQ(engine.TimeUnit(), tuFrame);
    engine.SetTimeUnit(tuMediaTime);
    // A frame copied from the middle of the clip has the clip's size.
    engine.StartGraph();
    TVXBitmap frame;
    EXPECT_TRUE(WaitFor([&] {
        engine.CopyFrameTo(&frame, false);
        return frame.Width() == 768;
    }));
    EXPECT_GT(engine.StreamPosition(), duration / 2 - frameTime);
}

TEST(CaptureFile, ADemoDeviceListsItsFileAndPlaysItInALoop) {
    App();
    const std::string clip = ShortClip();
    ASSERT_FALSE(clip.empty());
    UseTestDevices("Demo clip=" + clip + ";Broken=" + (TempDir() / "none.avi").string());
    TVXDirectShow engine;
    ASSERT_GE(engine.ListVideoDevices().size(), 2u);
    EXPECT_EQ(engine.ListVideoDevices()[0], "Demo clip");
    engine.SelectVideoDevice(0, 0, 64, 48, "");
    engine.GrabFrames = true;
    TReceiver receiver;
    engine.AttachNotifyWindow(&receiver, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    engine.OpenGraph();
    ASSERT_EQ(engine.FormatCount(), 1);
    EXPECT_EQ(engine.FormatEntry(0).SubtypeName, "I420"); // the decoded JPEG frames
    EXPECT_EQ(engine.FormatEntry(0).DefaultWidth, 64);
    ASSERT_EQ(engine.StartGraph(), srStarted);
    // 15 frames last half a second; a loop keeps them coming with no end event.
    EXPECT_TRUE(WaitFor([&] { return receiver.Frames >= 40; }, 10000));
    EXPECT_EQ(receiver.GraphEvents, 0);
    // A demo device whose file is missing lists no formats and its stream fails.
    TVXDirectShow broken;
    broken.SelectVideoDevice(1);
    broken.OpenGraph();
    EXPECT_EQ(broken.FormatCount(), 0);
}

TEST(CaptureFile, MeasuresTheFrameTimeOfAFileThatDeclaresNone) {
    App();
    const std::string clip = UndeclaredRateClip();
    ASSERT_FALSE(clip.empty());
    TVXDirectShow engine;
    engine.InputFileName = clip;
    engine.GrabFrames = true;
    engine.OpenGraph();
    engine.SetTimeUnit(tuFrame);
    EXPECT_EQ(engine.MeasureFrameTime(), 400000); // from the first sample times
    EXPECT_EQ(engine.GraphState(), grStopped);    // put back as it was
    EXPECT_EQ(engine.TimeUnit(), tuFrame);
    // Samples without a time give no step, and nothing of the last measurement is left.
    TGstPtr<GstPad> sink(gst_element_get_static_pad(engine.Graph()->Grabber, "sink"));
    gst_pad_add_probe(
        sink.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
            GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
            return GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    EXPECT_EQ(engine.MeasureFrameTime(), 0);
    // Without the grabber the running position is watched instead.
    TVXDirectShow plain;
    plain.InputFileName = clip;
    plain.OpenGraph();
    EXPECT_GT(plain.MeasureFrameTime(), 0);
    EXPECT_EQ(plain.GraphState(), grStopped);
}

// Counts GStreamer's critical messages (failed assertions) while it lives.
class TGstCriticals {
public:
    TGstCriticals()
        : id_(g_log_set_handler("GStreamer", G_LOG_LEVEL_CRITICAL, Count, &count)) {}
    ~TGstCriticals() { g_log_remove_handler("GStreamer", id_); }
    int count = 0;

private:
    static void Count(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
        ADD_FAILURE() << message;
        ++*static_cast<int*>(data);
    }
    guint id_;
};

TEST(CaptureFile, TimeUnitsBelongToTheOpenGraphAndCountFrames) {
    App();
    const std::string clip = ShortClip(); // 15 frames, 30 per second
    ASSERT_FALSE(clip.empty());
    TGstCriticals criticals;
    TVXDirectShow engine;
    EXPECT_EQ(engine.TimeUnit(), tuNone); // closed: no unit
    engine.SetTimeUnit(tuFrame);
    EXPECT_EQ(engine.TimeUnit(), tuNone);
    engine.InputFileName = clip;
    engine.GrabFrames = true;
    engine.OpenGraph();
    EXPECT_EQ(engine.TimeUnit(), tuMediaTime); // a new graph counts in media time
    engine.SetTimeUnit(tuFrame);
    ASSERT_EQ(engine.TimeUnit(), tuFrame);
    EXPECT_EQ(engine.StreamDuration(), 15);
    engine.PauseGraph();
    engine.SeekTo(9);
    EXPECT_EQ(engine.StreamPosition(), 9);
    engine.SetTimeUnit(tuMediaTime);
    EXPECT_NEAR(engine.StreamPosition(), 3000000, 1);
    engine.SetTimeUnit(tuFrame);
    engine.SetTimeUnit(tuByte); // a decoded stream has no byte positions: unchanged
    EXPECT_EQ(engine.TimeUnit(), tuFrame);
    EXPECT_EQ(engine.StreamPosition(), 9);
    engine.CloseGraph();
    EXPECT_EQ(engine.TimeUnit(), tuNone);
    engine.OpenGraph();
    EXPECT_EQ(engine.TimeUnit(), tuMediaTime); // the unit of the old graph is gone
    EXPECT_EQ(criticals.count, 0);
}

TEST(CaptureFile, TheDemoClipAsADeviceListsItsOwnSizeAndFormat) {
    App();
    const std::string clip = DemoClip();
    if (clip.empty()) GTEST_SKIP() << "vtest.avi not fetched";
    UseTestDevices("Demo clip=" + clip);
    TVXDirectShow engine;
    engine.SelectVideoDevice(0);
    engine.OpenGraph();
    ASSERT_EQ(engine.FormatCount(), 1);
    const TVXVideoFormat& f = engine.FormatEntry(0);
    EXPECT_EQ(std::tuple(f.DefaultWidth, f.DefaultHeight), std::tuple(768, 576));
    EXPECT_FALSE(f.SubtypeName.empty());
    EXPECT_GT(f.BitsPerSecond, 0u);
}

// Every kind of device knows its format right after opening, before it starts (the program
// shows it then), and then runs with that same format.
TEST(CaptureFile, EveryDeviceKnowsItsActiveFormatBeforeItStarts) {
    App();
    const std::string clip = DemoClip();
    UseTestDevices("Test Camera" + (clip.empty() ? std::string() : ";Demo clip=" + clip));
    struct TCase {
        const char* Label;
        int Device, Width, Height;
        const char* Format;
        int ExpectWidth, ExpectHeight;
        const char* ExpectFormat; // null: the first format entry's name
    };
    const TCase cases[] = {
        {"test device, no format chosen", 0, 0, 0, "", 320, 240, "YUY2"},
        {"test device, format chosen", 0, 640, 480, "YUY2", 640, 480, "YUY2"},
        {"demo clip device", 1, 0, 0, "", 768, 576, nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        if (c.Device == 1 && clip.empty()) continue; // vtest.avi not fetched
        TReceiver receiver;
        TVXDirectShow engine;
        engine.SelectVideoDevice(c.Device, 0, c.Width, c.Height, c.Format);
        engine.GrabFrames = true;
        engine.AttachNotifyWindow(&receiver, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
        engine.OpenGraph();
        ASSERT_GT(engine.FormatCount(), 0);
        const std::string expectedName =
            c.ExpectFormat ? c.ExpectFormat : engine.FormatEntry(0).SubtypeName;
        int w = 0, h = 0;
        std::string name;
        EXPECT_TRUE(engine.QueryActiveFormat(w, h, name));
        EXPECT_EQ(std::tuple(w, h, name), std::tuple(c.ExpectWidth, c.ExpectHeight, expectedName));
        ASSERT_EQ(engine.StartGraph(), srStarted);
        ASSERT_TRUE(WaitFor([&] { return receiver.Frames > 0; }));
        EXPECT_TRUE(engine.QueryActiveFormat(w, h, name));
        EXPECT_EQ(std::tuple(w, h, name), std::tuple(c.ExpectWidth, c.ExpectHeight, expectedName));
        engine.CloseGraph();
    }
}

} // namespace
} // namespace vistrel
