// The order in which a run's jobs start its items.
#include "tools/work_shards.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mattecast;

namespace {

TEST(WorkShards, SideBySideTheLongestItemsStartFirst) {
    std::vector<TWorkItem> items;
    for (int frames : {120, 900, 0, 450, 900, 30, 0})
        items.push_back({"mog2", "cat/s" + std::to_string(items.size()), "", "", frames});
    struct TCase {
        std::vector<size_t> queue;
        int jobs;
        std::vector<size_t> order;
    };
    const TCase cases[] = {
        // One job: as given.
        {{0, 1, 2, 3, 4, 5, 6}, 1, {0, 1, 2, 3, 4, 5, 6}},
        // Longest first; equal lengths, and the unknown ones after all, in the order given.
        {{0, 1, 2, 3, 4, 5, 6}, 2, {1, 4, 3, 0, 5, 2, 6}},
        {{6, 5, 4, 3, 2, 1, 0}, 3, {4, 1, 3, 0, 5, 6, 2}},
        // A shard's share.
        {{0, 2, 4, 6}, 2, {4, 0, 2, 6}},
        {{}, 2, {}},
    };
    for (const TCase& c : cases) EXPECT_EQ(StartOrder(items, c.queue, c.jobs), c.order);
}

} // namespace
