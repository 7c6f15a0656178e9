// The subtractor: argument checks at the border, configuration rules, model
// restarts, the frozen model, shadows, channel layouts and threading invariants.
#include "ombrix/avx2_available.h"
#include "ombrix/library_object.h"
#include "ombrix/ref_counted.h"
#include "ombrix/subtractor.h"
#include "ombrix/testing/scene_score.h"
#include "ombrix/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace ombrix;
using namespace ombrix::testing;

namespace {

// A frame held in memory, rows top-down and tightly packed.
struct Frame {
    int w, h, channels;
    std::vector<uint8_t> pixels;
    std::vector<const uint8_t*> rows;

    Frame(int width, int height, int c, uint8_t value)
        : w(width)
        , h(height)
        , channels(c)
        , pixels(static_cast<size_t>(width) * height * c, value) {
        for (int y = 0; y < h; ++y) rows.push_back(pixels.data() + static_cast<size_t>(y) * w * c);
    }
    void Fill(int x0, int y0, int x1, int y1, uint8_t value) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                for (int c = 0; c < channels; ++c)
                    pixels[(static_cast<size_t>(y) * w + x) * channels + c] = value;
    }
    Frame(const Frame&) = delete; // rows point into this frame's own pixels
    FrameView View() const { return {w, h, channels, rows.data()}; }
};

struct Mask {
    int w, h;
    std::vector<uint8_t> pixels;
    Mask(int width, int height)
        : w(width)
        , h(height)
        , pixels(static_cast<size_t>(width) * height) {}
    MaskView View() { return {pixels.data(), w}; }
    uint8_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * w + x]; }
};

// Each method with parameters that let a short test reach its detecting phase.
struct MethodCase {
    const char* name;
    std::function<Status(Subtractor&)> configure;
    uint8_t shadowLabel; // what a darker copy of the background is marked
};
const MethodCase kMethods[] = {
    {"MOG",
     [](Subtractor& s) {
         return s.ConfigureMOG({200, 5, 0.7, 0.0});
     },
     kMaskForeground},
    {"MOG2",
     [](Subtractor& s) {
         return s.ConfigureMOG2({500, 16.0, true});
     },
     kMaskShadow},
    {"KNN",
     [](Subtractor& s) {
         return s.ConfigureKNN({500, 400.0, true});
     },
     kMaskShadow},
    {"GMG",
     [](Subtractor& s) {
         return s.ConfigureGMG({5, 0.8});
     },
     kMaskForeground},
};

// Learns a uniform frame of `value` for `frames` frames.
void Learn(Subtractor& s, const Frame& frame, int frames) {
    Mask mask(frame.w, frame.h);
    for (int t = 0; t < frames; ++t)
        ASSERT_EQ(s.Process(frame.View(), -1.0, mask.View()), kOmbrixOk);
}

TEST(Subtractor, DetectsObjectsAndShadowsOnEveryChannelLayout) {
    for (const MethodCase& m : kMethods)
        for (int channels : {1, 3, 4}) {
            SCOPED_TRACE(std::string(m.name) + " with " + std::to_string(channels) + " channels");
            Subtractor s;
            ASSERT_EQ(m.configure(s), kOmbrixOk);
            Frame background(16, 12, channels, 100);
            Learn(s, background, 30);
            Frame frame(16, 12, channels, 100);
            frame.Fill(0, 0, 6, 12, 60);    // the background at 0.6: a shadow
            frame.Fill(10, 0, 16, 12, 250); // something bright
            Mask mask(16, 12);
            ASSERT_EQ(s.Process(frame.View(), 0.0, mask.View()), kOmbrixOk);
            // The opening of GMG's mask trims a pixel at a corner; look inside.
            EXPECT_EQ(mask.At(2, 6), m.shadowLabel);
            EXPECT_EQ(mask.At(13, 6), kMaskForeground);
            EXPECT_EQ(mask.At(8, 6), kMaskBackground);
        }
}

