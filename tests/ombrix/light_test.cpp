// Light compensation: the estimate against a known model (recovers a change, ignores
// objects, stays bounded on hostile frames), and every method on small scenes whose light
// changes after the freeze, with and without compensation.
#include "ombrix/light_compensation.h"
#include "ombrix/subtractor.h"
#include "ombrix/testing/scene_score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace ombrix;
using namespace ombrix::testing;

namespace {

constexpr int W = 64, H = 48;

// A colour model with texture on every channel (40 to 200), and frames made from it.
struct Model {
    std::vector<float> colour = std::vector<float>(static_cast<size_t>(W) * H * 3);
    bool constant = false;
    Model() {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c)
                    colour[(static_cast<size_t>(y) * W + x) * 3 + c] =
                        static_cast<float>(40 + (x * 5 + y * 3 + c * 37) % 160);
    }
    bool operator()(size_t i, float* out) const {
        for (int c = 0; c < 3; ++c) out[c] = constant ? 100.0f : colour[i * 3 + c];
        return true;
    }
};

struct Frame {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(static_cast<size_t>(W) * H * 3);
    std::vector<const uint8_t*> rows;
    Frame() {
        for (int y = 0; y < H; ++y) rows.push_back(pixels.data() + static_cast<size_t>(y) * W * 3);
    }
    Frame(const Frame&) = delete;
    FrameView View() const { return {W, H, 3, rows.data()}; }
};

uint8_t Clip(double v) {
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// The model seen in light (gain per channel, one offset), with the pixels for which
// `object(x, y)` holds painted in a colour of their own.
template <class Object>
void Render(const Model& m, Frame& f, const double (&gain)[3], double offset, Object&& object) {
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t j = (static_cast<size_t>(y) * W + x) * 3 + c;
                f.pixels[j] = object(x, y) ? static_cast<uint8_t>((x * 31 + y * 17 + c * 90) % 256)
                                           : Clip(m.colour[j] * gain[c] + offset);
            }
}

void ExpectBounded(const Light& light) {
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(std::isfinite(light.gain[c]) && std::isfinite(light.offset[c]));
        EXPECT_GE(light.gain[c], kLightGainMin);
        EXPECT_LE(light.gain[c], kLightGainMax);
        EXPECT_LE(std::fabs(light.offset[c]), kLightOffsetMax);
    }
}

TEST(LightEstimate, RecoversGainAndOffsetPastObjectsAndClipping) {
    struct Case {
        const char* name;
        double gain[3], offset;
        double objectShare; // of the picture's width, from the left
    } cases[] = {
        {"exposure up, a third covered", {1.25, 1.25, 1.25}, 0, 1.0 / 3},
        {"exposure down, a third covered", {0.75, 0.75, 0.75}, 0, 1.0 / 3},
        {"white balance", {0.90, 1.0, 1.12}, 0, 0.2},
        {"gain and offset", {1.1, 1.1, 1.1}, -8, 0.4},
    };
    const Model model;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LightCompensation light(W, H, 3);
        Frame frame;
        Render(model, frame, k.gain, k.offset, [&](int x, int) { return x < k.objectShare * W; });
        const FrameView judged = light.Judge(frame.View(), false, model);
        EXPECT_FALSE(light.Unchanged());
        EXPECT_NE(judged.rows, frame.View().rows);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(light.Current().gain[c] * 100 + light.Current().offset[c],
                        k.gain[c] * 100 + k.offset, 1.0);
            EXPECT_NEAR(light.Current().gain[c] * 200 + light.Current().offset[c],
                        k.gain[c] * 200 + k.offset, 1.0);
        }
        // Away from the object and from clipping, the frame is the model again.
        const size_t j = (static_cast<size_t>(H / 2) * W + W - 2) * 3;
        for (int c = 0; c < 3; ++c)
            if (frame.pixels[j + c] < 250) {
                EXPECT_NEAR(judged.rows[H / 2][(W - 2) * 3 + c], model.colour[j + c], 1.5);
            }
    }
}

TEST(LightEstimate, SteadyLightJudgesTheFrameItself) {
    const Model model;
    LightCompensation light(W, H, 3);
    Frame frame;
    Render(model, frame, {1, 1, 1}, 0, [](int x, int y) { return x > 40 && y > 20; });
    EXPECT_EQ(light.Judge(frame.View(), false, model).rows, frame.View().rows);
    EXPECT_TRUE(light.Unchanged());
    light.SetEnabled(false);
    Render(model, frame, {1.3, 1.3, 1.3}, 0, [](int, int) { return false; });
    EXPECT_EQ(light.Judge(frame.View(), false, model).rows, frame.View().rows);
}

