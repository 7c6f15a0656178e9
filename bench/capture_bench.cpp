// Capture figures:
//   capture_copyframe_1920x1080_ms  CopyFrameTo of a 1920 x 1080 BGRx sample into vx24RGB
//                                   (compare with memcpy_1080p_24rgb_ms of the same run);
//   capture_latency_ms              median time from a sample reaching the grabber to the
//                                   frame handler running, test device at 640 x 480, 30 fps;
//   capture_file_decode_fps         the demo clip decoded and converted to BGRx as fast as
//                                   it goes, no handler.
#include "bench/bench_support.h"
#include "bitmaps/bitmap.h"
#include "capture/capture_events.h"
#include "capture/direct_show.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace {

using namespace vistrel;

// Opens the test device at the size in BGRx with the grabber, notifying `receiver`.
bool OpenTestDevice(TVXDirectShow& engine, int width, int height, QObject* receiver) {
    // Device, size and the grabber flag are set before OpenGraph, and the notify target is
    // attached before it too. With a null receiver nothing is notified, so the caller has to poll
    // for frames. Any start result other than srStarted counts as failure.
    engine.SelectVideoDevice(0, 0, width, height, "RGB32");
    engine.GrabFrames = true;
    if (receiver) engine.AttachNotifyWindow(receiver, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    engine.OpenGraph();
    return engine.StartGraph() == srStarted;
}

// Times repeated copies of one held sample, so the camera's frame rate does not enter the figure.
void capture_copyframe_1920x1080_ms(benchmark::State& state) {
    BenchApplication();
    setenv("VISTREL_TEST_DEVICES", "Bench Camera", 1);
    TVXDirectShow engine;
    TVXBitmap target;
    if (!OpenTestDevice(engine, 1920, 1080, nullptr)) {
        state.SkipWithError("test device did not start");
        return;
    }
    // The target starts without a size, so its width turning 1920 shows that a sample has been
    // copied. Polling gives up after 5 seconds, and the width check after the pause tells the two
    // outcomes apart.
    QElapsedTimer timer;
    timer.start();
    while (target.Width() != 1920 && timer.elapsed() < 5000) engine.CopyFrameTo(&target, false);
    engine.PauseGraph(); // the newest sample stays
    if (target.Width() != 1920) {
        state.SkipWithError("no frame");
        return;
    }
    for (auto _ : state) {
        engine.CopyFrameTo(&target, false);
        benchmark::DoNotOptimize(target.RowPointer(0));
    }
}
BENCHMARK(capture_copyframe_1920x1080_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Turns each frame notification into one latency value; the benchmark reads the list after pumping
// the event loop.
class TLatencyReceiver : public QObject {
public:
    std::vector<double> Latencies;
    bool event(QEvent* e) override {
        // VM_CAPTURE_FRAME is an offset from QEvent::User. The cast below relies on this check,
        // and all other events go on to QObject.
        if (e->type() != QEvent::User + VM_CAPTURE_FRAME) return QObject::event(e);
        auto* engine = static_cast<TVXCaptureEvent*>(e)->Engine;
        // The subtraction needs the engine's arrival stamp to come from the same clock.
        // Nanoseconds divided by 1e6 give milliseconds: 2,500,000 becomes 2.5.
        const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        Latencies.push_back(static_cast<double>(now - engine->LatestSampleArrival()) / 1e6);
        return true;
    }
};

void capture_latency(benchmark::State& state) {
    BenchApplication();
    setenv("VISTREL_TEST_DEVICES", "Bench Camera", 1);
    // Declared before the engine so that it is destroyed after it, on the early returns too: the
    // engine is given its address.
    TLatencyReceiver receiver;
    TVXDirectShow engine;
    if (!OpenTestDevice(engine, 640, 480, &receiver)) {
        state.SkipWithError("test device did not start");
        return;
    }
    for (auto _ : state) {
        receiver.Latencies.clear();
        QElapsedTimer timer;
        timer.start();
        // At 30 frames per second, 90 values take about 3 seconds. After 10 seconds the loop
        // settles for what has arrived, and the median is taken from that.
        while (receiver.Latencies.size() < 90 && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    engine.CloseGraph();
    if (receiver.Latencies.empty()) {
        state.SkipWithError("no frames");
        return;
    }
    // Only the middle element needs its sorted place: with 90 values that is index 45, the 46th
    // smallest. The empty check above keeps this index valid.
    std::nth_element(receiver.Latencies.begin(),
                     receiver.Latencies.begin() + receiver.Latencies.size() / 2,
                     receiver.Latencies.end());
    state.counters["capture_latency_ms"] = receiver.Latencies[receiver.Latencies.size() / 2];
}
BENCHMARK(capture_latency)->Iterations(1);

std::string DemoClip() {
    return TestDataFile("usr/share/doc/opencv-doc/examples/data/vtest.avi");
}

// Runs on a GStreamer streaming thread while the benchmark thread waits, hence the atomic counter.
// Returning OK lets the buffer pass on.
GstPadProbeReturn CountBuffer(GstPad*, GstPadProbeInfo*, gpointer count) {
    ++*static_cast<std::atomic<int>*>(count);
    return GST_PAD_PROBE_OK;
}

void capture_file_decode(benchmark::State& state) {
    const std::string clip = DemoClip();
    if (clip.empty()) {
        state.SkipWithError("vtest.avi not fetched");
        return;
    }
    TVXDirectShow engine; // starts GStreamer
    double fps = 0;
    for (auto _ : state) {
        GstElement* pipeline = gst_parse_launch(
            ("filesrc location=\"" + clip +
             "\" ! decodebin ! videoconvert ! video/x-raw,format=BGRx ! fakesink name=sink "
             "sync=false")
                .c_str(),
            nullptr);
        if (!pipeline) {
            state.SkipWithError("pipeline");
            return;
        }
        // The probe keeps this counter's address, so the pipeline has to be stopped before the
        // iteration ends. Sitting on the sink's pad, it counts frames after conversion.
        std::atomic<int> frames{0};
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &frames, nullptr);
        const auto start = std::chrono::steady_clock::now();
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        // Blocks until end of stream, an error or 120 seconds; on a timeout there is no message to
        // release.
        if (GstMessage* m = gst_bus_timed_pop_filtered(
                bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)))
            gst_message_unref(m);
        // Taken before the pipeline is stopped, so start-up is counted but teardown is not.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Stopping ends the streaming threads, so the count read below is final; GStreamer also
        // requires the NULL state before the last reference goes.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(bus);
        gst_object_unref(pad);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
        // For example, 600 frames in 2 seconds give 300.
        fps = frames / seconds;
    }
    state.counters["capture_file_decode_fps"] = fps;
}
BENCHMARK(capture_file_decode)->Iterations(1);

} // namespace
