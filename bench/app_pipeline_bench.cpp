// Figures of the program's frame pipeline: the whole per-frame handler of the real main
// window (copy of the newest sample, subtraction with MOG2, mask copy, background resample,
// masked merge, three view updates) plus the three views' paints, with a frozen model, for a
// test device at 640x480 and 1920x1080, offscreen. Beside them, the subtractor's own
// ProcessFrame on the same frame, the overhead ratio handler / ProcessFrame (medians per
// frame) and their difference, and the process's CPU time per handled frame (all threads,
// the capture's too). The pipeline_mog2_refine_* figures are the same with the window's
// "Refine mask" box on; pipeline_mog2_virtualcam_1920x1080_* the same with the "Virtual
// camera" box on, publishing to a PipeWire daemon of the run's own.
// The 1080p figures come again with the blurred frame (names with "_blur" after the size)
// and a 1080p looping video ("_video") behind the foreground; the others run with no
// remembered background, as the described program starts. pipeline_mog2_3840x2160_fps is the
// same handler rate for a 2160p YUY2 clip.
// pipeline_<method>_{learn,frozen}_1920x1080_cpu_ms: the process's CPU time per camera frame
// for each method, the test camera at 1080p YUY2 paced at 30 frames per second as the window
// runs it (PipelineCpu below); camera_testsrc_1920x1080_cpu_ms is the test camera's own share.
//
// Needs ombrix.so and torre.jpg in bin/ beside this program's bench/ folder (bench/run
// builds both; torre.jpg is fetched by scripts/fetch-test-data.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QThread>
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/main_form.h"
#include "app/ombrix_path.h"
#include "app/video_input_form.h"
#include "bench/bench_support.h"
#include "bitmaps/bitmap.h"
#include "bitmaps/ombrix_exchange.h"
#include "capture/graph.h"
#include "settings/library_lifetime.h"
#include "tests/virtualcam/pipewire_session.h"
#include "view/vistrel_view.h"

using namespace vistrel;