// Changes a little past the dead zone, in noise, are found on their first frame: the quick
// look at a few samples that spares a frame in a steady light must not take them for steady.
// Each change lowers the median residual by about a fifth, against the tenth a light needs.
TEST(LightEstimate, SmallChangesInNoiseAreFoundOnTheirFirstFrame) {
    struct Case {
        const char* name;
        double gain[3], offset, sigma; // sigma: of the noise, levels
    } cases[] = {
        {"offset 2 levels, noise 3", {1, 1, 1}, 2.1, 3},
        {"offset 1.4 levels, noise 2", {1, 1, 1}, 1.4, 2},
        {"gain 2 %, noise 3", {1.02, 1.02, 1.02}, 0, 3},
    };
    const Model model;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LightCompensation light(W, H, 3);
        Frame frame;
        for (size_t j = 0; j < frame.pixels.size(); ++j) {
            // Gaussian noise from two hashes of the place (Box-Muller).
            const double u1 = ((static_cast<uint32_t>(j) * 2654435761u) >> 8) / 16777216.0,
                         u2 = ((static_cast<uint32_t>(j) * 2246822519u + 7u) >> 8) / 16777216.0;
            const double n =
                k.sigma * std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(6.283185307179586 * u2);
            frame.pixels[j] = Clip(model.colour[j] * k.gain[j % 3] + k.offset + n);
        }
        (void)light.Judge(frame.View(), false, model);
        EXPECT_FALSE(light.Unchanged());
        for (int c = 0; c < 3; ++c)
            for (double v : {60.0, 180.0})
                EXPECT_NEAR(light.Current().gain[c] * v + light.Current().offset[c],
                            k.gain[c] * v + k.offset, 1.5)
                    << "channel " << c << " at " << v;
    }
}

