// Runs a background method over a synthetic scene the way the program does and
// scores its foreground against the truth.
#pragma once

#include "ombrix/subtractor.h"
#include "ombrix/testing/synthetic_scene.h"

#include <span>
#include <vector>

namespace ombrix::testing {

enum class MethodKind { Mog, Mog2, Knn, Gmg };

// Every method with the short name the figures use.
struct MethodName {
    MethodKind kind;
    const char* name;
};
inline constexpr MethodName kMethods[] = {{MethodKind::Mog, "mog"},
                                          {MethodKind::Mog2, "mog2"},
                                          {MethodKind::Knn, "knn"},
                                          {MethodKind::Gmg, "gmg"}};

// Configures `s` with the program's parameters for `kind`.
[[nodiscard]] Status ConfigureProgramDefaults(Subtractor& s, MethodKind kind);

struct Score {
    double precision = 0, recall = 0, f = 0;
};

// Runs each method of `kinds` on its own subtractor over frames 1 to `frames`
// (each frame rendered once): learning rate -1 before `frozenFrom`, 0 from it on.
// Counts foreground (mask 255) against object truth over frames frozenFrom to
// `frames`; shadow truth and shadow marks count as background. `lightCompensation` is the
// subtractors' setting.
[[nodiscard]] std::vector<Score> ScoreScene(std::span<const MethodKind> kinds,
                                            const SyntheticScene& scene, int frames, int frozenFrom,
                                            bool lightCompensation = true);

} // namespace ombrix::testing
