#include "proc/merge_rows.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vistrel;

// The run-time chosen build and the baseline one, both against the formula.
class MergeRowBuilds
    : public ::testing::TestWithParam<void (*)(uint8_t*, const uint8_t*, const uint8_t*, int)> {};

TEST_P(MergeRowBuilds, ExactBytesForEveryWeight) {
    const auto merge = GetParam();
    // Many (target, source, weight) triples over a long row, so the widened runs and the
    // short tail are both covered.
    for (int t = 0; t < 256; t += 5) {
        std::vector<uint8_t> target(3 * 1300), source(3 * 1300), mask(1300);
        for (int i = 0; i < 1300; ++i) {
            mask[i] = static_cast<uint8_t>(i % 256);
            for (int c = 0; c < 3; ++c) {
                target[3 * i + c] = static_cast<uint8_t>(t);
                source[3 * i + c] = static_cast<uint8_t>((i * 7 + c * 50) % 256);
            }
        }
        const std::vector<uint8_t> before = target;
        merge(target.data(), source.data(), mask.data(), 1300);
        for (int i = 0; i < 3 * 1300; ++i) {
            const int m = mask[i / 3];
            ASSERT_EQ(target[i], ((255 - m) * before[i] + m * source[i]) / 255) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, MergeRowBuilds, ::testing::Values(&MergeRow, &MergeRowPortable));

TEST(MergeRow, DocumentedValues) {
    struct Case {
        uint8_t t, s, m, expected;
    };
    const Case cases[] = {{200, 100, 128, 149},
                          {0, 255, 1, 1},
                          {255, 0, 254, 1},
                          {17, 231, 255, 231},
                          {17, 231, 0, 17}};
    for (const Case& c : cases) {
        uint8_t target[3] = {c.t, c.t, c.t};
        const uint8_t source[3] = {c.s, c.s, c.s};
        MergeRow(target, source, &c.m, 1);
        EXPECT_EQ(target[0], c.expected);
        EXPECT_EQ(target[2], c.expected);
    }
}