TEST(Subtractor, UnconfiguredRunsMog2WithShadowsAndShadowsCanBeOff) {
    // The shadow covers part of the picture: the whole picture darker is a change of light.
    Frame background(8, 8, 3, 100), shadow(8, 8, 3, 100);
    shadow.Fill(0, 0, 3, 8, 60);
    Mask mask(8, 8);
    Subtractor fresh;
    Learn(fresh, background, 20);
    ASSERT_EQ(fresh.Process(shadow.View(), 0.0, mask.View()), kOmbrixOk);
    EXPECT_EQ(mask.At(1, 4), kMaskShadow);

    Subtractor plain;
    ASSERT_EQ(plain.ConfigureMOG2({500, 16.0, false}), kOmbrixOk);
    Learn(plain, background, 20);
    ASSERT_EQ(plain.Process(shadow.View(), 0.0, mask.View()), kOmbrixOk);
    EXPECT_EQ(mask.At(1, 4), kMaskForeground);
}

TEST(Subtractor, FrozenModelKeepsEveryStateByteWhileDetecting) {
    for (const MethodCase& m : kMethods) {
        SCOPED_TRACE(m.name);
        SyntheticScene scene(SceneKind::Shadows, 64, 48, 3);
        Subtractor s;
        ASSERT_EQ(m.configure(s), kOmbrixOk);
        std::vector<uint8_t> bgr, truth;
        std::vector<const uint8_t*> rows(48);
        Mask mask(64, 48);
        auto run = [&](int t, double rate) {
            scene.Render(t, bgr, truth);
            for (int y = 0; y < 48; ++y) rows[y] = bgr.data() + y * 64 * 3;
            ASSERT_EQ(s.Process({64, 48, 3, rows.data()}, rate, mask.View()), kOmbrixOk);
        };
        for (int t = 1; t <= 30; ++t) run(t, -1.0);
        const std::vector<uint8_t> learned = s.StateBytes();
        ASSERT_FALSE(learned.empty());
        long long foreground = 0;
        for (int t = 31; t <= 40; ++t) {
            run(t, 0.0);
            for (uint8_t v : mask.pixels) foreground += v == kMaskForeground;
        }
        EXPECT_EQ(s.StateBytes(), learned);
        EXPECT_GT(foreground, 0) << "detection goes on";
        run(41, 0.5);
        EXPECT_NE(s.StateBytes(), learned) << "the state seen is the state that learns";
    }
}

// A frozen MOG or MOG2 decides its first frozen frame from the float model and later ones
// from compact entries made then; a frame's mask must not depend on which it was, on any
// channel layout, over noise, shadows and objects that left several modes where they passed.
TEST(Subtractor, FrozenMaskDoesNotDependOnWhichFrozenFrameItIs) {
    constexpr int W = 96, H = 72, kLearned = 60;
    SyntheticScene scene(SceneKind::Shadows, W, H, 5);
    for (const MethodCase& method : {kMethods[0], kMethods[1]})
        for (int channels : {1, 3, 4}) {
            SCOPED_TRACE(std::string(method.name) + ", " + std::to_string(channels) + " channels");
            std::vector<uint8_t> bgr, truth;
            Frame frame(W, H, channels, 0);
            auto render = [&](int t) {
                scene.Render(t, bgr, truth);
                for (size_t p = 0; p < static_cast<size_t>(W) * H; ++p) {
                    const uint8_t* in = &bgr[3 * p];
                    uint8_t* o = &frame.pixels[channels * p];
                    if (channels == 1) o[0] = static_cast<uint8_t>((in[0] + in[1] + in[2]) / 3);
                    for (int c = 0; c < std::min(channels, 3) && channels > 1; ++c) o[c] = in[c];
                    if (channels == 4) o[3] = 77;
                }
            };
            auto learned = [&](Subtractor& s) {
                ASSERT_EQ(method.configure(s), kOmbrixOk);
                Mask mask(W, H);
                for (int t = 1; t <= kLearned; ++t) {
                    render(t);
                    ASSERT_EQ(s.Process(frame.View(), -1.0, mask.View()), kOmbrixOk);
                }
            };
            Subtractor running;
            learned(running);
            Mask later(W, H), first(W, H);
            for (int t = kLearned + 1; t <= kLearned + 25; ++t) {
                render(t);
                ASSERT_EQ(running.Process(frame.View(), 0.0, later.View()), kOmbrixOk);
                if (t % 8 != 0) continue;
                Subtractor fresh;
                learned(fresh);
                render(t);
                ASSERT_EQ(fresh.Process(frame.View(), 0.0, first.View()), kOmbrixOk);
                ASSERT_EQ(later.pixels, first.pixels) << "frame " << t;
            }
        }
}

