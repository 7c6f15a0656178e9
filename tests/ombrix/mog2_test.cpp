// MOG2's learnt model, one pixel's history at a time: what the program's learning phase
// (199 frames at the automatic rate) makes background and what stays foreground once frozen.
#include "ombrix/mog2_rows.h"
#include "ombrix/subtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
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

// A frozen pixel's box holds only values that the float mode holds too, wherever its mean lies
// within the rounding, and reaches as far as its corners allow; a mean that cannot be rounded
// to a level gives no box.
TEST(Mog2, FrozenBoxLiesWithinTheModesLimit) {
    using mog2::EncodeBox;
    using mog2::InBox;
    struct Case {
        float mean, limit;
    };
    const Case kCases[] = {{100.0f, 432.0f}, {100.49f, 432.0f}, {0.3f, 60.0f},  {254.7f, 60.0f},
                           {37.5f, 2.5f},    {12.0f, 0.5f},     {200.0f, 0.0f}, {128.2f, 4800.0f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "mean " << c.mean << ", limit " << c.limit);
        const float mean[3] = {c.mean, c.mean, c.mean};
        const FrozenEntry e = EncodeBox<3>(mean, c.limit);
        const int reach = e.code & 0x7F;
        // The float mode's own test, at the mean and half a level to either side.
        auto floatHolds = [&](const uint8_t(&px)[3]) {
            for (float shift : {-0.5f, 0.0f, 0.5f}) {
                if (!(std::fabs(c.mean + shift - e.mean[0]) <= 0.5f)) continue;
                float d2 = 0;
                for (int k = 0; k < 3; ++k) {
                    const float d = px[k] - (c.mean + shift);
                    d2 += d * d;
                }
                if (!(d2 < c.limit)) return false;
            }
            return true;
        };
        const int edge[] = {-reach - 1, -reach, 1 - reach, 0, reach - 1, reach, reach + 1};
        int held = 0;
        for (int d0 : edge)
            for (int d1 : edge)
                for (int d2 : edge) {
                    const int v[3] = {e.mean[0] + d0, e.mean[1] + d1, e.mean[2] + d2};
                    if (std::min({v[0], v[1], v[2]}) < 0 || std::max({v[0], v[1], v[2]}) > 255)
                        continue;
                    const uint8_t px[3] = {uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2])};
                    if (!InBox<3>(px, e)) continue;
                    ++held;
                    EXPECT_TRUE(floatHolds(px)) << d0 << " " << d1 << " " << d2;
                }
        // As wide as the limit allows: a box one level wider would have corners beyond it.
        EXPECT_GE(3 * (reach + 0.51f) * (reach + 0.51f), c.limit);
        EXPECT_EQ(held > 0, reach > 0);
    }
    const float bad[][3] = {{300.0f, 10.0f, 10.0f}, {-2.0f, 10.0f, 10.0f}, {10.0f, NAN, 10.0f}};
    for (const auto& mean : bad) EXPECT_EQ(EncodeBox<3>(mean, 400.0f).code, 0);
}