// A darker frame brought back to the model's light carries its noise times 1 / gain: the
// growth of the expected squared distance to a model sample is the mean of 1 and 1 / gain^2
// for the least gain, and 1 where the light holds or is brighter.
TEST(LightEstimate, NoiseGrowsOnlyWithADarkerLight) {
    const Model model;
    struct Case {
        const char* name;
        double gain[3];
        double growth;
    } cases[] = {
        {"steady", {1, 1, 1}, 1.0},
        {"brighter", {1.25, 1.25, 1.25}, 1.0},
        {"darker", {0.75, 0.75, 0.75}, 0.5 * (1 + 1 / (0.75 * 0.75))},
        {"one channel darker", {0.8, 1.0, 1.12}, 0.5 * (1 + 1 / (0.8 * 0.8))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LightCompensation light(W, H, 3);
        Frame frame;
        Render(model, frame, k.gain, 0, [](int, int) { return false; });
        (void)light.Judge(frame.View(), false, model);
        EXPECT_NEAR(light.NoiseGrowth(), k.growth, 0.02);
    }
}

// Frames that say nothing about the light, or lie about it, leave the estimate finite,
// within its bounds, and where a majority of the picture is one object, the light it had.
TEST(LightEstimate, HostileFramesKeepTheEstimateBounded) {
    Model model, constant;
    constant.constant = true;
    struct Case {
        const char* name;
        const Model* model;
        double gain;
        bool (*object)(int, int);
        bool keepsLight; // the light before the frame holds through it
    } cases[] = {
        {"all black", &model, 0.0, [](int, int) { return false; }, true},
        {"all white", &model, 10.0, [](int, int) { return false; }, true},
        {"90 % object", &model, 1.0, [](int x, int) { return x >= W / 10; }, true},
        {"constant model", &constant, 1.2, [](int, int) { return false; }, false},
        {"constant model, 90 % object", &constant, 1.0, [](int x, int) { return x >= W / 10; },
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LightCompensation light(W, H, 3);
        Frame frame;
        Render(*k.model, frame, {1.2, 1.2, 1.2}, 0, [](int, int) { return false; });
        (void)light.Judge(frame.View(), false, *k.model); // the light is 1.2 now
        const Light before = light.Current();
        const double g[3] = {k.gain, k.gain, k.gain};
        Render(*k.model, frame, g, 0, k.object);
        const FrameView judged = light.Judge(frame.View(), false, *k.model);
        ExpectBounded(light.Current());
        if (k.keepsLight) {
            for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(light.Current().gain[c], before.gain[c]);
        }
        ASSERT_NE(judged.rows, nullptr);
        EXPECT_EQ(judged.width, W);
    }
}

// The program's methods on small scenes whose light changes just after the freeze (GMG needs
// its 120 frames first): F with compensation stays within 0.03 of F in a steady light, and
// without it falls further for the methods a case is hard for, which is what makes each case
// worth its time. MOG's components are 15 levels wide: a brighter picture or a white balance
// stays within them and only a large darkening leaves them; a darker picture passes for
// shadow with MOG2 and KNN.
TEST(LightScenes, EveryMethodHoldsThroughStepRampAndWhiteBalance) {
    constexpr MethodKind kAll[] = {MethodKind::Mog, MethodKind::Mog2, MethodKind::Knn,
                                   MethodKind::Gmg};
    constexpr const char* kNames[] = {"MOG", "MOG2", "KNN", "GMG"};
    constexpr int kFrozen = 140, kFrames = 175;
    const SceneConditions steady{
        .panels = true, .lightFrom = 145, .rampFrames = 15, .entering = true};
    struct Case {
        const char* name;
        double step, ramp;
        bool whiteBalance;
        bool hard[4]; // MOG, MOG2, KNN, GMG
    } cases[] = {
        {"step up", 0.25, 0, false, {false, true, true, true}},
        {"step down", -0.40, 0, false, {true, false, false, true}},
        {"ramp up", 0, 0.30, false, {false, true, true, true}},
        {"ramp down", 0, -0.40, false, {true, false, false, true}},
        {"white balance", 0, 0, true, {false, true, true, true}},
    };
    const auto base = ScoreScene(kAll, SyntheticScene(steady, 96, 72, 2), kFrames, kFrozen);
    for (const Case& k : cases) {
        SceneConditions changed = steady;
        changed.exposureStep = k.step;
        changed.exposureRamp = k.ramp;
        changed.whiteBalanceStep = k.whiteBalance;
        const SyntheticScene scene(changed, 96, 72, 2);
        const auto with = ScoreScene(kAll, scene, kFrames, kFrozen, true);
        const auto without = ScoreScene(kAll, scene, kFrames, kFrozen, false);
        for (size_t m = 0; m < std::size(kAll); ++m) {
            SCOPED_TRACE(std::string(k.name) + ", " + kNames[m]);
            EXPECT_GE(with[m].f, base[m].f - 0.03) << "steady light " << base[m].f;
            if (k.hard[m]) {
                EXPECT_LT(without[m].f, base[m].f - 0.03) << "steady light " << base[m].f;
            }
        }
    }
}

// A noisy scene made a quarter darker after the freeze: compensation brings the frame back
// but multiplies its noise by 4 / 3, which KNN, whose reach did not grow with it, took for
// foreground (F 0.032 below the steady scene's at this size).
TEST(LightScenes, DarkerNoisySceneKeepsItsScore) {
    constexpr MethodKind kKinds[] = {MethodKind::Mog, MethodKind::Mog2, MethodKind::Knn};
    constexpr const char* kNames[] = {"MOG", "MOG2", "KNN"};
    const SceneConditions* steady = nullptr;
    const SceneConditions* darker = nullptr;
    for (const NamedConditions& c : LightConditions()) {
        if (c.name == "entry_noise6") steady = &c.conditions;
        if (c.name == "step_down25_noise6") darker = &c.conditions;
    }
    ASSERT_TRUE(steady && darker);
    const auto base = ScoreScene(kKinds, SyntheticScene(*steady, 160, 120, 1), 400, 200);
    const auto dark = ScoreScene(kKinds, SyntheticScene(*darker, 160, 120, 1), 400, 200);
    for (size_t m = 0; m < std::size(kKinds); ++m)
        EXPECT_GE(dark[m].f, base[m].f - 0.02) << kNames[m] << ": steady light " << base[m].f;
}

// A noise-free picture of flat colours, like a test camera's colour bars, whose values sit
// off the middle of the levels a model may quantise them to: learned, then frozen in the same
// light, it must be judged as it is (a light fitted to the quantisation would carry an object
// one level brighter than the bar under it into the bar's level); made 1.3 times brighter, it
// must be brought back.
TEST(LightScenes, FlatColoursKeepTheirLightUntilItChanges) {
    constexpr int w = 64, h = 48;
    // Seven bars of 191 and 16 per value; the object, 197 on every value, stands on the first.
    constexpr uint8_t kBars[7][3] = {{191, 191, 191}, {16, 191, 191}, {191, 191, 16}, {16, 191, 16},
                                     {191, 16, 191},  {16, 16, 191},  {191, 16, 16}};
    auto object = [](int x, int y) { return x >= 1 && x < 8 && y >= 20 && y < 28; };
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
    std::vector<const uint8_t*> rows(h);
    for (int y = 0; y < h; ++y) rows[y] = bgr.data() + static_cast<size_t>(y) * w * 3;
    auto render = [&](double gain, bool withObject) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    bgr[(static_cast<size_t>(y) * w + x) * 3 + c] =
                        withObject && object(x, y) ? 197 : Clip(kBars[x * 7 / w][c] * gain);
        return FrameView{w, h, 3, rows.data()};
    };
    for (MethodKind kind : {MethodKind::Mog, MethodKind::Mog2, MethodKind::Knn, MethodKind::Gmg}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Subtractor on, off;
        ASSERT_EQ(ConfigureProgramDefaults(on, kind), kOmbrixOk);
        ASSERT_EQ(ConfigureProgramDefaults(off, kind), kOmbrixOk);
        off.SetLightCompensation(false);
        std::vector<uint8_t> a(w * h), b(w * h);
        auto both = [&](const FrameView& frame, double rate) {
            ASSERT_EQ(on.Process(frame, rate, {a.data(), w}), kOmbrixOk);
            ASSERT_EQ(off.Process(frame, rate, {b.data(), w}), kOmbrixOk);
        };
        for (int t = 0; t < 130; ++t) both(render(1.0, false), -1.0);
        both(render(1.0, true), 0.0);
        EXPECT_EQ(a, b);
        both(render(1.3, false), 0.0);
        const auto foreground = [&](const std::vector<uint8_t>& m) {
            return static_cast<double>(std::count(m.begin(), m.end(), kMaskForeground)) / (w * h);
        };
        EXPECT_LT(foreground(a), 0.05);
        EXPECT_GT(foreground(b), 0.5);
    }
}

// A frozen model stays frozen while compensating; and in a steady light compensation
// changes no mask.
TEST(LightScenes, CompensatingNeverLearnsAndSteadyLightKeepsEveryMask) {
    for (MethodKind kind : {MethodKind::Mog, MethodKind::Mog2, MethodKind::Knn, MethodKind::Gmg}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const SceneConditions stepped{
            .panels = true, .lightFrom = 135, .exposureStep = 0.2, .entering = true};
        const SyntheticScene scene(stepped, 64, 48, 3), plain({.panels = true}, 64, 48, 3);
        Subtractor on, off, still;
        ASSERT_EQ(ConfigureProgramDefaults(on, kind), kOmbrixOk);
        ASSERT_EQ(ConfigureProgramDefaults(off, kind), kOmbrixOk);
        ASSERT_EQ(ConfigureProgramDefaults(still, kind), kOmbrixOk);
        off.SetLightCompensation(false);
        std::vector<uint8_t> bgr, truth, a(64 * 48), b(64 * 48);
        std::vector<const uint8_t*> rows(48);
        auto view = [&] {
            for (int y = 0; y < 48; ++y) rows[y] = bgr.data() + y * 64 * 3;
            return FrameView{64, 48, 3, rows.data()};
        };
        std::vector<uint8_t> learned;
        for (int t = 1; t <= 150; ++t) {
            const double rate = t < 130 ? -1.0 : 0.0;
            if (t == 130) learned = still.StateBytes();
            scene.Render(t, bgr, truth);
            ASSERT_EQ(still.Process(view(), rate, {a.data(), 64}), kOmbrixOk);
            plain.Render(t, bgr, truth);
            ASSERT_EQ(on.Process(view(), rate, {a.data(), 64}), kOmbrixOk);
            ASSERT_EQ(off.Process(view(), rate, {b.data(), 64}), kOmbrixOk);
            ASSERT_EQ(a, b) << "frame " << t;
        }
        EXPECT_EQ(still.StateBytes(), learned);
    }
}

} // namespace