// A frozen GMG decides from the background colours it gathered at its first frozen frame;
// each frozen frame's mask must equal that of a twin that judges the same frame by its
// whole histogram (a learning frame at the smallest rate judges before it updates). Noise
// leaves pixels with one, two and more background colours, a band that blinks between two
// far colours leaves both as background, and a threshold this close to 1 makes every
// colour background.
TEST(Subtractor, FrozenGmgDecidesAsItsHistogram) {
    constexpr int W = 96, H = 72, kLearned = 40;
    constexpr double kSmallestRate = 1.0 / 65535;
    SyntheticScene scene(SceneKind::NoiseDrift, W, H, 3);
    for (double threshold : {0.8, 0.6, 1 - 1e-7})
        for (int channels : {1, 3}) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + ", " +
                         std::to_string(channels) + " channels");
            std::vector<uint8_t> bgr, truth;
            Frame frame(W, H, channels, 0);
            auto render = [&](int t) {
                scene.Render(t, bgr, truth);
                for (size_t p = 0; p < static_cast<size_t>(W) * H; ++p)
                    for (int c = 0; c < channels; ++c)
                        frame.pixels[channels * p + c] =
                            channels == 1 ? static_cast<uint8_t>(
                                                (bgr[3 * p] + bgr[3 * p + 1] + bgr[3 * p + 2]) / 3)
                                          : bgr[3 * p + c];
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < 6 * channels; ++x)
                        frame.pixels[static_cast<size_t>(y) * W * channels + x] = t % 2 ? 40 : 200;
            };
            auto learned = [&](Subtractor& s) {
                ASSERT_EQ(s.ConfigureGMG({20, threshold}), kOmbrixOk);
                s.SetLightCompensation(false);
                Mask mask(W, H);
                for (int t = 1; t <= kLearned; ++t) {
                    render(t);
                    ASSERT_EQ(s.Process(frame.View(), -1.0, mask.View()), kOmbrixOk);
                }
            };
            Subtractor frozen;
            learned(frozen);
            Mask mask(W, H), judged(W, H);
            int foreground = 0;
            for (int t = kLearned + 1; t <= kLearned + 12; ++t) {
                render(t);
                ASSERT_EQ(frozen.Process(frame.View(), 0.0, mask.View()), kOmbrixOk);
                foreground += static_cast<int>(
                    std::count(mask.pixels.begin(), mask.pixels.end(), kMaskForeground));
                if (t % 4 > 1) continue; // both colours of the band
                Subtractor twin;
                learned(twin);
                render(t);
                ASSERT_EQ(twin.Process(frame.View(), kSmallestRate, judged.View()), kOmbrixOk);
                ASSERT_EQ(mask.pixels, judged.pixels) << "frame " << t;
            }
            if (threshold < 0.9) {
                EXPECT_GT(foreground, 0) << "the objects are found";
            }
        }
}

