// Figures of the per-frame processing road and of the heavier filters: the masked merge of a
// 1080p frame through the processing component, and the resampling engine between common
// sizes. A name ending in _t1 or _t2 runs with MaxWorkerThreads 1 or 2; the plain name
// runs with the settings' defaults.
#include "bitmaps/bitmap.h"
#include "bitmaps/resample.h"
#include "ombrix/testing/synthetic_scene.h"
#include "proc/background_blur.h"
#include "proc/vistrel_proc.h"
#include "settings/global_settings.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using namespace vistrel;

namespace {

class WorkerThreads {
public:
    explicit WorkerThreads(int count)
        : saved_(VXGlobalSettings().MaxWorkerThreads) {
        if (count > 0) VXGlobalSettings().MaxWorkerThreads = count;
    }
    ~WorkerThreads() { VXGlobalSettings().MaxWorkerThreads = saved_; }

private:
    int saved_;
};

void Randomise(TVXBitmap& bitmap, uint32_t seed) {
    std::mt19937 random(seed);
    const int64_t bytes = bitmap.RowBytes();
    for (int y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = bitmap.RowPointer(y);
        for (int64_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(random());
    }
}

// How the output is rebuilt each frame: merged in place over the background (kInPlace), the
// background copied into the output and merged there (kCopyThenMerge), or merged from the
// background into the output in one pass (kOver).
enum MergeRoad { kInPlace, kCopyThenMerge, kOver };

// A camera's mask: 0 but for a person-sized ellipse of 255 with an edge blended over four
// pixels.
void PersonMask(TVXBitmap& mask) {
    const double cx = mask.Width() * 0.5, cy = mask.Height() * 0.55;
    const double rx = mask.Width() * 0.12, ry = mask.Height() * 0.4;
    for (int y = 0; y < mask.Height(); ++y) {
        uint8_t* row = mask.RowPointer(y);
        for (int x = 0; x < mask.Width(); ++x) {
            const double d = std::hypot((x - cx) / rx, (y - cy) / ry);
            const double inside = std::clamp((1.0 - d) * rx / 4.0, 0.0, 1.0); // 4-pixel edge
            row[x] = static_cast<uint8_t>(inside * 255.0 + 0.5);
        }
    }
}

void Merge1080p(benchmark::State& state, int threads, MergeRoad road = kInPlace,
                bool person = false) {
    WorkerThreads workers(threads);
    TVXBitmap frame(1920, 1080, vx24RGB), mask(1920, 1080, vx8g);
    Randomise(frame, 1);
    if (person)
        PersonMask(mask);
    else
        Randomise(mask, 2);
    TVXBitmap background(1920, 1080, vx24RGB), output(1920, 1080, vx24RGB);
    Randomise(background, 3);
    TVistrelProc proc;
    proc.AutoUndo = false;
    proc.AttachBitmap(road == kInPlace ? &background : &output);
    for (auto _ : state) {
        if (road == kCopyThenMerge) output.AssignFrom(&background);
        proc.MergeThroughMask(&frame, &mask, road == kOver ? &background : nullptr);
        benchmark::DoNotOptimize(proc.CurrentBitmap()->RowPointer(0));
    }
}

void Resample(benchmark::State& state, int sw, int sh, int dw, int dh, TResampleFilter filter,
              int threads) {
    WorkerThreads workers(threads);
    TVXBitmap source(sw, sh, vx24RGB), destination(dw, dh, vx24RGB);
    Randomise(source, 4);
    for (auto _ : state) {
        ResampleBitmap(source, destination, filter);
        benchmark::DoNotOptimize(destination.RowPointer(0));
    }
}

} // namespace

#define PROC_FIGURE(name, call)                                                                    \
    static void name(benchmark::State& state) {                                                    \
        call;                                                                                      \
    }                                                                                              \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->MinTime(0.5)

PROC_FIGURE(merge_1080p_ms, Merge1080p(state, 0));
PROC_FIGURE(merge_1080p_t1_ms, Merge1080p(state, 1));
PROC_FIGURE(merge_1080p_t2_ms, Merge1080p(state, 2));
PROC_FIGURE(merge_copy_then_merge_1080p_ms, Merge1080p(state, 0, kCopyThenMerge));
PROC_FIGURE(merge_over_background_1080p_ms, Merge1080p(state, 0, kOver));
PROC_FIGURE(merge_person_1080p_ms, Merge1080p(state, 0, kInPlace, true));
PROC_FIGURE(merge_person_over_background_1080p_ms, Merge1080p(state, 0, kOver, true));

#define RESAMPLE_FIGURES(name, sw, sh, dw, dh, filter)                                             \
    PROC_FIGURE(name##_ms, Resample(state, sw, sh, dw, dh, filter, 0));                            \
    PROC_FIGURE(name##_t1_ms, Resample(state, sw, sh, dw, dh, filter, 1));                         \
    PROC_FIGURE(name##_t2_ms, Resample(state, sw, sh, dw, dh, filter, 2))

RESAMPLE_FIGURES(resample_none_640x480_to_1920x1080, 640, 480, 1920, 1080, rfNone);
RESAMPLE_FIGURES(resample_none_1920x1080_to_640x480, 1920, 1080, 640, 480, rfNone);
RESAMPLE_FIGURES(resample_fastlinear_4000x3000_to_1920x1080, 4000, 3000, 1920, 1080, rfFastLinear);
RESAMPLE_FIGURES(resample_lanczos3_4000x3000_to_1000x750, 4000, 3000, 1000, 750, rfLanczos3);
RESAMPLE_FIGURES(resample_bicubic_1920x1080_to_3840x2160, 1920, 1080, 3840, 2160, rfBicubic);

namespace {

// The background blur (strength 15, at least as wide as a Gaussian of sigma 15) of a 1080p
// colour frame of the scene generator: frame 1 of "noise3", the frame the peer script's
// peer_box_blur31_1920x1080_ms gives OpenCV's 31 x 31 box blur.
void blur_background_1920x1080_ms(benchmark::State& state) {
    using namespace ombrix::testing;
    const NamedConditions* noise = nullptr;
    for (const NamedConditions& c : CameraConditions())
        if (c.name == "noise3") noise = &c;
    if (!noise) {
        state.SkipWithError("no noise3 scene");
        return;
    }
    std::vector<uint8_t> bgr, truth;
    SyntheticScene(noise->conditions, 1920, 1080).Render(1, bgr, truth);
    TVXBitmap frame, out;
    if (!frame.Prepare(1920, 1080, vx24RGB)) {
        state.SkipWithError("no memory");
        return;
    }
    for (int y = 0; y < 1080; ++y)
        std::memcpy(frame.RowPointer(y), bgr.data() + size_t{5760} * y, 5760);
    TVXBackgroundBlur blur;
    blur.Apply(frame, out);
    for (auto _ : state) {
        blur.Apply(frame, out);
        benchmark::DoNotOptimize(out.RowPointer(540));
    }
}

} // namespace

BENCHMARK(blur_background_1920x1080_ms)->Unit(benchmark::kMillisecond)->UseRealTime();
