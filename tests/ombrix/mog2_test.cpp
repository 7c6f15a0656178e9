// MOG2's learnt model, one pixel's history at a time: what the program's learning phase
// (199 frames at the automatic rate) makes background and what stays foreground once frozen.
#include "ombrix/subtractor.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

using namespace ombrix;

namespace {

using Colour = std::array<int, 3>;

constexpr int kSize = 8, kLearnt = 199;
constexpr Colour kBackground = {100, 110, 105}, kObject = {205, 45, 210};

struct HistoryCase {
    const char* what;
    std::function<Colour(int)> learnt; // the pixel's colour at learning frame t (from 1)
    Colour frozen;                     // its colour on the first frozen frame
    uint8_t label;
};

const HistoryCase kHistories[] = {
    // An object passing slowly as learning ends is still an object (it covered the pixel
    // for more than a tenth of the frames); one that stayed a fifth of them has become
    // background.
    {"object over the last 23 frames",
     [](int t) { return t > kLearnt - 23 ? kObject : kBackground; }, kObject, kMaskForeground},
    {"object over the last 40 frames",
     [](int t) { return t > kLearnt - 40 ? kObject : kBackground; }, kObject, kMaskBackground},
    {"the background itself", [](int) { return kBackground; }, kBackground, kMaskBackground},
};

// A kSize x kSize frame of the background whose middle 2 x 2 pixels show `middle`.
std::vector<uint8_t> Picture(const Colour& middle) {
    std::vector<uint8_t> bgr(kSize * kSize * 3);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const bool inside = x >= 3 && x < 5 && y >= 3 && y < 5;
            for (int c = 0; c < 3; ++c)
                bgr[(y * kSize + x) * 3 + c] =
                    static_cast<uint8_t>((inside ? middle : kBackground)[c]);
        }
    return bgr;
}

// Processes one frame at `rate`; the label of a middle pixel.
uint8_t MiddleLabel(Subtractor& s, const std::vector<uint8_t>& bgr, double rate) {
    std::vector<const uint8_t*> rows;
    for (int y = 0; y < kSize; ++y) rows.push_back(bgr.data() + y * kSize * 3);
    std::vector<uint8_t> mask(kSize * kSize);
    EXPECT_EQ(s.Process({kSize, kSize, 3, rows.data()}, rate, {mask.data(), kSize}), kOmbrixOk);
    return mask[3 * kSize + 3];
}

TEST(Mog2, LearntHistoryDecidesTheFrozenLabel) {
    for (const HistoryCase& h : kHistories) {
        SCOPED_TRACE(h.what);
        Subtractor s;
        ASSERT_EQ(s.ConfigureMOG2({500, 16.0, true}), kOmbrixOk);
        s.SetLightCompensation(false); // the model's own decision
        for (int t = 1; t <= kLearnt; ++t) MiddleLabel(s, Picture(h.learnt(t)), -1.0);
        EXPECT_EQ(MiddleLabel(s, Picture(h.frozen), 0.0), h.label);
    }
}

} // namespace
