// The learning schedule of the program, applied to a synthetic scene.
#include "ombrix/testing/scene_score.h"

#include <stdexcept>

namespace ombrix::testing {

// Replays one rendered scene through a separate subtractor per method and turns the foreground
// masks into accuracy figures. ScoreScene sets up its subtractors through
// ConfigureProgramDefaults, then feeds them the frames in ascending order, because the model held
// at the freeze comes from the frames before it. Pixel counts gathered over the frozen frames are
// summed per method and become precision, recall and F once the last frame is done.
Status ConfigureProgramDefaults(Subtractor& s, MethodKind kind) {
    switch (kind) {
    case MethodKind::Mog: return s.ConfigureMOG({200, 5, 0.7, 0.0});
    case MethodKind::Mog2: return s.ConfigureMOG2({500, 16.0, true});
    case MethodKind::Knn: return s.ConfigureKNN({500, 400.0, true});
    case MethodKind::Gmg: return s.ConfigureGMG({120, 0.8});
    }
    return kOmbrixInvalidArg;
}

std::vector<Score> ScoreScene(std::span<const MethodKind> kinds, const SyntheticScene& scene,
                              int frames, int frozenFrom, bool lightCompensation) {
    const size_t n = kinds.size();
    std::vector<Subtractor> subtractors(n);
    for (size_t m = 0; m < n; ++m) {
        if (ConfigureProgramDefaults(subtractors[m], kinds[m]) != kOmbrixOk)
            throw std::logic_error("configuration refused");
        subtractors[m].SetLightCompensation(lightCompensation);
    }
    const int w = scene.Width(), h = scene.Height();
    // One mask serves all methods in turn, so a method's counts must be taken before the next
    // Process call.
    std::vector<uint8_t> bgr, truth, mask(static_cast<size_t>(w) * h);
    std::vector<const uint8_t*> rows(h);
    struct Counts {
        long long truePositive = 0, falsePositive = 0, falseNegative = 0;
    };
    std::vector<Counts> counts(n);
    for (int t = 1; t <= frames; ++t) {
        scene.Render(t, bgr, truth);
        // Render resizes bgr, which may move its storage, so the row pointers are taken again
        // after it.
        for (int y = 0; y < h; ++y) rows[y] = bgr.data() + static_cast<size_t>(y) * w * 3;
        const double rate = t < frozenFrom ? -1.0 : 0.0;
        for (size_t m = 0; m < n; ++m) {
            if (subtractors[m].Process({w, h, 3, rows.data()}, rate, {mask.data(), w}) != kOmbrixOk)
                throw std::logic_error("frame refused");
            if (t < frozenFrom) continue;
            Counts& c = counts[m];
            for (size_t i = 0; i < mask.size(); ++i) {
                const bool said = mask[i] == kMaskForeground, is = truth[i] == kTruthObject;
                c.truePositive += said && is;
                c.falsePositive += said && !is;
                c.falseNegative += !said && is;
            }
        }
    }
    std::vector<Score> scores(n);
    for (size_t m = 0; m < n; ++m) {
        const Counts& c = counts[m];
        Score& s = scores[m];
        // A ratio with nothing to count keeps its default 0 instead of dividing by zero. 30 true
        // and 10 false positives give 0.75.
        if (c.truePositive + c.falsePositive > 0)
            s.precision = double(c.truePositive) / double(c.truePositive + c.falsePositive);
        if (c.truePositive + c.falseNegative > 0)
            s.recall = double(c.truePositive) / double(c.truePositive + c.falseNegative);
        // Precision 0.75 and recall 0.6 give 0.9 / 1.35, about 0.667.
        if (s.precision + s.recall > 0) s.f = 2 * s.precision * s.recall / (s.precision + s.recall);
    }
    return scores;
}

} // namespace ombrix::testing
