// Pixel format conversions of a 1920 x 1080 picture, new storage included. The plain
// byte conversions turn one picture back and forth, as a frame loop converting every
// frame does, and time one direction; the others convert fresh copies of a photo-like
// picture:
//   conv_24rgb_to_8g_ms, conv_8g_to_24rgb_ms, conv_24rgb_to_32rgb_ms,
//   conv_32rgb_to_24rgb_ms, conv_24rgb_to_cmyk_ms, conv_24rgb_to_8p_neuquant_ms,
//   conv_24rgb_to_8p_boxsplit100_ms.
#include "bitmaps/bitmap.h"
#include "settings/global_settings.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using namespace vistrel;

// A photo-like picture: smooth gradients with a little noise.
void PaintPicture(TVXBitmap& b) {
    uint32_t seed = 12345;
    for (int y = 0; y < b.Height(); ++y) {
        uint8_t* row = b.RowPointer(y);
        for (int x = 0; x < b.Width(); ++x) {
            seed = seed * 1103515245u + 12345u;
            const int noise = static_cast<int>((seed >> 16) & 15);
            row[3 * x] = static_cast<uint8_t>((x * 255 / b.Width() + noise) & 255);
            row[3 * x + 1] = static_cast<uint8_t>((y * 255 / b.Height() + noise) & 255);
            row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 12 + noise) & 255);
        }
    }
}

// Times SetPixelLayout(target) on fresh copies of a 1080p picture in `from`.
void RunConversion(benchmark::State& state, TVXPixelLayout from, TVXPixelLayout target,
                   int paletteUsed = 256, int method = -1) {
    TVXBitmap picture(1920, 1080, vx24RGB);
    PaintPicture(picture);
    picture.SetPixelLayout(from);
    const int savedMethod = VXGlobalSettings().QuantizerMethod;
    VXGlobalSettings().QuantizerMethod = method;
    for (auto _ : state) {
        state.PauseTiming();
        TVXBitmap work(&picture);
        work.SetPaletteUsed(paletteUsed);
        state.ResumeTiming();
        work.SetPixelLayout(target);
        benchmark::DoNotOptimize(work.RowPointer(0));
        state.PauseTiming();
        work.FreeImage(); // release outside the timing
        state.ResumeTiming();
    }
    VXGlobalSettings().QuantizerMethod = savedMethod;
}

// Times SetPixelLayout(target) of a 1080p picture in `from`, turning it back outside the
// timing after each step.
void RunBackAndForth(benchmark::State& state, TVXPixelLayout from, TVXPixelLayout target) {
    TVXBitmap work(1920, 1080, vx24RGB);
    PaintPicture(work);
    work.SetPixelLayout(from);
    for (auto _ : state) {
        work.SetPixelLayout(target);
        benchmark::DoNotOptimize(work.RowPointer(0));
        state.PauseTiming();
        work.SetPixelLayout(from);
        state.ResumeTiming();
    }
}

void conv_24rgb_to_8g_ms(benchmark::State& s) {
    RunBackAndForth(s, vx24RGB, vx8g);
}
void conv_8g_to_24rgb_ms(benchmark::State& s) {
    RunBackAndForth(s, vx8g, vx24RGB);
}
void conv_24rgb_to_32rgb_ms(benchmark::State& s) {
    RunBackAndForth(s, vx24RGB, vx32RGB);
}
void conv_32rgb_to_24rgb_ms(benchmark::State& s) {
    RunBackAndForth(s, vx32RGB, vx24RGB);
}
void conv_24rgb_to_cmyk_ms(benchmark::State& s) {
    RunConversion(s, vx24RGB, vxCMYK);
}
void conv_24rgb_to_8p_neuquant_ms(benchmark::State& s) {
    RunConversion(s, vx24RGB, vx8p, 256, 0);
}
void conv_24rgb_to_8p_boxsplit100_ms(benchmark::State& s) {
    RunConversion(s, vx24RGB, vx8p, 100, 1);
}

} // namespace

BENCHMARK(conv_24rgb_to_8g_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_8g_to_24rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_24rgb_to_32rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_32rgb_to_24rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_24rgb_to_cmyk_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_24rgb_to_8p_neuquant_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_24rgb_to_8p_boxsplit100_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
