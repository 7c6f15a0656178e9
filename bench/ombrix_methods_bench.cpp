// Figures of the four background methods: milliseconds per frame while learning
// (rate -1) and with the model frozen (rate 0), at 640 x 480 and 1920 x 1080 on one
// and two threads (m_learn_640x480_t1_ms ...) and model bytes per pixel
// (m_bytes_per_pixel), and what light compensation costs a frozen 1920 x 1080 frame whose
// light holds: compensation_cost_1920x1080_m_ms (with less without), beside
// m_frozen_light_on_1920x1080_ms and m_frozen_light_off_1920x1080_ms, timed alternately on
// the same frames. Their accuracy on the camera conditions of the synthetic
// scenes is scored beside a peer by peer/compare.py.
#include "ombrix/testing/scene_score.h"
#include "ombrix/thread_pool.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace ombrix;
using namespace ombrix::testing;

namespace {

constexpr int kSpeedFrames = 8; // frames cycled through while timing

// A few frames of the noisy drifting scene at one size, rendered once.
struct Clip {
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::vector<const uint8_t*>> rows;
    mutable std::vector<uint8_t> mask;

    Clip(int w, int h)
        : width(w)
        , height(h)
        , mask(static_cast<size_t>(w) * h) {
        SyntheticScene scene(SceneKind::NoiseDrift, w, h, 1);
        std::vector<uint8_t> truth;
        frames.resize(kSpeedFrames);
        rows.resize(kSpeedFrames);
        for (int t = 0; t < kSpeedFrames; ++t) {
            scene.Render(t + 1, frames[t], truth);
            for (int y = 0; y < h; ++y)
                rows[t].push_back(frames[t].data() + static_cast<size_t>(y) * w * 3);
        }
    }
    FrameView Frame(int t) const { return {width, height, 3, rows[t % kSpeedFrames].data()}; }
};

const Clip& ClipOf(int w, int h) {
    static std::map<std::pair<int, int>, std::unique_ptr<Clip>> clips;
    auto& clip = clips[{w, h}];
    if (!clip) clip = std::make_unique<Clip>(w, h);
    return *clip;
}

// One subtractor per method and size, past its warm-up (GMG past initialisation),
// shared by that method's timings at that size.
Subtractor& TrainedOf(MethodKind kind, const Clip& clip) {
    static std::map<std::pair<int, int>, std::unique_ptr<Subtractor>> trained;
    auto& s = trained[{static_cast<int>(kind), clip.width}];
    if (!s) {
        s = std::make_unique<Subtractor>();
        if (ConfigureProgramDefaults(*s, kind) != kOmbrixOk) return *s;
        const int warmUp = kind == MethodKind::Gmg ? 130 : 40;
        for (int t = 0; t < warmUp; ++t)
            (void)s->Process(clip.Frame(t), -1.0, {clip.mask.data(), clip.width});
    }
    return *s;
}

void TimeFrames(benchmark::State& state, MethodKind kind, int w, int h, double rate, int threads) {
    const Clip& clip = ClipOf(w, h);
    Subtractor& s = TrainedOf(kind, clip);
    SetThreadCount(threads);
    int t = 0;
    for (auto _ : state) {
        if (s.Process(clip.Frame(t++), rate, {clip.mask.data(), w}) != kOmbrixOk) {
            state.SkipWithError("frame refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    SetThreadCount(0);
}

// Frozen frames with light compensation on and off in turn, on the same model and frames.
void CompensationCost(benchmark::State& state, MethodKind kind, const std::string& name) {
    const Clip& clip = ClipOf(1920, 1080);
    Subtractor& s = TrainedOf(kind, clip);
    using Clock = std::chrono::steady_clock;
    Clock::duration on{}, off{};
    long long pairs = 0;
    int t = 0;
    for (auto _ : state) {
        // Each pair runs in the other order from the last, so neither side always comes
        // first or always gets the same frames.
        for (int half = 0; half < 2; ++half) {
            const bool light = (half == 0) == (pairs % 2 == 0);
            s.SetLightCompensation(light);
            const auto start = Clock::now();
            if (s.Process(clip.Frame(t++), 0.0, {clip.mask.data(), clip.width}) != kOmbrixOk) {
                state.SkipWithError("frame refused");
                break;
            }
            (light ? on : off) += Clock::now() - start;
        }
        ++pairs;
    }
    s.SetLightCompensation(true);
    auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(pairs);
    };
    if (pairs == 0) return;
    state.counters[name + "_frozen_light_on_1920x1080_ms"] = ms(on);
    state.counters[name + "_frozen_light_off_1920x1080_ms"] = ms(off);
    state.counters["compensation_cost_1920x1080_" + name + "_ms"] = ms(on) - ms(off);
}

void BytesPerPixel(benchmark::State& state, MethodKind kind) {
    const Clip& clip = ClipOf(640, 480);
    Subtractor s;
    for (auto _ : state) {
        if (ConfigureProgramDefaults(s, kind) != kOmbrixOk ||
            s.Process(clip.Frame(0), -1.0, {clip.mask.data(), clip.width}) != kOmbrixOk)
            state.SkipWithError("frame refused");
    }
    state.counters[std::string(kMethods[static_cast<int>(kind)].name) + "_bytes_per_pixel"] =
        static_cast<double>(s.ModelBytes()) / (640.0 * 480.0);
}

int Register() {
    struct Size {
        int w, h;
        const char* name;
    };
    constexpr Size kSizes[] = {{640, 480, "640x480"}, {1920, 1080, "1920x1080"}};
    for (const MethodName& m : kMethods) {
        for (const Size& size : kSizes)
            for (const char* phase : {"learn", "frozen"})
                for (int threads : {1, 2}) {
                    const std::string name = std::string(m.name) + "_" + phase + "_" + size.name +
                                             "_t" + std::to_string(threads) + "_ms";
                    const double rate = std::string(phase) == "learn" ? -1.0 : 0.0;
                    benchmark::RegisterBenchmark(name.c_str(), TimeFrames, m.kind, size.w, size.h,
                                                 rate, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->MinTime(0.3)
                        ->UseRealTime();
                }
        benchmark::RegisterBenchmark((std::string(m.name) + "_light_cost").c_str(),
                                     CompensationCost, m.kind, std::string(m.name))
            ->MinTime(1.0)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string(m.name) + "_model").c_str(), BytesPerPixel,
                                     m.kind)
            ->Iterations(1);
    }
    return 0;
}

const int registered = Register();

} // namespace
