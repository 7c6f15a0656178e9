// Each method on a small version of the synthetic scenes, run the program's way:
// learning until frame 180, frozen after. The bars sit well below what the methods
// reach (each test names the measured figure) and far above what a broken method
// gives: a mask of all foreground scores F of about 0.1, all background 0.
#include "ombrix/testing/scene_score.h"

#include <gtest/gtest.h>

using namespace ombrix::testing;

namespace {

constexpr MethodKind kAll[] = {MethodKind::Mog, MethodKind::Mog2, MethodKind::Knn, MethodKind::Gmg};

std::vector<Score> ScoreSmall(SceneKind kind) {
    SyntheticScene scene(kind, 160, 120, 1);
    return ScoreScene(kAll, scene, 240, 180);
}

void ExpectF(const std::vector<Score>& scores, MethodKind m, double bar) {
    const Score& s = scores[static_cast<int>(m)];
    EXPECT_GE(s.f, bar) << "method " << static_cast<int>(m) << ": precision " << s.precision
                        << ", recall " << s.recall;
}

TEST(Accuracy, PlainScene) {
    const auto scores = ScoreSmall(SceneKind::Plain); // measured F: 1.00, 0.997, 0.996, 0.995
    for (MethodKind m : kAll) ExpectF(scores, m, 0.9);
}

TEST(Accuracy, NoiseAndDrift) {
    const auto scores = ScoreSmall(SceneKind::NoiseDrift); // measured F: 0.96, 0.83, 0.90, 0.99
    ExpectF(scores, MethodKind::Mog, 0.85);
    ExpectF(scores, MethodKind::Mog2, 0.75);
    ExpectF(scores, MethodKind::Knn, 0.8);
    ExpectF(scores, MethodKind::Gmg, 0.9);
}

TEST(Accuracy, ShadowsAreNotForeground) {
    // Measured F: MOG2 0.995, KNN 0.99; MOG and GMG, which mark no shadows, 0.71 and 0.70.
    const auto scores = ScoreSmall(SceneKind::Shadows);
    ExpectF(scores, MethodKind::Mog2, 0.9);
    ExpectF(scores, MethodKind::Knn, 0.85);
    EXPECT_GT(scores[1].precision, scores[0].precision + 0.2);
}

} // namespace
