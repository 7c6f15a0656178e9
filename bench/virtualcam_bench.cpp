// virtualcam_publish_1920x1080_ms: handing one 1920 x 1080 composite to the virtual camera's
// publisher, as the window does on its GUI thread after each frame: the previous composite
// taken back, the new one lent (the conversion and sending run on the publisher's thread,
// which has finished with the previous picture, as it has at a camera's rate).
// virtualcam_publish_copy_1920x1080_ms: the same handed over as a copy (as mattecast-batch
// does with the element's buffers).
// Compare with memcpy_1080p_24rgb_ms of the same run. Runs against a PipeWire daemon of its
// own (as the tests start one).
#include <benchmark/benchmark.h>

#include "bitmaps/bitmap.h"
#include "tests/virtualcam/pipewire_session.h"
#include "virtualcam/camera_publisher.h"

static void Publish1080p(benchmark::State& state, bool lend) {
    vistrel::test::TPipeWireSession session;
    std::string why;
    if (!session.Start(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    vistrel::TCameraPublisher publisher{vistrel::TCameraTarget{}};
    if (why = publisher.Start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    vistrel::TVXBitmap frame(1920, 1080, vistrel::vx24RGB, 0x336699);
    (void)publisher.Publish(frame); // the spare buffers are allocated once
    for (auto _ : state) {
        // As at a camera's rate: the thread has sent the previous picture before the next
        // comes, so the hand-over is timed alone, not against the thread's conversion.
        state.PauseTiming();
        const uint64_t sent = publisher.FramesSent();
        const bool idle = vistrel::test::PollFor([&] { return publisher.FramesSent() > sent; }, 10);
        state.ResumeTiming();
        bool handed = false;
        if (lend) {
            publisher.Reclaim();
            handed = publisher.Lend(frame);
        } else {
            handed = publisher.Publish(frame);
        }
        if (!idle || !handed) {
            state.SkipWithError(idle ? publisher.Failure().c_str() : "no frame was sent");
            break;
        }
        benchmark::ClobberMemory();
    }
    publisher.Reclaim();
}

static void virtualcam_publish_1920x1080_ms(benchmark::State& state) {
    Publish1080p(state, true);
}
static void virtualcam_publish_copy_1920x1080_ms(benchmark::State& state) {
    Publish1080p(state, false);
}
BENCHMARK(virtualcam_publish_1920x1080_ms)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(virtualcam_publish_copy_1920x1080_ms)->Unit(benchmark::kMillisecond)->Iterations(300);
