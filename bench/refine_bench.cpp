// Figures of the mask refinement (proc/refine_mask.h):
//   refine_1920x1080_ms          every step on (specks, holes, shadows, steadiness, soft edge)
//                                over a 1080p mask of people-sized objects, shadows, holes
//                                and specks, guided by the scene's frame, on 2 threads; the
//                                peer script times OpenCV's 31 x 31 box blur of the same frame
//                                (peer_box_blur31_1920x1080_ms);
//   f_raw_<condition>_<method>, f_refined_<condition>_<method>
//                                F of each method on every camera condition at 320 x 240
//                                without and with refinement (a soft matte counts from 128);
//   edge_sad_<method>, edge_sad_hard_<method>
//                                on the anti-aliased condition "edges": the mean absolute
//                                difference (0 to 1) between the matte and the objects' true
//                                coverage within 3 pixels of their outlines, with the soft
//                                edge and with the hard refined mask.
#include "bitmaps/bitmap.h"
#include "ombrix/testing/scene_score.h"
#include "proc/refine_mask.h"
#include "settings/global_settings.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vistrel;
using namespace ombrix;
using namespace ombrix::testing;

namespace {

constexpr int kFrames = 400, kFrozenFrom = 200;
constexpr int kAccuracyWidth = 320, kAccuracyHeight = 240;

void CopyInto(TVXBitmap& bitmap, const std::vector<uint8_t>& bytes, int rowBytes) {
    for (int y = 0; y < bitmap.Height(); ++y)
        std::memcpy(bitmap.RowPointer(y), bytes.data() + static_cast<size_t>(y) * rowBytes,
                    rowBytes);
}

// The mask of the timing figure: the scene's objects, a shadow beside each, a hole in every
// third one, and 3000 specks of 1 to 9 pixels.
void PeopleAndSpecks(const std::vector<uint8_t>& truth, int w, int h, TVXBitmap& mask) {
    std::mt19937 random(7);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = mask.RowPointer(y);
        for (int x = 0; x < w; ++x) {
            const uint8_t t = truth[static_cast<size_t>(y) * w + x];
            row[x] = t == kTruthObject ? 255 : t == kTruthShadow ? 127 : 0;
        }
    }
    for (int k = 0; k < 3000; ++k) {
        const int x = int(random() % (w - 3)), y = int(random() % (h - 3));
        const int size = 1 + int(random() % 3);
        const uint8_t value = k % 10 == 0 ? 0 : 255; // some specks are holes
        for (int j = 0; j < size; ++j) std::memset(mask.RowPointer(y + j) + x, value, size);
    }
}

void Refine1080(benchmark::State& state) {
    const int w = 1920, h = 1080;
    // The frame the peer script blurs: condition "shadows", frame 1, seed 1.
    SceneConditions conditions;
    for (const NamedConditions& c : CameraConditions())
        if (c.name == "shadows") conditions = c.conditions;
    const SyntheticScene scene(conditions, w, h, 1);
    std::vector<uint8_t> bgr, truth;
    scene.Render(1, bgr, truth);
    TVXBitmap frame(w, h, vx24RGB), mask(w, h, vx8g), work(w, h, vx8g);
    CopyInto(frame, bgr, 3 * w);
    PeopleAndSpecks(truth, w, h, mask);
    TVXMaskRefiner refiner;
    refiner.Options = DefaultRefineOptions();
    refiner.Options.steadyFrames = 3;
    const int saved = VXGlobalSettings().MaxWorkerThreads;
    VXGlobalSettings().MaxWorkerThreads = 2;
    for (auto _ : state) {
        state.PauseTiming();
        for (int y = 0; y < h; ++y) std::memcpy(work.RowPointer(y), mask.RowPointer(y), w);
        state.ResumeTiming();
        refiner.Refine(work, &frame);
        benchmark::ClobberMemory();
    }
    VXGlobalSettings().MaxWorkerThreads = saved;
}

// The pixels within `reach` (chessboard distance) of an outline: where the coverage is
// partial or differs from a neighbour's.
std::vector<uint8_t> EdgeBand(const std::vector<uint8_t>& coverage, int w, int h, int reach) {
    std::vector<uint8_t> edge(coverage.size(), 0), wide(coverage.size(), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const uint8_t c = coverage[i];
            edge[i] = (c != 0 && c != 255) || (x + 1 < w && coverage[i + 1] != c) ||
                      (y + 1 < h && coverage[i + w] != c);
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t any = 0;
            for (int j = std::max(0, y - reach); j <= std::min(h - 1, y + reach) && !any; ++j)
                for (int i = std::max(0, x - reach); i <= std::min(w - 1, x + reach); ++i)
                    if (edge[static_cast<size_t>(j) * w + i]) {
                        any = 1;
                        break;
                    }
            wide[static_cast<size_t>(y) * w + x] = any;
        }
    return wide;
}

