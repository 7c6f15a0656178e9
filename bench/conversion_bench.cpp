// Pixel format conversions of a 1920 x 1080 picture, new storage included. The plain
// byte conversions turn one picture back and forth, as a frame loop converting every
// frame does, and time one direction; the others convert fresh copies of a photo-like
// picture:
//   conv_24rgb_to_8g_ms, conv_8g_to_24rgb_ms, conv_24rgb_to_32rgb_ms,
//   conv_32rgb_to_24rgb_ms, conv_24rgb_to_cmyk_ms, conv_24rgb_to_8p_neuquant_ms,
//   conv_24rgb_to_8p_boxsplit100_ms.
// Camera frames into a vx24RGB bitmap, as the frame copy converts each sample:
//   conv_camera_yuy2_to_24rgb_ms, conv_camera_nv12_to_24rgb_ms, conv_camera_i420_to_24rgb_ms,
//   conv_camera_bgrx_to_24rgb_ms.
// bench/peer/compare.py --only convert times OpenCV's cvtColor on the same pairs.
#include "bitmaps/bitmap.h"
#include "bitmaps/camera_rows.h"
#include "settings/global_settings.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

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

// Converts a 1080p camera frame of `format` (tightly packed planes of noise) into a vx24RGB
// bitmap that stays allocated, as the frame copy does with the source view's bitmap.
void RunCamera(benchmark::State& state, TVXCameraFormat format) {
    constexpr int kWidth = 1920, kHeight = 1080;
    const int64_t luma = int64_t{kWidth} * kHeight, chroma = luma / 4;
    TVXCameraFrame frame;
    frame.format = format;
    frame.width = kWidth;
    frame.height = kHeight;
    switch (format) {
    case TVXCameraFormat::YUY2: frame.stride[0] = 2 * kWidth; break;
    case TVXCameraFormat::BGRx: frame.stride[0] = 4 * kWidth; break;
    case TVXCameraFormat::NV12:
        frame.stride[0] = frame.stride[1] = kWidth;
        frame.offset[1] = luma;
        break;
    default:
        frame.stride[0] = kWidth;
        frame.stride[1] = frame.stride[2] = kWidth / 2;
        frame.offset[1] = luma;
        frame.offset[2] = luma + chroma;
        break;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(frame.stride[0] * kHeight + 2 * chroma));
    uint32_t seed = 7;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    frame.data = bytes.data();
    frame.size = static_cast<int64_t>(bytes.size());
    TVXBitmap target(kWidth, kHeight, vx24RGB);
    if (!CameraFrameFits(frame)) {
        state.SkipWithError("the frame does not fit its bytes");
        return;
    }
    for (auto _ : state) {
        ConvertCameraFrame(frame, target);
        benchmark::DoNotOptimize(target.RowPointer(0));
        benchmark::ClobberMemory();
    }
}

void conv_camera_yuy2_to_24rgb_ms(benchmark::State& s) {
    RunCamera(s, TVXCameraFormat::YUY2);
}
void conv_camera_nv12_to_24rgb_ms(benchmark::State& s) {
    RunCamera(s, TVXCameraFormat::NV12);
}
void conv_camera_i420_to_24rgb_ms(benchmark::State& s) {
    RunCamera(s, TVXCameraFormat::I420);
}
void conv_camera_bgrx_to_24rgb_ms(benchmark::State& s) {
    RunCamera(s, TVXCameraFormat::BGRx);
}

} // namespace

BENCHMARK(conv_camera_yuy2_to_24rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_camera_nv12_to_24rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_camera_i420_to_24rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_camera_bgrx_to_24rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_24rgb_to_8g_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_8g_to_24rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_24rgb_to_32rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_32rgb_to_24rgb_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_24rgb_to_cmyk_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_24rgb_to_8p_neuquant_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(conv_24rgb_to_8p_boxsplit100_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