// Every initialisation frame counts at the weight of its colour, on a steady picture too
// (where the frames of a pixel's heaviest colour may be counted before they are added): with
// 300 frames a colour needs 19 of them to be background (threshold 0.8), and more frames in
// a row than a count of 255 holds must all count. Bands of 24 pixels see colours A and B in
// turn; a learning frame of A then takes 2.5 % off B's weight.
TEST(Subtractor, GmgInitialisationWeighsEveryFrameOfEachColour) {
    constexpr int kBand = 24, W = 5 * kBand, H = 16, kFrames = 300;
    constexpr uint8_t A = 100, B = 180;
    struct Band {
        int bFrom, bTo;                     // B in frames [bFrom, bTo], A in the others
        bool bBackground, bBackgroundLater; // after initialisation, after one frame of A
    } bands[] = {
        {0, -1, false, false},    // A throughout
        {282, 300, true, false},  // B for the last 19 frames
        {283, 300, false, false}, // B for the last 18
        {1, 19, true, false},     // B for the first 19
        {274, 300, true, true},   // B for the last 27: A counted 272 frames in a row
    };
    for (bool avx2 : {true, false})
        for (int channels : {1, 3}) {
            SCOPED_TRACE(std::string(avx2 ? "AVX2" : "portable") + ", " + std::to_string(channels) +
                         " channels");
            AllowAvx2(avx2);
            Subtractor s;
            ASSERT_EQ(s.ConfigureGMG({kFrames, 0.8}), kOmbrixOk);
            s.SetLightCompensation(false);
            Frame frame(W, H, channels, A);
            Mask mask(W, H);
            for (int t = 1; t <= kFrames; ++t) {
                for (int k = 0; k < 5; ++k)
                    frame.Fill(k * kBand, 0, (k + 1) * kBand, H,
                               t >= bands[k].bFrom && t <= bands[k].bTo ? B : A);
                ASSERT_EQ(s.Process(frame.View(), -1.0, mask.View()), kOmbrixOk);
            }
            auto expect = [&](uint8_t colour, auto background) {
                frame.Fill(0, 0, W, H, colour);
                ASSERT_EQ(s.Process(frame.View(), 0.0, mask.View()), kOmbrixOk);
                for (int k = 0; k < 5; ++k)
                    EXPECT_EQ(mask.At(k * kBand + kBand / 2, H / 2),
                              background(bands[k]) ? kMaskBackground : kMaskForeground)
                        << "band " << k << ", colour " << int(colour);
            };
            expect(A, [](const Band&) { return true; });
            expect(B, [](const Band& b) { return b.bBackground; });
            frame.Fill(0, 0, W, H, A);
            ASSERT_EQ(s.Process(frame.View(), -1.0, mask.View()), kOmbrixOk);
            expect(B, [](const Band& b) { return b.bBackgroundLater; });
        }
    AllowAvx2(true);
}

TEST(Subtractor, ConfigurationAndNewFrameShapesStartTheModelAfresh) {
    Frame background(8, 8, 3, 100);
    Mask mask(8, 8);
    Subtractor s;
    ASSERT_EQ(s.ConfigureMOG2({500, 16.0, true}), kOmbrixOk);
    Learn(s, background, 20);
    ASSERT_FALSE(s.StateBytes().empty());
    ASSERT_EQ(s.ConfigureMOG2({500, 16.0, true}), kOmbrixOk);
    EXPECT_TRUE(s.StateBytes().empty());

    // A model that knew this frame would call it background; a fresh one knows nothing.
    struct Shape {
        int w, h, channels;
    } others[] = {{6, 4, 3}, {8, 8, 1}, {8, 8, 4}};
    for (const Shape& other : others) {
        Learn(s, background, 20);
        Frame odd(other.w, other.h, other.channels, 100);
        Mask oddMask(other.w, other.h);
        ASSERT_EQ(s.Process(odd.View(), -1.0, oddMask.View()), kOmbrixOk);
        ASSERT_EQ(s.Process(background.View(), 0.0, mask.View()), kOmbrixOk);
        EXPECT_EQ(mask.At(3, 3), kMaskForeground)
            << other.w << "x" << other.h << "x" << other.channels;
    }
}

