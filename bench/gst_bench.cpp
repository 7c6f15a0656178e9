// gst_ombrixbgsub_mog2_1920x1080_fps: frames per second of the element ombrixbgsub with its
// MOG2 model frozen, on 1920 x 1080 BGR frames of videotestsrc (a moving ball) through a
// queue into fakesink sync=false; timed from the first frozen frame to the last.
// batch_mog2_demo_clip_fps: mattecast-batch's frames per second over the whole demo clip
// (768 x 576, 795 frames), masks written as a folder of PNGs.
#include "bench/bench_support.h"
#include "gst/ombrix_bgsub.h"
#include "settings/plugin_loaders.h"
#include "tools/batch_run.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// gst_init, the element, and ombrix.so from MATTECAST_BIN, else from bin/ beside bench/.
bool Prepare(benchmark::State& state) {
    // Both benchmarks of this file call this, and a repeated gst_init returns at once, so neither
    // depends on the other having run.
    gst_init(nullptr, nullptr);
    const char* env = std::getenv("MATTECAST_BIN");
    // The link names the running executable, so the folder found below does not depend on the
    // current directory. It is read even when MATTECAST_BIN is set, and a failed read throws.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    // An empty MATTECAST_BIN counts as unset. Without it, a program at /b/bench/prog gives
    // /b/bench, then /b, then /b/bin.
    const std::string bin = env && *env ? env : (self.parent_path().parent_path() / "bin").string();
    if (!gst_ombrix_register_static() || !vistrel::EnsureOmbrix(bin, false)) {
        state.SkipWithError("ombrix.so not found (set MATTECAST_BIN)");
        return false;
    }
    return true;
}

// Written by the pad probe on a streaming thread and read by the benchmark once the pipeline has
// been set to NULL.
struct FrozenTiming {
    int learn = 0, frames = 0;
    Clock::time_point first, last;
};

void gst_ombrixbgsub_mog2_1920x1080(benchmark::State& state) {
    if (!Prepare(state)) return;
    constexpr int kLearn = 10, kFrozen = 60;
    // The queue gives the source a thread of its own, so drawing a frame can overlap with the
    // element's work on an earlier one. With sync=false the sink does not wait for timestamps, so
    // 30/1 does not cap the rate.
    const std::string description =
        "videotestsrc pattern=ball num-buffers=" + std::to_string(kLearn + kFrozen) +
        " ! video/x-raw,format=BGR,width=1920,height=1080,framerate=30/1 ! queue ! ombrixbgsub "
        "name=m method=mog2 learning-frames=" +
        std::to_string(kLearn) + " ! fakesink sync=false";
    FrozenTiming timing;
    timing.learn = kLearn;
    for (auto _ : state) {
        GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
        GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "m");
        GstPad* pad = gst_element_get_static_pad(element, "src");
        timing.frames = 0;
        // The probe sees a buffer as it leaves the element, so its stamp falls after the work on
        // that frame. The unary plus turns the captureless lambda into the plain function pointer
        // a C callback needs.
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            +[](GstPad*, GstPadProbeInfo*, gpointer data) {
                auto* t = static_cast<FrozenTiming*>(data);
                // The clock starts when learning frame 10 leaves, so the span up to frame 70
                // covers exactly the 60 frozen frames.
                if (++t->frames == t->learn) t->first = Clock::now();
                t->last = Clock::now();
                return GST_PAD_PROBE_OK;
            },
            &timing, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        // Waits without a time limit, dropping other messages, until the stream ends or fails.
        GstMessage* end = gst_bus_timed_pop_filtered(
            bus, GST_CLOCK_TIME_NONE,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR) state.SkipWithError("pipeline failed");
        gst_message_unref(end);
        gst_object_unref(bus);
        // An element must be in the NULL state before its last reference goes. This also stops the
        // streaming threads, so the probe no longer writes to timing.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pad);
        gst_object_unref(element);
        gst_object_unref(pipeline);
    }
    const double seconds = std::chrono::duration<double>(timing.last - timing.first).count();
    // With 70 frames seen and 10 learned, 60 frames in 0.5 s give 120. If no frame arrived both
    // stamps are equal and the result is 0.
    state.counters["gst_ombrixbgsub_mog2_1920x1080_fps"] =
        seconds > 0 ? (timing.frames - timing.learn) / seconds : 0;
}
BENCHMARK(gst_ombrixbgsub_mog2_1920x1080)->Iterations(1)->Unit(benchmark::kMillisecond);

void batch_mog2_demo_clip(benchmark::State& state) {
    mattecast::TBatchOptions options;
    options.input = TestDataFile("usr/share/doc/opencv-doc/examples/data/vtest.avi");
    if (options.input.empty()) {
        state.SkipWithError("demo clip not fetched (scripts/fetch-test-data.sh)");
        return;
    }
    if (!Prepare(state)) return;
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / "mattecast-bench-masks";
    options.maskOut = out.string();
    double fps = 0;
    for (auto _ : state) {
        // An exception leaving the benchmark would end the whole program; caught here, it becomes
        // an error of this benchmark alone and fps stays 0.
        try {
            const auto start = Clock::now();
            const mattecast::TBatchResult result = mattecast::RunBatch(options, {});
            fps = result.frames / std::chrono::duration<double>(Clock::now() - start).count();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
    // Runs after a failed batch too, so partly written masks do not stay behind.
    std::filesystem::remove_all(out);
    state.counters["batch_mog2_demo_clip_fps"] = fps;
}
BENCHMARK(batch_mog2_demo_clip)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
