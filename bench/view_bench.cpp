// Figures of the image view: one frame's Update and paint into the back buffer of a fitted
// view (the window's own copy of the buffer is Qt's and not counted), by the nearest path for a 640
// x 480 frame in the program's view size and a 1080p frame in a 720p view, and by the fast linear
// filter for a camera still shrunk into a thumbnail-sized view.
#include "bench/bench_support.h"
#include "view/vistrel_view.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWindow>

#include <cstdint>
#include <memory>
#include <random>

using namespace vistrel;

namespace {

void ViewPaint(benchmark::State& state, int bitmapW, int bitmapH, int viewW, int viewH,
               TResampleFilter filter) {
    BenchApplication();
    auto view = std::make_unique<TVistrelView>();
    view->resize(viewW, viewH);
    view->SetAutoStretch(true);
    view->SetAutoShrink(true);
    view->SetZoomFilter(filter);
    view->show();
    TVXBitmap& b = *view->VXBitmap();
    if (!b.Prepare(bitmapW, bitmapH, vx24RGB, 0)) {
        state.SkipWithError("no memory for the frame");
        return;
    }
    std::mt19937 random(7);
    for (int y = 0; y < bitmapH; ++y) {
        uint8_t* row = b.RowPointer(y);
        for (int64_t i = 0; i < b.RowBytes(); ++i) row[i] = static_cast<uint8_t>(random());
    }
    // Paints happen only once the window is exposed.
    for (int i = 0; i < 100 && !(view->windowHandle() && view->windowHandle()->isExposed()); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    int paints = 0;
    view->OnPaint = [&paints](TVistrelView&) { ++paints; };
    view->Update();
    view->repaint();
    if (paints != 1) {
        state.SkipWithError("the view does not paint");
        return;
    }
    for (auto _ : state) {
        view->Update();
        view->RenderBackBuffer();
    }
}

void view_paint_640x480_in_350x285_ms(benchmark::State& state) {
    ViewPaint(state, 640, 480, 350, 285, rfNone);
}
void view_paint_1920x1080_in_1280x720_ms(benchmark::State& state) {
    ViewPaint(state, 1920, 1080, 1280, 720, rfNone);
}
void view_paint_fastlinear_3264x2448_in_162x133_ms(benchmark::State& state) {
    ViewPaint(state, 3264, 2448, 162, 133, rfFastLinear);
}

} // namespace

BENCHMARK(view_paint_640x480_in_350x285_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(view_paint_1920x1080_in_1280x720_ms)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(view_paint_fastlinear_3264x2448_in_162x133_ms)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