TEST(Subtractor, ExtremeFrameShapesDetectAnObject) {
    // One pixel, one long row band, one tall column band: each method learns the plain
    // frame, then finds a bright 4 x 4 block in its corner (all of a 1 x 1 frame).
    struct Shape {
        int w, h;
    } shapes[] = {{1, 1}, {16384, 16}, {16, 1024}};
    for (const MethodCase& method : kMethods)
        for (const Shape& shape : shapes) {
            Subtractor s;
            ASSERT_EQ(method.configure(s), kOmbrixOk);
            Frame frame(shape.w, shape.h, 3, 100);
            Learn(s, frame, 30);
            frame.Fill(0, 0, std::min(4, shape.w), std::min(4, shape.h), 250);
            Mask mask(shape.w, shape.h);
            ASSERT_EQ(s.Process(frame.View(), 0.0, mask.View()), kOmbrixOk);
            const bool whole = shape.w * shape.h == 1;
            EXPECT_EQ(mask.At(0, 0), kMaskForeground)
                << method.name << " " << shape.w << "x" << shape.h;
            EXPECT_EQ(mask.At(shape.w - 1, shape.h - 1), whole ? kMaskForeground : kMaskBackground)
                << method.name << " " << shape.w << "x" << shape.h;
        }
}

TEST(Subtractor, RefusedConfigurationKeepsThePreviousOne) {
    Subtractor s;
    ASSERT_EQ(s.ConfigureGMG({120, 0.8}), kOmbrixOk);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::function<Status()> bad[] = {
        [&] {
            return s.ConfigureMOG({0, 5, 0.7, 0});
        },
        [&] {
            return s.ConfigureMOG({200, 0, 0.7, 0});
        },
        [&] {
            return s.ConfigureMOG({200, 1000, 0.7, 0});
        },
        [&] {
            return s.ConfigureMOG({200, 5, 0.0, 0});
        },
        [&] {
            return s.ConfigureMOG({200, 5, 1.5, 0});
        },
        [&] {
            return s.ConfigureMOG({200, 5, nan, 0});
        },
        [&] {
            return s.ConfigureMOG({200, 5, 0.7, -1});
        },
        [&] {
            return s.ConfigureMOG({200, 5, 0.7, nan});
        },
        [&] {
            return s.ConfigureMOG2({-1, 16, true});
        },
        [&] {
            return s.ConfigureMOG2({500, 0, true});
        },
        [&] {
            return s.ConfigureMOG2({500, inf, true});
        },
        [&] {
            return s.ConfigureKNN({500, -400, true});
        },
        [&] {
            return s.ConfigureKNN({0, 400, true});
        },
        [&] {
            return s.ConfigureKNN({500, nan, true});
        },
        [&] {
            return s.ConfigureGMG({0, 0.8});
        },
        [&] {
            return s.ConfigureGMG({120, 1.0});
        },
        [&] {
            return s.ConfigureGMG({120, -0.2});
        },
    };
    for (size_t i = 0; i < std::size(bad); ++i)
        EXPECT_EQ(bad[i](), kOmbrixInvalidArg) << "case " << i;

    // Still GMG, still initialising: all background however plain the object.
    Frame frame(8, 8, 3, 100);
    Mask mask(8, 8);
    Learn(s, frame, 3);
    frame.Fill(0, 0, 8, 8, 250);
    ASSERT_EQ(s.Process(frame.View(), -1.0, mask.View()), kOmbrixOk);
    EXPECT_EQ(mask.pixels, std::vector<uint8_t>(64, kMaskBackground));
}

TEST(Subtractor, LearningRateMustBeFiniteAndAtMostOne) {
    Frame frame(4, 4, 3, 100);
    Mask mask(4, 4);
    Subtractor s;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double rate : {nan, inf, -inf, 1.5})
        EXPECT_EQ(s.Process(frame.View(), rate, mask.View()), kOmbrixInvalidArg) << rate;
    for (double rate : {-7.0, -1.0, 0.0, 0.01, 1.0})
        EXPECT_EQ(s.Process(frame.View(), rate, mask.View()), kOmbrixOk) << rate;
}

