// JPEG reading and content detection figures on a 3264 x 2448 photograph (Debian's
// lomiri-wallpapers-16.04, fetched by bench/run): the native engine and the plug-in engine
// (the core codec interfaces of ombrix.so beside the benchmark's program folder, bin/)
// through TVistrelIO, djpeg on the same file in the same run, and content detection.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "bitmaps/bitmap.h"
#include "io/format_detection.h"
#include "io/vistrel_io.h"
#include "io/vx_stream.h"
#include "settings/global_settings.h"
#include "settings/plugin_loaders.h"

namespace {

std::string Photo() {
    // Callers take an empty string to mean that the photograph is absent, and skip their
    // benchmark.
    return TestDataFile("usr/share/backgrounds/picosdeeuropa_by_Aitzol_Berasategi.jpg");
}

void jpeg_read_native_3264x2448_ms(benchmark::State& state) {
    const std::string file = Photo();
    if (file.empty()) {
        state.SkipWithError("photograph not fetched (scripts/fetch-test-data.sh --bench)");
        return;
    }
    // The engine is a process-wide setting, so it is chosen explicitly rather than taken from
    // whatever ran before.
    vistrel::VXGlobalSettings().SetJPEGEngine(vistrel::vxenNative);
    // One reader serves all the iterations, so its construction is not part of the timing.
    vistrel::TVistrelIO io;
    for (auto _ : state) {
        if (!io.ReadJpegFile(file)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(io.TargetBitmap()->RowPointer(0));
    }
}
BENCHMARK(jpeg_read_native_3264x2448_ms)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ombrix.so from MATTECAST_BIN, else from bin/ beside this program's bench/ folder.
bool LoadCorePlugin() {
    const char* env = std::getenv("MATTECAST_BIN");
    // A variable that is set but empty is treated like an unset one.
    if (env && *env) return vistrel::EnsureVXLib(env, false);
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    // The first parent_path drops the program's name and the second its folder: /b/bench/prog
    // leads to /b/bin.
    return vistrel::EnsureVXLib((self.parent_path().parent_path() / "bin").string(), false);
}

void jpeg_read_plugin_3264x2448_ms(benchmark::State& state) {
    const std::string file = Photo();
    if (file.empty()) {
        state.SkipWithError("photograph not fetched (scripts/fetch-test-data.sh --bench)");
        return;
    }
    // The library is loaded before the engine is switched, so a failure returns with the global
    // setting untouched, and loading stays outside the timing.
    if (!LoadCorePlugin()) {
        state.SkipWithError("ombrix.so not found (set MATTECAST_BIN)");
        return;
    }
    vistrel::VXGlobalSettings().SetJPEGEngine(vistrel::vxenDLL);
    vistrel::TVistrelIO io;
    for (auto _ : state) {
        if (!io.ReadJpegFile(file)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(io.TargetBitmap()->RowPointer(0));
    }
    // The setting outlives this function, so it goes back to native for whatever reads JPEG files
    // next in this process.
    vistrel::VXGlobalSettings().SetJPEGEngine(vistrel::vxenNative);
}
BENCHMARK(jpeg_read_plugin_3264x2448_ms)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void djpeg_3264x2448_ms(benchmark::State& state) {
    const std::string file = Photo();
    // The shell's command -v exits with 0 only if djpeg is on the path. It is not asked when the
    // photograph is already missing.
    if (file.empty() || std::system("command -v djpeg >/dev/null 2>&1") != 0) {
        state.SkipWithError("photograph or djpeg not available");
        return;
    }
    // Decoded pixels go to /dev/null, so no disk write is timed. The quotes keep a path with
    // spaces as one argument.
    const std::string cmd = "djpeg -dct int -pnm -outfile /dev/null '" + file + "'";
    // Each iteration starts a shell and a djpeg process, so their start-up counts here, unlike in
    // the in-process readings above.
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("djpeg failed");
}
BENCHMARK(djpeg_3264x2448_ms)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void detect_format_us(benchmark::State& state) {
    const std::string file = Photo();
    if (file.empty()) {
        state.SkipWithError("photograph not fetched");
        return;
    }
    // Only the path is handed over, so whatever file access detection needs is part of the figure.
    for (auto _ : state)
        benchmark::DoNotOptimize(vistrel::DetectFileFormat(file, vistrel::dmContent));
}
BENCHMARK(detect_format_us)->Unit(benchmark::kMicrosecond);

} // namespace
