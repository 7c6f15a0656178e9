// The branch-free selection against std::nth_element: the same k-th value for every k, on
// orders and value sets that stress a quickselect (duplicates, runs, sorted, one value).
#include "ombrix/select_nth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

using ombrix::SelectNth;

namespace {

// A named recipe for test data: value returns element i of n and may draw from the shared
// generator.
struct Case {
    const char* name;
    std::function<float(size_t i, size_t n, std::mt19937& random)> value;
};

const Case kCases[] = {
    {"noise", [](size_t, size_t, std::mt19937& r) { return float(r() % 100000) / 7.0f; }},
    {"few levels", [](size_t, size_t, std::mt19937& r) { return float(r() % 4); }},
    {"one value", [](size_t, size_t, std::mt19937&) { return 3.5f; }},
    {"ascending", [](size_t i, size_t, std::mt19937&) { return float(i); }},
    {"descending", [](size_t i, size_t n, std::mt19937&) { return float(n - i); }},
    {"organ pipe", [](size_t i, size_t n, std::mt19937&) { return float(std::min(i, n - i)); }},
    {"sawtooth", [](size_t i, size_t, std::mt19937&) { return float(i % 17); }},
    {"signed", [](size_t i, size_t, std::mt19937& r) { return (i % 2 ? -1.f : 1.f) * r(); }},
};

TEST(SelectNth, FindsTheValueNthElementFindsForEveryK) {
    // The fixed seed makes runs repeatable; the generator carries on from case to case, so
    // reordering the cases changes the random data.
    std::mt19937 random(7);
    for (const Case& c : kCases)
        for (size_t n : {1u, 2u, 3u, 16u, 17u, 18u, 100u, 513u, 4096u}) {
            std::vector<float> values(n);
            for (size_t i = 0; i < n; ++i) values[i] = c.value(i, n, random);
            // Up to n = 100 the step is 1 and every k is tried. For 513 it is 8, giving k = 0, 8,
            // ... 512, and for 4096 it is 64, ending at 4032.
            const size_t step = std::max<size_t>(1, n / 64);
            for (size_t k = 0; k < n; k += step) {
                // Selection reorders its input, so each k starts from fresh copies.
                std::vector<float> ours = values, theirs = values;
                std::nth_element(theirs.begin(), theirs.begin() + k, theirs.end());
                ASSERT_EQ(SelectNth(ours.data(), n, k), theirs[k])
                    << c.name << ", n " << n << ", k " << k;
                // Sorting both copies removes the order, which may differ, and leaves the values
                // to compare: one lost or duplicated by a swap would show here even when the k-th
                // was right.
                std::sort(ours.begin(), ours.end());
                std::sort(theirs.begin(), theirs.end());
                ASSERT_EQ(ours, theirs) << c.name << ": the values themselves must be kept";
            }
        }
}

} // namespace