namespace {

namespace fs = std::filesystem;

fs::path BinFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

template <class F> double Seconds(F&& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// A clip of a moving ball in AVI, made once under `name` in the temporary folder from the
// caps and encoder given (an empty encoder keeps the frames raw).
std::string BallClip(const std::string& name, int frames, const std::string& caps,
                     const std::string& encoder) {
    const fs::path clip = fs::temp_directory_path() / name;
    if (fs::exists(clip)) return clip.string();
    gst_init(nullptr, nullptr);
    const fs::path part = clip.string() + ".part";
    GstElement* p = gst_parse_launch(
        ("videotestsrc pattern=ball num-buffers=" + std::to_string(frames) + " ! " + caps + " ! " +
         (encoder.empty() ? "" : encoder + " ! ") + "avimux ! filesink location=" + part.string())
            .c_str(),
        nullptr);
    if (!p) return {};
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(p);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool done = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    if (!done) return {};
    fs::rename(part, clip);
    return clip.string();
}

// A 1080p clip (MJPEG) for the video background.
std::string Clip1080p() {
    return BallClip("mattecast-bench-1080p.avi", 90,
                    "video/x-raw,width=1920,height=1080,framerate=30/1", "jpegenc quality=75");
}

// The program's remembered background for the run: none (the described torre.jpg), or a
// kind written into a settings folder of the run's own, which the window then starts with.
struct TBackgroundSetting {
    const char* figure; // "" for the described picture, else inserted into the names
    int kind = -1;      // TVXBackgroundKind, -1: nothing remembered
    std::string video;
};

// What one capture run opens: the test device (or a demo clip) at a size and pixel format,
// the method chosen in the window and its remembered background.
struct TCaptureRun {
    TCaptureRun(int w, int h, std::string pixelFormat = {}, int algorithm = 1)
        : width(w)
        , height(h)
        , format(std::move(pixelFormat))
        , method(algorithm) {}
    int width = 0, height = 0;
    std::string format; // "" lets the engine choose
    int method = 1;     // cmbAlgorithm's index: MOG, MOG2, KNN, GMG
    std::string clip;   // a demo device over this file instead of the test camera
    TBackgroundSetting background{"", -1, {}};
    bool refine = false;
    bool virtualCamera = false; // the "Virtual camera" box on, with a daemon of the run's own
};

// Opens the main window with the video source dialog, starts capturing as `run` says and,
// once the first frame has been handled, calls body(form). Closes everything afterwards.
template <class Body> void WithCapture(benchmark::State& state, const TCaptureRun& run, Body body) {
    std::unique_ptr<vistrel::test::TPipeWireSession> session;
    if (run.virtualCamera) {
        session = std::make_unique<vistrel::test::TPipeWireSession>();
        if (std::string why; !session->Start(why)) {
            state.SkipWithError(why.c_str());
            return;
        }
    }
    const fs::path bin = BinFolder();
    const fs::path config =
        fs::temp_directory_path() / ("mattecast-bench-config-" + std::to_string(getpid()));
    fs::remove_all(config);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(config.string()));
    if (run.background.kind >= 0) {
        QSettings settings(QStringLiteral("Mattecast"), QStringLiteral("Mattecast"));
        settings.setValue("Background/Kind", run.background.kind);
        settings.setValue("Background/Video", QString::fromStdString(run.background.video));
    }
    if (!fs::exists(bin / "ombrix.so") || !fs::exists(bin / "torre.jpg")) {
        state.SkipWithError("ombrix.so or torre.jpg missing in bin/ (scripts/fetch-test-data.sh)");
        return;
    }
    BenchApplication();
    const std::string device = run.clip.empty() ? "Bench Camera" : "Bench Clip=" + run.clip;
    setenv("VISTREL_TEST_DEVICES", device.c_str(), 1);
    const fs::path previous = fs::current_path();
    fs::current_path(bin);
    TPluginPlaces places;
    places.ProgramFolder = bin.string() + "/";
    places.ShiftHeld = [] { return false; };
    {
        TMainForm form(places);
        TVideoInputForm dialog(form);
        form.SetVideoInputForm(&dialog);
        form.show();
        form.chkRefineMask->setChecked(run.refine); // not remembered: no click
        if (run.virtualCamera) form.chkVirtualCamera->click();
        form.cmbAlgorithm->setCurrentIndex(run.method);
        dialog.edtWidth->setText(QString::number(run.width));
        dialog.edtHeight->setText(QString::number(run.height));
        dialog.edtPixelFormat->setText(QString::fromStdString(run.format));
        form.CaptureButton->click();
        if (run.virtualCamera && !form.VirtualCamera())
            state.SkipWithError("the virtual camera did not start");
        else if (!form.Subtractor())
            state.SkipWithError("no subtractor: the plug-in or torre.jpg could not be used");
        else if (!QTest::qWaitFor([&] { return form.FrameCount() >= 1; }, 30000))
            state.SkipWithError("no frames from the test device");
        else
            body(form);
        form.CaptureButton->click();
        QCoreApplication::processEvents();
    }
    fs::current_path(previous);
    fs::remove_all(config);
    VistrelShutdown();
}

void Pipeline(benchmark::State& state, const TCaptureRun& run, int frames) {
    WithCapture(state, run, [&](TMainForm& form) {
        // From here the benchmark calls the handler itself on the newest sample.
        form.VXNSource->OnDShowNewFrame = nullptr;
        while (form.FrameCount() < kLearningFrames) form.VXNSourceDShowNewFrame();
        // The handler's three Update calls post one paint request for the window; the
        // event loop's delivery of it paints the three views in one pass, as here.
        auto handleAndPaint = [&] {
            form.VXNSourceDShowNewFrame();
            QCoreApplication::sendPostedEvents(&form, QEvent::UpdateRequest);
        };
        handleAndPaint(); // the first frozen frame
        // Handler and ProcessFrame alternate frame by frame, so that both meet the same
        // load on a shared machine; medians keep a stray slow frame from deciding.
        for (auto _ : state) {
            std::vector<double> handler, process;
            double cpu = 0;
            for (int i = 0; i < frames; ++i) {
                const double cpu0 = CpuSeconds();
                handler.push_back(Seconds([&] { handleAndPaint(); }));
                cpu += CpuSeconds() - cpu0;
                // The subtractor alone on the same frame and model.
                TOmbrixPtr<ombrix::TOmbrixImage> image =
                    ShareAsOmbrixImage(*form.VXNSource->VXBitmap(), false);
                process.push_back(Seconds([&] {
                    TOmbrixPtr<ombrix::TOmbrixImage> mask;
                    (void)form.Subtractor()->ProcessFrame(image.Get(), 0.0, mask.Put());
                }));
            }
            const double h = Median(handler), p = Median(process);
            const std::string size = std::string(run.refine ? "refine_" : "") +
                                     (run.virtualCamera ? "virtualcam_" : "") +
                                     std::to_string(run.width) + "x" + std::to_string(run.height) +
                                     run.background.figure;
            state.counters["pipeline_mog2_" + size + "_fps"] = 1.0 / h;
            state.counters["pipeline_mog2_" + size + "_handler_ms"] = h * 1e3;
            state.counters["pipeline_mog2_" + size + "_process_frame_ms"] = p * 1e3;
            state.counters["pipeline_mog2_" + size + "_cpu_ms_per_frame"] = cpu / frames * 1e3;
            state.counters["pipeline_overhead_" + size + "_ratio"] = h / p;
            // The pipeline's own share: the handler's median less the subtractor's.
            state.counters["pipeline_overhead_" + size + "_ms"] = (h - p) * 1e3;
        }
    });
}

// The process's CPU time (every thread: capture, conversion, handler, paints, workers).
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The program as a user runs it beside a video call: the test camera at 1920x1080 YUY2,
// 30 frames per second, each frame handled when its event arrives and painted by the event
// loop. The process's CPU time from the start of one handled frame to the start of the
// next, per frame: pipeline_<method>_learn_1920x1080_cpu_ms over learning frames 11-199,
// pipeline_<method>_frozen_1920x1080_cpu_ms over 90 frames of the frozen model (after its
// 199 learning frames). The test camera's own delivery of each frame is counted too
// (camera_testsrc_1920x1080_cpu_ms says what it costs alone).
void PipelineCpu(benchmark::State& state, int method, const char* name) {
    constexpr int kFirst = 11, kFrozenFirst = kLearningFrames + 5, kFrozenFrames = 90;
    WithCapture(state, {1920, 1080, "YUY2", method}, [&](TMainForm& form) {
        std::vector<double> startCpu(kFrozenFirst + kFrozenFrames + 1, 0.0);
        form.VXNSource->OnDShowNewFrame = [&](TVistrelView&) {
            const int next = form.FrameCount() + 1;
            if (next < static_cast<int>(startCpu.size())) startCpu[next] = ProcessCpuSeconds();
            form.VXNSourceDShowNewFrame();
        };
        for (auto _ : state) {
            const int last = static_cast<int>(startCpu.size()) - 1;
            if (!QTest::qWaitFor([&] { return form.FrameCount() >= last; }, 600000)) {
                state.SkipWithError("the test camera stopped delivering frames");
                break;
            }
            const auto perFrame = [&](int from, int to) {
                return (startCpu[to] - startCpu[from]) / (to - from) * 1e3;
            };
            const std::string prefix = std::string("pipeline_") + name;
            state.counters[prefix + "_learn_1920x1080_cpu_ms"] = perFrame(kFirst, kLearningFrames);
            state.counters[prefix + "_frozen_1920x1080_cpu_ms"] = perFrame(kFrozenFirst, last);
        }
    });
}

void pipeline_cpu_mog(benchmark::State& state) {
    PipelineCpu(state, 0, "mog");
}
void pipeline_cpu_mog2(benchmark::State& state) {
    PipelineCpu(state, 1, "mog2");
}
void pipeline_cpu_knn(benchmark::State& state) {
    PipelineCpu(state, 2, "knn");
}
void pipeline_cpu_gmg(benchmark::State& state) {
    PipelineCpu(state, 3, "gmg");
}

// What the test camera costs alone: the program's test device delivering 1920x1080 YUY2 at
// 30 frames per second into a fakesink, process CPU time per frame over 90 frames.
void camera_testsrc_1920x1080(benchmark::State& state) {
    setenv("VISTREL_TEST_DEVICES", "Bench Camera", 1);
    const auto devices = EnumerateVideoDevices();
    if (devices.empty()) {
        state.SkipWithError("no test device");
        return;
    }
    TGstPtr<GstElement> pipeline(gst_pipeline_new("camera"));
    GstElement* source = gst_device_create_element(devices.front().get(), "source");
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    TGstCapsPtr caps(
        gst_caps_from_string("video/x-raw,format=YUY2,width=1920,height=1080,framerate=30/1"));
    g_object_set(filter, "caps", caps.get(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), source, filter, sink, nullptr);
    if (!gst_element_link_many(source, filter, sink, nullptr)) {
        state.SkipWithError("the test device could not be linked");
        return;
    }
    // The probe notes the process's CPU time as frames kFirst and kFirst + kFrames pass.
    struct TCount {
        std::atomic<int> frames{0};
        double cpu[2] = {0, 0};
    } count;
    constexpr int kFirst = 10, kFrames = 90;
    TGstPtr<GstPad> pad(gst_element_get_static_pad(sink, "sink"));
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            auto* c = static_cast<TCount*>(data);
            const int n = ++c->frames;
            if (n == kFirst || n == kFirst + kFrames) c->cpu[n != kFirst] = ProcessCpuSeconds();
            return GST_PAD_PROBE_OK;
        },
        &count, nullptr);
    for (auto _ : state) {
        count.frames = 0;
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        QElapsedTimer timer;
        timer.start();
        while (count.frames < kFirst + kFrames && timer.elapsed() < 20000) QThread::msleep(50);
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        if (count.frames < kFirst + kFrames) {
            state.SkipWithError("the test device stopped delivering frames");
            break;
        }
        state.counters["camera_testsrc_1920x1080_cpu_ms"] =
            (count.cpu[1] - count.cpu[0]) / kFrames * 1e3;
    }
}

