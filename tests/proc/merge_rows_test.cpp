#include "proc/merge_rows.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vistrel;

// Every build this processor runs, and the chosen one, against the formula over many
// (target, source, weight) triples in a long row, so the shuffled runs of 16 pixels, the
// runs of 512 and the short tails are all covered; in place, and from a separate row under
// (which is left as it was).
TEST(MergeRow, ExactBytesInEveryBuild) {
    std::vector<TVXMergeRowBuild> builds = MergeRowBuilds();
    ASSERT_STREQ(builds.back().name, "baseline");
    builds.push_back({"chosen", &MergeRow});
    for (const TVXMergeRowBuild& build : builds) {
        SCOPED_TRACE(build.name);
        for (int t = 0; t < 256; t += 5) {
            std::vector<uint8_t> target(3 * 1301), source(3 * 1301), mask(1301);
            for (int i = 0; i < 1301; ++i) {
                // Runs wholly under (0) and wholly over (255), runs with one pixel off those,
                // and mixed weights.
                const int run = i / 64 % 6;
                mask[i] = run == 0 ? 0 : run == 1 ? 255 : static_cast<uint8_t>(i * 37 % 256);
                if (run == 3) mask[i] = i % 64 == 5 ? 1 : 0;
                if (run == 4) mask[i] = i % 64 == 63 ? 254 : 255;
                for (int c = 0; c < 3; ++c) {
                    target[3 * i + c] = static_cast<uint8_t>(t + c);
                    source[3 * i + c] = static_cast<uint8_t>((i * 7 + c * 50) % 256);
                }
            }
            const std::vector<uint8_t> before = target;
            std::vector<uint8_t> separate(3 * 1301, 7);
            build.merge(target.data(), target.data(), source.data(), mask.data(), 1301);
            build.merge(separate.data(), before.data(), source.data(), mask.data(), 1301);
            for (int i = 0; i < 3 * 1301; ++i) {
                const int m = mask[i / 3];
                ASSERT_EQ(target[i], ((255 - m) * before[i] + m * source[i]) / 255) << i;
            }
            ASSERT_EQ(separate, target);
        }
    }
}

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
        MergeRow(target, target, source, &c.m, 1);
        EXPECT_EQ(target[0], c.expected);
        EXPECT_EQ(target[2], c.expected);
    }
}
