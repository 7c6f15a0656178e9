// Each method on a small version of every camera condition of the synthetic scenes,
// run the program's way: learning until frame 200, frozen from there to frame 400.
// Each bar sits a little below what the method measured at this size (in the
// comment beside it) and above what the faults it guards against gave: MOG with
// components narrower than the noise scored 0.94 under gain drift and 0.77 with
// shadows, and a frozen MOG that did not look at the neighbours 0.97 under shake. A
// mask of all foreground scores F of about 0.1, all background 0.
#include "ombrix/testing/scene_score.h"

#include <gtest/gtest.h>

#include <string>

using namespace ombrix::testing;

namespace {

constexpr MethodKind kAll[] = {MethodKind::Mog, MethodKind::Mog2, MethodKind::Knn, MethodKind::Gmg};

struct Bars {
    const char* condition;
    double mog, mog2, knn, gmg;
};

// Measured F at 160 x 120 (MOG, MOG2, KNN, GMG) in the comments.
constexpr Bars kBars[] = {
    {"plain", 0.97, 0.97, 0.97, 0.97},       // 1.00 0.999 0.998 0.996
    {"noise3", 0.97, 0.97, 0.97, 0.96},      // 1.00 0.999 0.998 0.995
    {"noise6", 0.97, 0.97, 0.93, 0.95},      // 1.00 0.999 0.965 0.989
    {"noise10", 0.97, 0.97, 0.42, 0.5},      // 1.00 0.999 0.467 0.564
    {"gain_up", 0.98, 0.97, 0.97, 0.96},     // 1.00 0.999 0.998 0.993
    {"gain_down", 0.98, 0.97, 0.97, 0.96},   // 1.00 0.999 0.998 0.992
    {"noise6_gain", 0.98, 0.97, 0.88, 0.95}, // 1.00 0.999 0.912 0.987
    {"shadows", 0.83, 0.96, 0.96, 0.73},     // 0.841 0.996 0.996 0.767
    {"mixed", 0.83, 0.96, 0.92, 0.73},       // 0.835 0.995 0.951 0.762
    {"water", 0.97, 0.97, 0.91, 0.96},       // 0.999 0.998 0.946 0.993
    {"shake", 0.99, 0.96, 0.79, 0.95},       // 1.00 0.996 0.824 0.982
    {"stopping", 0.97, 0.96, 0.96, 0.96},    // 0.988 0.997 0.998 0.995
    {"edges", 0.97, 0.95, 0.95, 0.94},       // 0.992 0.973 0.972 0.966
};

void PrintTo(const Bars& bars, std::ostream* out) {
    *out << bars.condition;
}

class CameraCondition : public ::testing::TestWithParam<Bars> {};

TEST_P(CameraCondition, EveryMethodHoldsItsBar) {
    const Bars& bars = GetParam();
    const SceneConditions* conditions = nullptr;
    for (const NamedConditions& c : CameraConditions())
        if (c.name == bars.condition) conditions = &c.conditions;
    ASSERT_NE(conditions, nullptr);
    const SyntheticScene scene(*conditions, 160, 120, 1);
    const auto scores = ScoreScene(kAll, scene, 400, 200);
    const double bar[] = {bars.mog, bars.mog2, bars.knn, bars.gmg};
    for (size_t m = 0; m < std::size(kAll); ++m)
        EXPECT_GE(scores[m].f, bar[m]) << "method " << m << ": precision " << scores[m].precision
                                       << ", recall " << scores[m].recall;
}

INSTANTIATE_TEST_SUITE_P(Accuracy, CameraCondition, ::testing::ValuesIn(kBars),
                         [](const auto& info) { return std::string(info.param.condition); });

// A large object that enters after the freeze and stays, of a colour close to the
// background's brightness (the light conditions' steady scenes). MOG whose components kept the
// noise sigma's width across their colour took a fifth of it for background (F 0.88), and
// MOG2 that took a pixel darker along any background mode for a shadow, the wide modes of
// objects that crossed while it learned among them, a tenth (0.94, 0.91 with noise).
TEST(Accuracy, EnteringObjectNearTheBackgroundStandsOut) {
    constexpr MethodKind kMixtures[] = {MethodKind::Mog, MethodKind::Mog2};
    struct Case {
        const char* condition;
        double mog, mog2;
    } cases[] = {
        {"entry", 0.93, 0.99},        // 0.952 0.9998
        {"entry_noise6", 0.93, 0.97}, // 0.952 0.987
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.condition);
        const SceneConditions* conditions = nullptr;
        for (const NamedConditions& c : LightConditions())
            if (c.name == k.condition) conditions = &c.conditions;
        ASSERT_NE(conditions, nullptr);
        const auto scores =
            ScoreScene(kMixtures, SyntheticScene(*conditions, 160, 120, 1), 400, 200);
        EXPECT_GE(scores[0].f, k.mog) << "MOG recall " << scores[0].recall;
        EXPECT_GE(scores[1].f, k.mog2) << "MOG2 recall " << scores[1].recall;
    }
}

TEST(Accuracy, EveryConditionHasBars) {
    EXPECT_EQ(CameraConditions().size(), std::size(kBars));
}

} // namespace