struct Counts {
    long long tp = 0, fp = 0, fn = 0;
    void Add(const uint8_t* said, const std::vector<uint8_t>& truth, uint8_t from) {
        for (size_t i = 0; i < truth.size(); ++i) {
            const bool s = said[i] >= from, is = truth[i] == kTruthObject;
            tp += s && is;
            fp += s && !is;
            fn += !s && is;
        }
    }
    double F() const {
        const double p = tp + fp ? double(tp) / double(tp + fp) : 0,
                     r = tp + fn ? double(tp) / double(tp + fn) : 0;
        return p + r > 0 ? 2 * p * r / (p + r) : 0;
    }
};

// Every method over every condition, the program's way (learning to frame 200, frozen to
// 400), scored raw and refined; on "edges" also the band differences.
void Accuracy(benchmark::State& state) {
    const int w = kAccuracyWidth, h = kAccuracyHeight;
    for (auto _ : state) {
        for (const NamedConditions& condition : CameraConditions()) {
            const SyntheticScene scene(condition.conditions, w, h, 1);
            const bool edges = condition.conditions.antialiased;
            struct Run {
                Subtractor subtractor;
                TVXMaskRefiner soft, hard;
                Counts raw, refined;
                double sadSoft = 0, sadHard = 0;
                long long band = 0;
            };
            std::vector<Run> runs(std::size(kMethods));
            for (size_t m = 0; m < runs.size(); ++m) {
                if (ConfigureProgramDefaults(runs[m].subtractor, kMethods[m].kind) != kOmbrixOk)
                    state.SkipWithError("configuration refused");
                runs[m].soft.Options = DefaultRefineOptions();
                runs[m].hard.Options = DefaultRefineOptions();
                runs[m].hard.Options.feather = 0;
            }
            std::vector<uint8_t> bgr, truth, coverage, raw(static_cast<size_t>(w) * h);
            std::vector<const uint8_t*> rows(h);
            TVXBitmap frame(w, h, vx24RGB), soft(w, h, vx8g), hard(w, h, vx8g);
            for (int t = 1; t <= kFrames; ++t) {
                scene.Render(t, bgr, truth, &coverage);
                for (int y = 0; y < h; ++y) rows[y] = bgr.data() + static_cast<size_t>(y) * w * 3;
                CopyInto(frame, bgr, 3 * w);
                const double rate = t < kFrozenFrom ? -1.0 : 0.0;
                std::vector<uint8_t> band;
                if (edges && t >= kFrozenFrom) band = EdgeBand(coverage, w, h, 3);
                for (Run& run : runs) {
                    if (run.subtractor.Process({w, h, 3, rows.data()}, rate, {raw.data(), w}) !=
                        kOmbrixOk)
                        state.SkipWithError("frame refused");
                    CopyInto(soft, raw, w);
                    run.soft.Refine(soft, &frame);
                    if (edges) {
                        CopyInto(hard, raw, w);
                        run.hard.Refine(hard, &frame);
                    }
                    if (t < kFrozenFrom) continue;
                    run.raw.Add(raw.data(), truth, 255);
                    std::vector<uint8_t> matte(static_cast<size_t>(w) * h);
                    for (int y = 0; y < h; ++y)
                        std::memcpy(matte.data() + static_cast<size_t>(y) * w, soft.RowPointer(y),
                                    w);
                    run.refined.Add(matte.data(), truth, 128);
                    if (!edges) continue;
                    for (int y = 0; y < h; ++y) {
                        const uint8_t *s = soft.RowPointer(y), *d = hard.RowPointer(y);
                        for (int x = 0; x < w; ++x) {
                            const size_t i = static_cast<size_t>(y) * w + x;
                            if (!band[i]) continue;
                            run.sadSoft += std::abs(int(s[x]) - int(coverage[i])) / 255.0;
                            run.sadHard += std::abs(int(d[x]) - int(coverage[i])) / 255.0;
                            ++run.band;
                        }
                    }
                }
            }
            for (size_t m = 0; m < runs.size(); ++m) {
                const std::string suffix = std::string(condition.name) + "_" + kMethods[m].name;
                state.counters["f_raw_" + suffix] = runs[m].raw.F();
                state.counters["f_refined_" + suffix] = runs[m].refined.F();
                if (edges && runs[m].band > 0) {
                    state.counters[std::string("edge_sad_") + kMethods[m].name] =
                        runs[m].sadSoft / double(runs[m].band);
                    state.counters[std::string("edge_sad_hard_") + kMethods[m].name] =
                        runs[m].sadHard / double(runs[m].band);
                }
            }
        }
    }
}

BENCHMARK(Refine1080)
    ->Name("refine_1920x1080_ms")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(Accuracy)->Name("refine_accuracy")->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