TEST(Subtractor, ResultsDoNotDependOnTheThreadCount) {
    for (const MethodCase& m : kMethods) {
        SCOPED_TRACE(m.name);
        SyntheticScene scene(SceneKind::NoiseDrift, 96, 72, 5);
        std::vector<std::vector<uint8_t>> masks[2];
        std::vector<uint8_t> states[2];
        for (int run = 0; run < 2; ++run) {
            SetThreadCount(run == 0 ? 1 : 3);
            Subtractor s;
            ASSERT_EQ(m.configure(s), kOmbrixOk);
            std::vector<uint8_t> bgr, truth;
            std::vector<const uint8_t*> rows(72);
            Mask mask(96, 72);
            for (int t = 1; t <= 24; ++t) {
                scene.Render(t, bgr, truth);
                for (int y = 0; y < 72; ++y) rows[y] = bgr.data() + y * 96 * 3;
                ASSERT_EQ(s.Process({96, 72, 3, rows.data()}, t < 20 ? -1.0 : 0.0, mask.View()),
                          kOmbrixOk);
                masks[run].push_back(mask.pixels);
            }
            states[run] = s.StateBytes();
        }
        SetThreadCount(0);
        EXPECT_TRUE(masks[0] == masks[1]);
        EXPECT_TRUE(states[0] == states[1]);
    }
}

// Runs `configure`d subtractors with the AVX2 row loops and without over frames 1 to
// `frames` of `scene` (its pixels repeated on 1, 3 and 4 channels, the fourth of changing
// values) at the rate rateOf(t), and expects the same masks and the same state.
void ExpectSameWithoutAvx2(const std::function<Status(Subtractor&)>& configure,
                           const SyntheticScene& scene, int frames,
                           const std::function<double(int)>& rateOf) {
    const int w = scene.Width(), h = scene.Height();
    for (int channels : {1, 3, 4}) {
        SCOPED_TRACE("channels " + std::to_string(channels));
        Subtractor portable, fast;
        ASSERT_EQ(configure(portable), kOmbrixOk);
        ASSERT_EQ(configure(fast), kOmbrixOk);
        std::vector<uint8_t> bgr, truth, pixels(static_cast<size_t>(w) * h * channels);
        std::vector<const uint8_t*> rows(h);
        for (int y = 0; y < h; ++y) rows[y] = pixels.data() + static_cast<size_t>(y) * w * channels;
        Mask a(w, h), b(w, h);
        for (int t = 1; t <= frames; ++t) {
            scene.Render(t, bgr, truth);
            for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
                for (int c = 0; c < channels; ++c)
                    pixels[i * channels + c] =
                        c < 3 ? bgr[i * 3 + (channels == 1 ? 1 : c)] : uint8_t(i + t);
            AllowAvx2(false);
            ASSERT_EQ(portable.Process({w, h, channels, rows.data()}, rateOf(t), a.View()),
                      kOmbrixOk);
            AllowAvx2(true);
            ASSERT_EQ(fast.Process({w, h, channels, rows.data()}, rateOf(t), b.View()), kOmbrixOk);
            ASSERT_EQ(a.pixels, b.pixels) << "frame " << t;
        }
        EXPECT_TRUE(portable.StateBytes() == fast.StateBytes());
    }
}

// The AVX2 row loops label and learn as the portable ones, on every channel layout, over
// noise, shadows, objects and a darker light after the model is frozen (which widens KNN's
// reach), and through a few frames learnt at the full rate in between (weights that saturate,
// a model frozen again); the width leaves a tail beyond whole runs of 8 and 32 pixels and the
// row spans two stretches.
TEST(Subtractor, ResultsDoNotDependOnTheAvx2Loops) {
    AllowAvx2(true);
    if (!Avx2Available()) GTEST_SKIP() << "no AVX2";
    SceneConditions conditions{.noiseSigma = 6, .shadows = true, .panels = true};
    conditions.lightFrom = 32;
    conditions.exposureStep = -0.25;
    const SyntheticScene scene(conditions, 605, 40, 3);
    for (const MethodCase& m : kMethods) {
        SCOPED_TRACE(m.name);
        ExpectSameWithoutAvx2(m.configure, scene, 40, [](int t) {
            return t < 25 ? -1.0 : t >= 33 && t < 36 ? 1.0 : 0.0;
        });
    }
}