// A 3840x2160 YUY2 clip of a few raw frames, for a demo device: the test camera stops at
// 1920x1080.
std::string Clip4kYuy2() {
    return BallClip("mattecast-bench-2160p-yuy2.avi", 8,
                    "video/x-raw,format=YUY2,width=3840,height=2160,framerate=30/1", "");
}

void pipeline_mog2_640x480(benchmark::State& state) {
    Pipeline(state, {640, 480}, 200);
}
void pipeline_mog2_1920x1080(benchmark::State& state) {
    Pipeline(state, {1920, 1080}, 60);
}
void pipeline_mog2_refine_1920x1080(benchmark::State& state) {
    TCaptureRun run{1920, 1080};
    run.refine = true;
    Pipeline(state, run, 60);
}
void pipeline_mog2_virtualcam_1920x1080(benchmark::State& state) {
    TCaptureRun run{1920, 1080};
    run.virtualCamera = true;
    Pipeline(state, run, 60);
}
// The handler's rate at 3840x2160 from a YUY2 demo clip (frozen MOG2, as above).
void pipeline_mog2_3840x2160(benchmark::State& state) {
    const std::string clip = Clip4kYuy2();
    if (clip.empty()) {
        state.SkipWithError("the 2160p clip could not be made (avimux)");
        return;
    }
    TCaptureRun run{3840, 2160, "YUY2"};
    run.clip = clip;
    Pipeline(state, run, 30);
}
// The same with the frame itself blurred behind the foreground, and with a 1080p video
// (one of its frames per camera frame, decoded and looped by the capture engine).
void pipeline_mog2_1920x1080_blur(benchmark::State& state) {
    TCaptureRun run{1920, 1080};
    run.background = {"_blur", 1, {}};
    Pipeline(state, run, 60);
}
void pipeline_mog2_1920x1080_video(benchmark::State& state) {
    const std::string clip = Clip1080p();
    if (clip.empty()) {
        state.SkipWithError("the 1080p clip could not be made (jpegenc, avimux)");
        return;
    }
    TCaptureRun run{1920, 1080};
    run.background = {"_video", 2, clip};
    Pipeline(state, run, 60);
}

} // namespace

BENCHMARK(pipeline_mog2_640x480)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_1920x1080)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_refine_1920x1080)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_virtualcam_1920x1080)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_1920x1080_blur)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_1920x1080_video)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_3840x2160)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(camera_testsrc_1920x1080)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_cpu_mog)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_cpu_mog2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_cpu_knn)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_cpu_gmg)->Iterations(1)->Unit(benchmark::kMillisecond);
