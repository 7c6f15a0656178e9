// memcpy_1080p_24rgb_ms: a plain copy of a 1920 x 1080 vx24RGB picture's bytes, the
// reference that other figures are compared with.
#include "bitmaps/pixel_layout.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

static void memcpy_1080p_24rgb_ms(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(vistrel::RowBytesFor(1920, 24)) * 1080;
    std::vector<unsigned char> src(bytes, 7), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(memcpy_1080p_24rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
