// Bitmap container figures on a 1920 x 1080 vx24RGB picture:
//   fill_24rgb_1080p_ms            Fill with a colour (one pattern row copied into every row)
//   assign_24rgb_1080p_ms          AssignFrom of a bitmap in memory
//   tempfile_rows_1080p_24rgb_ms   writing, then reading, every row of a temporary-file bitmap
#include "bitmaps/bitmap.h"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace vistrel;

static void fill_24rgb_1080p_ms(benchmark::State& state) {
    TVXBitmap b(1920, 1080, vx24RGB);
    for (auto _ : state) {
        b.Fill(0x336699);
        benchmark::DoNotOptimize(b.RowPointer(0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(fill_24rgb_1080p_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);

static void assign_24rgb_1080p_ms(benchmark::State& state) {
    TVXBitmap source(1920, 1080, vx24RGB, 0x336699);
    TVXBitmap target;
    for (auto _ : state) {
        target.AssignFrom(&source);
        benchmark::DoNotOptimize(target.RowPointer(0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(assign_24rgb_1080p_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);

static void tempfile_rows_1080p_24rgb_ms(benchmark::State& state) {
    TVXBitmap b;
    b.SetFileThreshold(0);
    if (!b.Prepare(1920, 1080, vx24RGB) || b.Location() != vxTempFile) {
        state.SkipWithError("no temporary file");
        return;
    }
    const int64_t bytes = b.RowBytes();
    uint64_t sum = 0;
    for (auto _ : state) {
        b.AccessMode = 2;
        for (int r = 0; r < 1080; ++r) std::memset(b.RowPointer(r), r & 255, bytes);
        b.AccessMode = 1;
        for (int r = 0; r < 1080; ++r) sum += b.RowPointer(r)[bytes - 1];
        b.AccessMode = 3;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(tempfile_rows_1080p_24rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