// The same for MOG's learning loops across its parameters: components narrower than the
// scene's noise or wider, few or many, and weight scales that fall below their fold while
// learning at a fixed rate (on rows of 8 pixels and a few more, which start away from the
// groups of 8 from the second row on).
TEST(Subtractor, MogResultsDoNotDependOnTheAvx2LoopsAcrossItsParameters) {
    AllowAvx2(true);
    if (!Avx2Available()) GTEST_SKIP() << "no AVX2";
    const MogParams kParams[] = {{200, 5, 0.7, 2.0}, {30, 3, 0.5, 30.0}, {50, 1, 0.9, 0.0}};
    const SyntheticScene scene({.noiseSigma = 4, .stoppingObject = true, .panels = true}, 333, 30,
                               5);
    for (const MogParams& p : kParams) {
        SCOPED_TRACE("history " + std::to_string(p.history) + ", mixtures " +
                     std::to_string(p.mixtures));
        ExpectSameWithoutAvx2([&](Subtractor& s) { return s.ConfigureMOG(p); }, scene, 45,
                              [](int t) { return t < 12   ? -1.0
                                                 : t < 40 ? 0.5
                                                          : 0.0; });
    }
}

TEST(Subtractor, FourthChannelIsIgnored) {
    for (const MethodCase& m : kMethods) {
        SCOPED_TRACE(m.name);
        Subtractor three, four;
        ASSERT_EQ(m.configure(three), kOmbrixOk);
        ASSERT_EQ(m.configure(four), kOmbrixOk);
        for (int t = 0; t < 20; ++t) {
            Frame rgb(8, 6, 3, 90), rgbx(8, 6, 4, 90);
            const int x = t % 8;
            rgb.Fill(x, 1, x + 1, 5, 220);
            rgbx.Fill(x, 1, x + 1, 5, 220);
            for (size_t i = 3; i < rgbx.pixels.size(); i += 4)
                rgbx.pixels[i] = static_cast<uint8_t>(i * 37 + t);
            Mask a(8, 6), b(8, 6);
            ASSERT_EQ(three.Process(rgb.View(), t < 15 ? -1.0 : 0.0, a.View()), kOmbrixOk);
            ASSERT_EQ(four.Process(rgbx.View(), t < 15 ? -1.0 : 0.0, b.View()), kOmbrixOk);
            EXPECT_EQ(a.pixels, b.pixels) << "frame " << t;
        }
    }
}

// A foreign image, to reach the checks an image of this module never fails.
class FakeImage final : public TOmbrixImage {
public:
    int32_t rowBytes = 12;
    Status rowStatus = kOmbrixOk;
    uint8_t pixels[4 * 12] = {};

