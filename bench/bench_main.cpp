// Runs every registered benchmark and prints one `name: value` line per figure.
// A benchmark's name is its figure's name: one ending in "_ms" prints the mean
// wall time per iteration in milliseconds, "_us" in microseconds. User counters
// print as further lines under their own names.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

class FigureReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                std::fprintf(stderr, "%s: error: %s\n", run.benchmark_name().c_str(),
                             run.error_message.c_str());
                continue;
            }
            const std::string name = run.run_name.function_name;
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (name.ends_with("_ms"))
                std::printf("%s: %.3f\n", name.c_str(), seconds * 1e3);
            else if (name.ends_with("_us"))
                std::printf("%s: %.3f\n", name.c_str(), seconds * 1e6);
            for (const auto& [counter, value] : run.counters)
                std::printf("%s: %.4g\n", counter.c_str(), static_cast<double>(value));
            std::fflush(stdout);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
