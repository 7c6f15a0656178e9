// mattecast-batch over a whole dataset and over a list of inputs, run as a process: a
// generated dataset of two categories of two sequences whose counts follow from its
// construction, run whole, in two shards at once, killed and resumed, and spoilt in the ways
// a real dataset can be.
#include "tests/tools/picture_files.h"
#include "tools/batch_score.h"

#include <QImage>
#include <QString>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace mattecast;
using mattecast::test::SavePicture;

namespace {

constexpr int kW = 32, kH = 24, kFrames = 20, kLearn = 10;
// The settings every run here uses: the raw masks of a model frozen after ten frames.
const std::string kSettings = " --learning-frames 10 --no-refine --light-compensation off";

// The four sequences: (category, name, index). Sequence j has a bright 8 x 8 square from
// frame 11 on at column 4 + 2j; its truth calls the square's first j columns static (8j
// false positives a frame) and marks 2(j + 1) pixels of motion the mask cannot see (false
// negatives). The first three have ROI.bmp with the two bottom rows outside; cat2/d has
// none (the whole frame is scored). Frames 11 to 20 are scored.
struct TSeq {
    const char* category;
    const char* name;
    int j;
};
constexpr TSeq kSequences[] = {
    {"cat1", "a", 0}, {"cat1", "b", 1}, {"cat2", "c", 2}, {"cat2", "d", 3}};

bool InSquare(int j, int x, int y) {
    return x >= 4 + 2 * j && x < 12 + 2 * j && y >= 6 && y < 14;
}

TScoreCounts ExpectedCounts(int j) {
    const uint64_t inside = j == 3 ? kW * kH : kW * (kH - 2);
    const uint64_t tp = 64 - 8 * j, fp = 8 * j, fn = 2 * (j + 1);
    const uint64_t frames = kFrames - kLearn;
    return {
        .tp = tp * frames, .fp = fp * frames, .fn = fn * frames, .tn = (inside - 64 - fn) * frames};
}

std::string Number(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d", n);
    return text;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The CSV's rows by "method,category,sequence", each its fields.
std::map<std::string, std::vector<std::string>> CsvRows(const std::string& csv) {
    std::map<std::string, std::vector<std::string>> rows;
    std::stringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        if (line.back() == ',') fields.push_back("");
        if (fields.size() >= 3) rows[fields[0] + "," + fields[1] + "," + fields[2]] = fields;
    }
    return rows;
}

class DatasetRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               (std::string("mattecast-dataset-") + info->name() + "-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        MakeDataset();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Root() const { return dir_ / "root"; }
    fs::path Sequence(const TSeq& s) const { return Root() / s.category / s.name; }

    void MakeDataset() {
        fs::remove_all(Root());
        for (const TSeq& s : kSequences) {
            const fs::path folder = Sequence(s);
            fs::create_directories(folder / "input");
            fs::create_directories(folder / "groundtruth");
            const int j = s.j;
            for (int n = 1; n <= kFrames; ++n) {
                const bool shown = n > kLearn;
                SavePicture(
                    folder / "input" / ("in" + Number(n) + ".png"), kW, kH,
                    [&](int x, int y) { return shown && InSquare(j, x, y) ? 250 : 100; }, true);
                SavePicture(
                    folder / "groundtruth" / ("gt" + Number(n) + ".png"), kW, kH,
                    [&](int x, int y) -> uint8_t {
                        if (!shown) return kTruthStatic;
                        if (InSquare(j, x, y))
                            return x < 4 + 2 * j + j ? kTruthStatic : kTruthMotion;
                        return y == 20 && x >= 2 && x < 2 + 2 * (j + 1) ? kTruthMotion
                                                                        : kTruthStatic;
                    },
                    false);
            }
            if (j != 3)
                SavePicture(
                    folder / "ROI.bmp", kW, kH, [](int, int y) { return y < kH - 2 ? 255 : 0; },
                    true);
            std::ofstream(folder / "temporalROI.txt") << "11 20\n";
        }
    }

    // Runs the tool with `arguments`; returns its exit status and keeps what it printed.
    int Batch(const std::string& arguments) {
        output_.clear();
        const std::string command = MATTECAST_BIN_DIR "/mattecast-batch " + arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return -1;
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output_.append(chunk, n);
        const int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts the tool in a process group of its own, its output going to `log`.
    pid_t Start(const std::string& arguments, const fs::path& log) {
        const std::string command = "exec " MATTECAST_BIN_DIR "/mattecast-batch " + arguments +
                                    " > '" + log.string() + "' 2>&1";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = -1;
        const int failed =
            posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        return failed == 0 ? pid : -1;
    }

    static int WaitFor(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string DatasetArgs(const fs::path& out, const std::string& extra = "") const {
        return "--dataset " + Root().string() + " --out " + out.string() + kSettings + extra;
    }

    // The markers (finished sequences) under `out`.
    static std::vector<fs::path> Markers(const fs::path& out) {
        std::vector<fs::path> found;
        std::error_code e;
        for (const TSeq& s : kSequences) {
            const fs::path marker = out / "mog2" / s.category / (std::string(s.name) + ".json");
            if (fs::exists(marker, e)) found.push_back(marker);
        }
        return found;
    }

    // Checks tables.csv under `out` against the counts the construction gives.
    void ExpectTables(const fs::path& out) {
        const auto rows = CsvRows(ReadAll(out / "tables.csv"));
        auto expectFigures = [&](const std::string& key, const TScoreFigures& f) {
            ASSERT_EQ(rows.count(key), 1u) << key;
            const std::vector<std::string>& r = rows.at(key);
            ASSERT_GE(r.size(), 11u);
            const std::optional<double> TScoreFigures::*columns[] = {
                &TScoreFigures::recall,  &TScoreFigures::specificity, &TScoreFigures::fpr,
                &TScoreFigures::fnr,     &TScoreFigures::pwc,         &TScoreFigures::precision,
                &TScoreFigures::fMeasure};
            for (int c = 0; c < 7; ++c)
                EXPECT_NEAR(std::stod(r[4 + c]), *(f.*columns[c]), 1e-9) << key << " column " << c;
        };
        TScoreFigures sequence[4];
        for (const TSeq& s : kSequences) {
            sequence[s.j] = FiguresOf(ExpectedCounts(s.j));
            expectFigures(std::string("mog2,") + s.category + "," + s.name, sequence[s.j]);
            const std::vector<std::string>& r =
                rows.at(std::string("mog2,") + s.category + "," + s.name);
            const TScoreCounts c = ExpectedCounts(s.j);
            EXPECT_EQ(r[11] + " " + r[12] + " " + r[13] + " " + r[14],
                      std::to_string(c.tp) + " " + std::to_string(c.fp) + " " +
                          std::to_string(c.fn) + " " + std::to_string(c.tn));
        }
        auto mean = [](const TScoreFigures& a, const TScoreFigures& b) {
            TScoreFigures m;
            for (auto f : {&TScoreFigures::recall, &TScoreFigures::specificity, &TScoreFigures::fpr,
                           &TScoreFigures::fnr, &TScoreFigures::pwc, &TScoreFigures::precision,
                           &TScoreFigures::fMeasure})
                m.*f = (*(a.*f) + *(b.*f)) / 2;
            return m;
        };
        const TScoreFigures cat1 = mean(sequence[0], sequence[1]);
        const TScoreFigures cat2 = mean(sequence[2], sequence[3]);
        expectFigures("mog2,cat1,", cat1);
        expectFigures("mog2,cat2,", cat2);
        expectFigures("mog2,overall,", mean(cat1, cat2));
    }

    // Waits until no process holds the lock of a sequence under `out` (the items of a run
    // whose scheduler was killed give up on their own).
    static void WaitForLocks(const fs::path& out) {
        for (int i = 0; i < 600; ++i) {
            bool held = false;
            std::error_code e;
            for (const auto& entry : fs::recursive_directory_iterator(out, e))
                if (entry.path().extension() == ".lock") {
                    const int fd = open(entry.path().c_str(), O_RDWR);
                    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) held = true;
                    if (fd >= 0) close(fd);
                }
            if (!held) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    fs::path dir_;
    std::string output_;
};

// One run with two jobs writes the benchmark's layout and tables whose figures follow from the
// construction; two shards run at the same time into another folder, then summarized, give
// the same tables byte for byte.
TEST_F(DatasetRunTest, WholeRunAndConcurrentShardsGiveTheSameTables) {
    const fs::path whole = dir_ / "whole";
    ASSERT_EQ(Batch(DatasetArgs(whole, " --jobs 2")), 0) << output_;
    EXPECT_NE(output_.find("Done: 4"), std::string::npos) << output_;
    EXPECT_NE(output_.find("cat2/d: no ROI.bmp or ROI.jpg; every pixel of the frame is scored"),
              std::string::npos)
        << output_;
    ExpectTables(whole);
    for (const TSeq& s : kSequences) {
        const fs::path masks = whole / "mog2" / s.category / s.name;
        for (int n = 1; n <= kFrames; ++n)
            ASSERT_TRUE(fs::exists(masks / ("bin" + Number(n) + ".png"))) << masks << " " << n;
        EXPECT_FALSE(fs::exists(masks / ("bin" + Number(kFrames + 1) + ".png")));
        const std::string json =
            ReadAll(whole / "mog2" / s.category / (std::string(s.name) + ".json"));
        EXPECT_NE(json.find("\"tp\": " + std::to_string(ExpectedCounts(s.j).tp) + ","),
                  std::string::npos)
            << json;
    }
    const TGrayPicture mask = ReadGrayPicture((whole / "mog2/cat1/b/bin000015.png").string());
    ASSERT_EQ(mask.width, kW);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            ASSERT_EQ(mask.pixels[y * kW + x], InSquare(1, x, y) ? 255 : 0) << x << "," << y;
    EXPECT_NE(output_.find("overall"), std::string::npos) << output_;

    const fs::path sharded = dir_ / "sharded";
    const pid_t first = Start(DatasetArgs(sharded, " --shard 1/2 --jobs 1"), dir_ / "one.log");
    const pid_t second = Start(DatasetArgs(sharded, " --shard 2/2 --jobs 1"), dir_ / "two.log");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitFor(first), 0) << ReadAll(dir_ / "one.log");
    EXPECT_EQ(WaitFor(second), 0) << ReadAll(dir_ / "two.log");
    for (const char* log : {"one.log", "two.log"}) {
        EXPECT_NE(ReadAll(dir_ / log).find("Done: 2"), std::string::npos) << ReadAll(dir_ / log);
        EXPECT_NE(ReadAll(dir_ / log).find("--summarize"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(sharded / "tables.csv"));
    ASSERT_EQ(Batch("--summarize " + sharded.string()), 0) << output_;
    EXPECT_EQ(ReadAll(sharded / "tables.csv"), ReadAll(whole / "tables.csv"));
    EXPECT_EQ(ReadAll(sharded / "tables.json"), ReadAll(whole / "tables.json"));
}

// A run whose scheduler is killed outright, with a sequence left half written as a killed
// item would leave it: the next run skips the finished sequences (their files untouched),
// clears and redoes the rest, and its tables are those of a clean run.
TEST_F(DatasetRunTest, KilledRunResumes) {
    const fs::path out = dir_ / "out";
    const pid_t pid = Start(DatasetArgs(out, " --jobs 1"), dir_ / "killed.log");
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 1200 && Markers(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGKILL);
    WaitFor(pid);
    WaitForLocks(out);
    const std::vector<fs::path> finished = Markers(out);
    ASSERT_FALSE(finished.empty()) << ReadAll(dir_ / "killed.log");
    ASSERT_LT(finished.size(), 4u) << "the run ended before it was killed";
    std::map<fs::path, fs::file_time_type> times;
    for (const fs::path& marker : finished) times[marker] = fs::last_write_time(marker);
    // cat2/d half written: some masks in place, a temporary of its figures, no marker.
    const fs::path half = out / "mog2" / "cat2" / "d";
    ASSERT_FALSE(fs::exists(out / "mog2" / "cat2" / "d.json"));
    fs::create_directories(half);
    std::ofstream(half / "bin000001.png") << "half";
    std::ofstream(out / "mog2" / "cat2" / ".d.json.mattecast-Ab12Cd") << "{";

    ASSERT_EQ(Batch(DatasetArgs(out, " --jobs 2")), 0) << output_;
    EXPECT_NE(output_.find("Skipped: " + std::to_string(finished.size())), std::string::npos)
        << output_;
    EXPECT_NE(output_.find("Done: " + std::to_string(4 - finished.size())), std::string::npos)
        << output_;
    for (const auto& [marker, time] : times) EXPECT_EQ(fs::last_write_time(marker), time);
    EXPECT_FALSE(fs::exists(out / "mog2" / "cat2" / ".d.json.mattecast-Ab12Cd"));
    EXPECT_EQ(ReadGrayPicture((half / "bin000001.png").string()).width, kW);
    ExpectTables(out);
}

// --summarize over the results of one shard of two names the other shard's sequences,
// exits 1 and writes no tables; once the other shard has run it writes them.
TEST_F(DatasetRunTest, SummarizeNamesMissingSequences) {
    const fs::path out = dir_ / "out";
    ASSERT_EQ(Batch(DatasetArgs(out, " --shard 1/2")), 0) << output_;
    EXPECT_EQ(Batch("--summarize " + out.string()), 1) << output_;
    EXPECT_NE(output_.find("not finished: mog2 cat1/b"), std::string::npos) << output_;
    EXPECT_NE(output_.find("not finished: mog2 cat2/d"), std::string::npos) << output_;
    EXPECT_EQ(output_.find("not finished: mog2 cat1/a"), std::string::npos) << output_;
    EXPECT_NE(output_.find("2 of 4 items are not finished"), std::string::npos) << output_;
    EXPECT_FALSE(fs::exists(out / "tables.csv"));
    // Another run's settings are not mixed into these results.
    EXPECT_EQ(Batch(DatasetArgs(out, " --shard 2/2 --feather 3")), 1) << output_;
    EXPECT_NE(output_.find("holds the results of another run"), std::string::npos) << output_;
    ASSERT_EQ(Batch(DatasetArgs(out, " --shard 2/2")), 0) << output_;
    ASSERT_EQ(Batch("--summarize " + out.string()), 0) << output_;
    ExpectTables(out);
    EXPECT_EQ(Batch("--summarize " + (dir_ / "nothing").string()), 1) << output_;
    EXPECT_NE(output_.find("no run's results here"), std::string::npos) << output_;
}

// Faults of the dataset, the command line or the run: a clear message, the exit status, and
// never a table (nor, for faults found before the run, any result).
TEST_F(DatasetRunTest, BadInputFailsClearly) {
    struct TCase {
        const char* name;
        std::function<void(const fs::path& root)> spoil;
        std::string extra; // OUT: the results folder
        int status;
        const char* message;
        int signal = 0; // sent once the first sequence is finished
    };
    const std::vector<TCase> cases = {
        {"no sequences",
         [](const fs::path& root) { fs::remove_all(root / "cat1"), fs::remove_all(root / "cat2"); },
         "", 1, "no sequences"},
        {"sequence without groundtruth",
         [](const fs::path& root) { fs::remove_all(root / "cat1" / "b" / "groundtruth"); }, "", 1,
         "cat1/b: no groundtruth folder"},
        {"different frame count",
         [](const fs::path& root) { fs::remove(root / "cat2/c/groundtruth/gt000020.png"); }, "", 1,
         "cat2/c: 20 input pictures, 19 truth pictures"},
        {"temporalROI outside the frames",
         [](const fs::path& root) { std::ofstream(root / "cat1/a/temporalROI.txt") << "11 30\n"; },
         "", 1, "scores frames up to 30, the truth has 20"},
        {"ROI of another size, found while running",
         [](const fs::path& root) {
             SavePicture(
                 root / "cat1/b/ROI.bmp", 16, 16, [](int, int) { return 255; }, true);
         },
         "", 1, "mog2 cat1/b: "},
        {"unwritable results", nullptr, " --out /proc/mattecast-results", 1,
         "/proc/mattecast-results: cannot make the results folder"},
        {"shard beyond the count", nullptr, " --shard 3/2", 2, "--shard takes K/N"},
        {"shard 0/0", nullptr, " --shard 0/0", 2, "--shard takes K/N"},
        {"no jobs", nullptr, " --jobs 0", 2, "--jobs takes a whole number from 1 up"},
        {"interrupted run", nullptr, " --jobs 1", 143, "interrupted by SIGTERM", SIGTERM},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeDataset();
        const fs::path out = dir_ / "out";
        fs::remove_all(out);
        if (c.spoil) c.spoil(Root());
        std::string arguments = "--dataset " + Root().string() + kSettings + c.extra;
        if (c.extra.find("--out") == std::string::npos) arguments += " --out " + out.string();
        int status = 0;
        if (c.signal == 0) {
            status = Batch(arguments);
        } else {
            const pid_t pid = Start(arguments, dir_ / "run.log");
            ASSERT_GT(pid, 0);
            for (int i = 0; i < 1200 && Markers(out).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid, c.signal);
            status = WaitFor(pid);
            output_ = ReadAll(dir_ / "run.log");
        }
        EXPECT_EQ(status, c.status) << output_;
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        EXPECT_FALSE(fs::exists(out / "tables.csv"));
        if (c.status != 1 || c.signal != 0) continue;
        // A fault found before the run leaves no sequence's results.
        if (std::string(c.name).find("while running") == std::string::npos) {
            EXPECT_TRUE(Markers(out).empty());
        } else {
            EXPECT_EQ(Markers(out).size(), 3u) << "the other sequences still run";
        }
    }
}

// A list of inputs (picture folders by relative path, a comment, a blank line) with two
// methods: each input's masks in a folder of its own per method, with its frame count; the
// list's tables name every input.
TEST_F(DatasetRunTest, InputListRunsEveryInput) {
    std::ofstream(dir_ / "list.txt") << "# two sequences\nroot/cat1/a/input\n\n  root/cat2/c  \n";
    const std::string masks = (dir_ / "masks").string();
    ASSERT_EQ(Batch("--inputs " + (dir_ / "list.txt").string() + " --mask " + masks +
                    " --method mog --method mog2 --jobs 2" + kSettings),
              0)
        << output_;
    EXPECT_NE(output_.find("Done: 4"), std::string::npos) << output_;
    for (const char* method : {"mog", "mog2"})
        for (const char* name : {"a", "c"}) {
            SCOPED_TRACE(std::string(method) + " " + name);
            const fs::path folder = fs::path(masks) / method / name;
            EXPECT_TRUE(fs::exists(folder / ("000001.png")));
            EXPECT_TRUE(fs::exists(folder / ("0000" + std::to_string(kFrames) + ".png")));
            EXPECT_NE(ReadAll(fs::path(masks) / method / (std::string(name) + ".json"))
                          .find("\"frames\": 20"),
                      std::string::npos);
        }
    EXPECT_EQ(ReadAll(fs::path(masks) / "tables.csv"),
              "method,input,frames\nmog,a,20\nmog,c,20\nmog2,a,20\nmog2,c,20\n");

    // A video file and a folder into Matroska composites, in shares: share 2 of 2 is the
    // second item by name ("c" before "clip"); the summary names the other.
    ASSERT_EQ(
        Batch((Root() / "cat1/a/input").string() + " --composite " + (dir_ / "clip.mkv").string()),
        0)
        << output_;
    std::ofstream(dir_ / "videos.txt") << "clip.mkv\nroot/cat2/c\n";
    const fs::path composites = dir_ / "composites";
    ASSERT_EQ(Batch("--inputs " + (dir_ / "videos.txt").string() + " --composite " +
                    composites.string() + " --format mkv --shard 2/2" + kSettings),
              0)
        << output_;
    EXPECT_GT(fs::file_size(composites / "mog2" / "clip.mkv"), 1000u);
    EXPECT_NE(ReadAll(composites / "mog2" / "clip.json").find("\"frames\": 20"), std::string::npos);
    EXPECT_FALSE(fs::exists(composites / "mog2" / "c.mkv"));
    EXPECT_EQ(Batch("--summarize " + composites.string()), 1) << output_;
    EXPECT_NE(output_.find("not finished: mog2 c\n"), std::string::npos) << output_;
    // Two lines that would write under one name are refused before anything runs.
    std::ofstream(dir_ / "twice.txt") << "root/cat1/a/input\nroot/cat1/a\n";
    EXPECT_EQ(
        Batch("--inputs " + (dir_ / "twice.txt").string() + " --mask " + (dir_ / "m2").string()), 1)
        << output_;
    EXPECT_NE(output_.find("lines 1 and 2 would both write \"a\""), std::string::npos) << output_;
    EXPECT_FALSE(fs::exists(dir_ / "m2"));
}

} // namespace
