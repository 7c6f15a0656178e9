// Once a method has its model, a frame allocates nothing: learning or frozen, the model,
// the mask and the workers' scratch are all reused. Counted by this test program's own
// operator new, which every allocation of the plug-in's code in it goes through.
#include "ombrix/subtractor.h"
#include "ombrix/testing/scene_score.h"
#include "ombrix/testing/synthetic_scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<long long> gAllocations{0};
} // namespace

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace ombrix {
namespace {

using namespace ombrix::testing;

TEST(FrameAllocations, FramesAfterTheFirstAllocateNothing) {
    constexpr int kWidth = 320, kHeight = 240;
    const SyntheticScene scene(SceneKind::NoiseDrift, kWidth, kHeight);
    std::vector<std::vector<uint8_t>> frames(4);
    std::vector<uint8_t> truth;
    for (size_t i = 0; i < frames.size(); ++i)
        scene.Render(static_cast<int>(i) + 1, frames[i], truth);
    std::vector<uint8_t> mask(kWidth * kHeight);
    for (const MethodName& method : kMethods) {
        SCOPED_TRACE(method.name);
        Subtractor s;
        ASSERT_EQ(ConfigureProgramDefaults(s, method.kind), kOmbrixOk);
        std::vector<const uint8_t*> rows(kHeight);
        const auto run = [&](int t, double rate) {
            const std::vector<uint8_t>& f = frames[t % frames.size()];
            for (int y = 0; y < kHeight; ++y) rows[y] = f.data() + y * kWidth * 3;
            ASSERT_EQ(s.Process({kWidth, kHeight, 3, rows.data()}, rate, {mask.data(), kWidth}),
                      kOmbrixOk);
        };
        for (int t = 0; t < 3; ++t) run(t, -1.0); // the model, the workers
        long long before = gAllocations.load();
        for (int t = 3; t < 8; ++t) run(t, -1.0);
        EXPECT_EQ(gAllocations.load() - before, 0) << "learning frames";
        run(8, 0.0); // the first frozen frame may set up what frozen frames read
        before = gAllocations.load();
        for (int t = 9; t < 14; ++t) run(t, 0.0);
        EXPECT_EQ(gAllocations.load() - before, 0) << "frozen frames";
    }
}

} // namespace
} // namespace ombrix
