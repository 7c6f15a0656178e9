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
// remembered background, as the described program starts.
//
// Needs ombrix.so and torre.jpg in bin/ beside this program's bench/ folder (bench/run
// builds both; torre.jpg is fetched by scripts/fetch-test-data.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/main_form.h"
#include "app/ombrix_path.h"
#include "app/video_input_form.h"
#include "bench/bench_support.h"
#include "bitmaps/bitmap.h"
#include "bitmaps/ombrix_exchange.h"
#include "settings/library_lifetime.h"
#include "tests/virtualcam/pipewire_session.h"
#include "view/vistrel_view.h"
#include "virtualcam/camera_publisher.h"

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

// A 1080p clip (a moving ball, MJPEG in AVI) for the video background, made once.
std::string Clip1080p() {
    const fs::path clip = fs::temp_directory_path() / "mattecast-bench-1080p.avi";
    if (fs::exists(clip)) return clip.string();
    gst_init(nullptr, nullptr);
    const fs::path part = clip.string() + ".part";
    GstElement* p = gst_parse_launch(
        ("videotestsrc pattern=ball num-buffers=90 ! "
         "video/x-raw,width=1920,height=1080,framerate=30/1 ! jpegenc quality=75 ! avimux ! "
         "filesink location=" +
         part.string())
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

// The program's remembered background for the run: none (the described torre.jpg), or a
// kind written into a settings folder of the run's own, which the window then starts with.
struct TBackgroundSetting {
    const char* figure; // "" for the described picture, else inserted into the names
    int kind = -1;      // TVXBackgroundKind, -1: nothing remembered
    std::string video;
};

void Pipeline(benchmark::State& state, int width, int height, int frames,
              const TBackgroundSetting& background = {"", -1, {}}, bool refine = false,
              bool virtualCamera = false) {
    std::unique_ptr<vistrel::test::TPipeWireSession> session;
    if (virtualCamera) {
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
    if (background.kind >= 0) {
        QSettings settings(QStringLiteral("Mattecast"), QStringLiteral("Mattecast"));
        settings.setValue("Background/Kind", background.kind);
        settings.setValue("Background/Video", QString::fromStdString(background.video));
    }
    if (!fs::exists(bin / "ombrix.so") || !fs::exists(bin / "torre.jpg")) {
        state.SkipWithError("ombrix.so or torre.jpg missing in bin/ (scripts/fetch-test-data.sh)");
        return;
    }
    BenchApplication();
    setenv("VISTREL_TEST_DEVICES", "Bench Camera", 1);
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
        form.chkRefineMask->setChecked(refine); // not remembered: no click
        if (virtualCamera) form.chkVirtualCamera->click();
        dialog.edtWidth->setText(QString::number(width));
        dialog.edtHeight->setText(QString::number(height));
        form.CaptureButton->click();
        if (virtualCamera && !form.VirtualCamera()) {
            state.SkipWithError("the virtual camera did not start");
        } else if (!form.Subtractor()) {
            state.SkipWithError("no subtractor: the plug-in or torre.jpg could not be used");
        } else if (!QTest::qWaitFor([&] { return form.FrameCount() >= 1; }, 30000)) {
            state.SkipWithError("no frames from the test device");
        } else {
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
                const std::string size =
                    std::string(refine ? "refine_" : "") + (virtualCamera ? "virtualcam_" : "") +
                    std::to_string(width) + "x" + std::to_string(height) + background.figure;
                state.counters["pipeline_mog2_" + size + "_fps"] = 1.0 / h;
                state.counters["pipeline_mog2_" + size + "_handler_ms"] = h * 1e3;
                state.counters["pipeline_mog2_" + size + "_process_frame_ms"] = p * 1e3;
                state.counters["pipeline_mog2_" + size + "_cpu_ms_per_frame"] = cpu / frames * 1e3;
                state.counters["pipeline_overhead_" + size + "_ratio"] = h / p;
                // The pipeline's own share: the handler's median less the subtractor's.
                state.counters["pipeline_overhead_" + size + "_ms"] = (h - p) * 1e3;
            }
        }
        form.CaptureButton->click();
        QCoreApplication::processEvents();
    }
    fs::current_path(previous);
    fs::remove_all(config);
    VistrelShutdown();
}

void pipeline_mog2_640x480(benchmark::State& state) {
    Pipeline(state, 640, 480, 200);
}
void pipeline_mog2_1920x1080(benchmark::State& state) {
    Pipeline(state, 1920, 1080, 60);
}
void pipeline_mog2_refine_1920x1080(benchmark::State& state) {
    Pipeline(state, 1920, 1080, 60, {"", -1, {}}, true);
}
void pipeline_mog2_virtualcam_1920x1080(benchmark::State& state) {
    Pipeline(state, 1920, 1080, 60, {"", -1, {}}, false, true);
}
// The same with the frame itself blurred behind the foreground, and with a 1080p video
// (one of its frames per camera frame, decoded and looped by the capture engine).
void pipeline_mog2_1920x1080_blur(benchmark::State& state) {
    Pipeline(state, 1920, 1080, 60, {"_blur", 1, {}});
}
void pipeline_mog2_1920x1080_video(benchmark::State& state) {
    const std::string clip = Clip1080p();
    if (clip.empty()) {
        state.SkipWithError("the 1080p clip could not be made (jpegenc, avimux)");
        return;
    }
    Pipeline(state, 1920, 1080, 60, {"_video", 2, clip});
}

} // namespace

BENCHMARK(pipeline_mog2_640x480)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_1920x1080)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_refine_1920x1080)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_virtualcam_1920x1080)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_1920x1080_blur)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_mog2_1920x1080_video)->Iterations(1)->Unit(benchmark::kMillisecond);