    Status QueryInterface(const TGuid&, void**) override { return kOmbrixNoInterface; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    Status ImageWidth(int32_t* v) override { return *v = 4, kOmbrixOk; }
    Status ImageHeight(int32_t* v) override { return *v = 4, kOmbrixOk; }
    Status ImageChannels(int32_t* v) override { return *v = 3, kOmbrixOk; }
    Status ImageElementType(uint32_t* v) override { return *v = kElementU8, kOmbrixOk; }
    Status ImageRowBytes(int32_t* v) override { return *v = rowBytes, kOmbrixOk; }
    Status SetImageDpi(int32_t) override { return kOmbrixOk; }
    Status ImageRow(int32_t row, void** address) override {
        *address = rowStatus < 0 ? nullptr : pixels + row * 12;
        return rowStatus;
    }
    Status AlphaImage(TOmbrixImage**) override { return kOmbrixNotImplemented; }
    Status HasAlphaImage(int32_t* v) override { return *v = 0, kOmbrixOk; }
    Status FillFromPixels(uint32_t, int32_t, int32_t, const void*, int32_t) override {
        return kOmbrixNotImplemented;
    }
    OMBRIX_IMAGE_RESERVED_SLOTS(OMBRIX_RESERVED_IMPL)
};

TEST(SubtractorObject, ProcessFrameChecksEveryArgument) {
    Ref<TOmbrixLibrary> library(NewLibrary("10.0.0.0"));
    TOmbrixBackgroundSubtractor* raw = nullptr;
    ASSERT_EQ(library->NewSubtractor(&raw), kOmbrixOk);
    Ref<TOmbrixBackgroundSubtractor> s(raw);

    auto image = [&](int32_t w, int32_t h, uint32_t type, int32_t channels) {
        TOmbrixImage* made = nullptr;
        EXPECT_EQ(library->NewImage(w, h, type, channels, &made), kOmbrixOk);
        return Ref<TOmbrixImage>(made);
    };
    struct Case {
        const char* what;
        int32_t w, h;
        uint32_t type;
        int32_t channels;
        double rate;
        Status status;
    } cases[] = {
        {"8-bit colour", 4, 3, kElementU8, 3, -1.0, kOmbrixOk},
        {"8-bit grey", 4, 3, kElementU8, 1, -1.0, kOmbrixOk},
        {"two channels", 4, 3, kElementU8, 2, -1.0, kOmbrixInvalidArg},
        {"16-bit", 4, 3, kElementU16, 3, -1.0, kOmbrixInvalidArg},
        {"float", 4, 3, kElementF32, 1, -1.0, kOmbrixInvalidArg},
        {"bits", 4, 3, kElementBit, 1, -1.0, kOmbrixInvalidArg},
        {"empty", 0, 0, kElementU8, 3, -1.0, kOmbrixInvalidArg},
        {"NaN rate", 4, 3, kElementU8, 3, std::numeric_limits<double>::quiet_NaN(),
         kOmbrixInvalidArg},
    };
    for (const Case& c : cases) {
        Ref<TOmbrixImage> frame = image(c.w, c.h, c.type, c.channels);
        TOmbrixImage* mask = reinterpret_cast<TOmbrixImage*>(&raw);
        EXPECT_EQ(s->ProcessFrame(frame.get(), c.rate, &mask), c.status) << c.what;
        if (c.status < 0) {
            EXPECT_EQ(mask, nullptr) << c.what;
            continue;
        }
        Ref<TOmbrixImage> held(mask);
        int32_t w = 0, h = 0, channels = 0;
        uint32_t type = 9;
        ASSERT_EQ(mask->ImageWidth(&w), kOmbrixOk);
        ASSERT_EQ(mask->ImageHeight(&h), kOmbrixOk);
        ASSERT_EQ(mask->ImageChannels(&channels), kOmbrixOk);
        ASSERT_EQ(mask->ImageElementType(&type), kOmbrixOk);
        EXPECT_EQ(w * 1000 + h * 100 + channels * 10 + static_cast<int>(type), 4310) << c.what;
    }

    Ref<TOmbrixImage> frame = image(4, 3, kElementU8, 3);
    TOmbrixImage* mask = nullptr;
    EXPECT_EQ(s->ProcessFrame(nullptr, -1.0, &mask), kOmbrixPointer);
    EXPECT_EQ(s->ProcessFrame(frame.get(), -1.0, nullptr), kOmbrixPointer);

    FakeImage foreign;
    ASSERT_EQ(s->ProcessFrame(&foreign, -1.0, &mask), kOmbrixOk);
    mask->Release();
    foreign.rowBytes = 11;
    EXPECT_EQ(s->ProcessFrame(&foreign, -1.0, &mask), kOmbrixInvalidArg)
        << "rows shorter than the pixels";
    foreign.rowBytes = 12;
    foreign.rowStatus = kOmbrixFail;
    EXPECT_EQ(s->ProcessFrame(&foreign, -1.0, &mask), kOmbrixFail);
    EXPECT_EQ(mask, nullptr);

    EXPECT_EQ(s->ConfigureMOG(200, 5, 0.7, 0.0), kOmbrixOk);
    EXPECT_EQ(s->ConfigureMOG(200, 5, 0.7, -3.0), kOmbrixInvalidArg);
    EXPECT_EQ(s->ConfigureMOG2(500, 16.0, kOmbrixTrue), kOmbrixOk);
    EXPECT_EQ(s->ConfigureKNN(500, 0.0, kOmbrixTrue), kOmbrixInvalidArg);
    EXPECT_EQ(s->ConfigureGMG(120, 0.8), kOmbrixOk);
}

} // namespace
