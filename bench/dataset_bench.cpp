// mattecast-batch over a generated dataset of four sequences, run as the process a user
// runs: frames per second with two jobs, beside the same with one job in the same run (whose
// items use both processors' threads), and with one job on one thread (the serial run, so
// that a reader sees how much of the two-jobs gain the threads of one job already take).
#include "bench_support.h"

#include <QImage>
#include <QString>
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kSequences = 4, kFrames = 120, kW = 320, kH = 240;

// Four sequences of a textured scene with a square moving across from frame 21 on, with
// their truth (the square), ROI and temporalROI.
void MakeDataset(const fs::path& root) {
    QImage frame(kW, kH, QImage::Format_RGB888);
    QImage truth(kW, kH, QImage::Format_Grayscale8);
    for (int s = 0; s < kSequences; ++s) {
        const fs::path folder = root / (s < 2 ? "cat1" : "cat2") / ("seq" + std::to_string(s));
        fs::create_directories(folder / "input");
        fs::create_directories(folder / "groundtruth");
        for (int n = 1; n <= kFrames; ++n) {
            const int left = n > 20 ? 4 * (n - 20) + 10 * s : -1000;
            for (int y = 0; y < kH; ++y) {
                uint8_t* row = frame.scanLine(y);
                uint8_t* labels = truth.scanLine(y);
                for (int x = 0; x < kW; ++x) {
                    const bool square = x >= left && x < left + 60 && y >= 80 && y < 160;
                    const uint8_t v =
                        square ? 230 : static_cast<uint8_t>(60 + (x * 7 + y * 3) % 90);
                    row[3 * x] = v;
                    row[3 * x + 1] = static_cast<uint8_t>(v / 2 + s * 10);
                    row[3 * x + 2] = static_cast<uint8_t>(255 - v);
                    labels[x] = square ? 255 : 0;
                }
            }
            char name[32];
            std::snprintf(name, sizeof name, "%06d.png", n);
            frame.save(
                QString::fromStdString((folder / "input" / ("in" + std::string(name))).string()));
            truth.save(QString::fromStdString(
                (folder / "groundtruth" / ("gt" + std::string(name))).string()));
        }
        QImage roi(kW, kH, QImage::Format_Grayscale8);
        roi.fill(255);
        roi.save(QString::fromStdString((folder / "ROI.bmp").string()));
        std::ofstream(folder / "temporalROI.txt") << "21 " << kFrames << "\n";
    }
}

// Seconds the tool takes over `root` with `jobs` jobs into a fresh results folder; negative
// when it fails.
double RunTool(const fs::path& root, const fs::path& out, int jobs, int threads = 0) {
    fs::remove_all(out);
    std::string command = MATTECAST_BIN_DIR "/mattecast-batch --dataset " + root.string() +
                          " --out " + out.string() + " --jobs " + std::to_string(jobs);
    if (threads > 0) command.append(" --threads ").append(std::to_string(threads));
    command.append(" > /dev/null 2>&1");
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void dataset_throughput(benchmark::State& state) {
    const fs::path dir =
        fs::temp_directory_path() / ("mattecast-bench-dataset-" + std::to_string(getpid()));
    fs::remove_all(dir);
    MakeDataset(dir / "root");
    double two = 0, one = 0, serial = 0;
    for (auto _ : state) {
        // Best of two rounds each, alternating, so that a burst of other load hits all.
        double best2 = 1e9, best1 = 1e9, bestSerial = 1e9;
        for (int round = 0; round < 2; ++round) {
            const double s2 = RunTool(dir / "root", dir / "out", 2);
            const double s1 = RunTool(dir / "root", dir / "out", 1);
            const double sSerial = RunTool(dir / "root", dir / "out", 1, 1);
            if (s2 < 0 || s1 < 0 || sSerial < 0) {
                state.SkipWithError("mattecast-batch failed over the generated dataset");
                break;
            }
            best2 = std::min(best2, s2);
            best1 = std::min(best1, s1);
            bestSerial = std::min(bestSerial, sSerial);
        }
        two = kSequences * kFrames / best2;
        one = kSequences * kFrames / best1;
        serial = kSequences * kFrames / bestSerial;
    }
    fs::remove_all(dir);
    state.counters["dataset_throughput_fps"] = two;
    state.counters["dataset_throughput_jobs1_fps"] = one;
    state.counters["dataset_throughput_jobs2_over_jobs1"] = one > 0 ? two / one : 0;
    state.counters["dataset_throughput_jobs1_threads1_fps"] = serial;
    state.counters["dataset_throughput_jobs2_over_serial"] = serial > 0 ? two / serial : 0;
}
BENCHMARK(dataset_throughput)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
