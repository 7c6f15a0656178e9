// mattecast-batch: the scoring table against hand-counted cases, and the built tool end to
// end on a generated labelled sequence (whose counts follow from its construction), the demo
// clip, a test camera and bad input.
#include "tests/tools/picture_files.h"
#include "tools/batch_score.h"

#include <QImage>
#include <QString>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace mattecast;
using mattecast::test::SavePicture;

namespace {

// --- the scoring table ----------------------------------------------------------------------

// Every label against both mask answers, and the shadow mark: 85 and 170 are skipped, 50
// counts as background, our 127 as background, a pixel outside the ROI not at all.
TEST(BatchScore, RowCountsEveryLabel) {
    const uint8_t truth[] = {255, 255, 0, 0, 50, 50, 85, 170, 255, 0, 255, 0};
    const uint8_t mask[] = {255, 0, 255, 0, 255, 127, 255, 255, 127, 127, 255, 255};
    const uint8_t roi[] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0};
    TScoreCounts counts;
    ScoreRow(mask, truth, roi, 12, counts);
    EXPECT_EQ(counts, (TScoreCounts{.tp = 1, .fp = 2, .fn = 2, .tn = 3}));
    TScoreCounts withoutRoi;
    ScoreRow(mask, truth, nullptr, 12, withoutRoi);
    EXPECT_EQ(withoutRoi, (TScoreCounts{.tp = 2, .fp = 3, .fn = 2, .tn = 3}));
}

// A long row (whole vectors of pixels and a remainder) counts what its pieces count, odd labels
// included.
TEST(BatchScore, LongRowCountsAsItsPieces) {
    const uint8_t truth[] = {255, 255, 0, 0, 50, 50, 85, 170, 255, 0, 255, 0, 7, 7, 128};
    const uint8_t mask[] = {255, 0, 255, 0, 255, 127, 255, 255, 127, 127, 255, 255, 0, 200, 128};
    const uint8_t roi[] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 128, 255, 127};
    constexpr int kPiece = 15, kPieces = 23, kTail = 9; // 354 pixels
    std::vector<uint8_t> longTruth, longMask, longRoi;
    TScoreCounts pieces, piecesWithoutRoi;
    for (int i = 0; i <= kPieces; ++i) {
        const int n = i < kPieces ? kPiece : kTail;
        longTruth.insert(longTruth.end(), truth, truth + n);
        longMask.insert(longMask.end(), mask, mask + n);
        longRoi.insert(longRoi.end(), roi, roi + n);
        ScoreRow(mask, truth, roi, n, pieces);
        ScoreRow(mask, truth, nullptr, n, piecesWithoutRoi);
    }
    EXPECT_GT(pieces.oddLabels, 0u);
    const int width = static_cast<int>(longTruth.size());
    TScoreCounts whole, wholeWithoutRoi;
    ScoreRow(longMask.data(), longTruth.data(), longRoi.data(), width, whole);
    ScoreRow(longMask.data(), longTruth.data(), nullptr, width, wholeWithoutRoi);
    EXPECT_EQ(whole, pieces);
    EXPECT_EQ(wholeWithoutRoi, piecesWithoutRoi);
}

// A soft matte is foreground where it is at least half opaque.
TEST(BatchScore, SoftMatteCountsFromHalf) {
    const uint8_t truth[] = {255, 255, 0, 0};
    const uint8_t mask[] = {128, 127, 200, 100};
    TScoreCounts counts;
    ScoreRow(mask, truth, nullptr, 4, counts);
    EXPECT_EQ(counts, (TScoreCounts{.tp = 1, .fp = 1, .fn = 1, .tn = 1}));
}

// tp 3, fp 1, fn 2, tn 4 counted by hand.
TEST(BatchScore, SevenFiguresAndJson) {
    const TScoreCounts counts{.tp = 3, .fp = 1, .fn = 2, .tn = 4};
    const TScoreFigures f = FiguresOf(counts);
    EXPECT_DOUBLE_EQ(*f.recall, 0.6);
    EXPECT_DOUBLE_EQ(*f.specificity, 0.8);
    EXPECT_DOUBLE_EQ(*f.fpr, 0.2);
    EXPECT_DOUBLE_EQ(*f.fnr, 0.4);
    EXPECT_DOUBLE_EQ(*f.pwc, 30.0);
    EXPECT_DOUBLE_EQ(*f.precision, 0.75);
    EXPECT_DOUBLE_EQ(*f.fMeasure, 2 * 0.75 * 0.6 / 1.35);
    const std::string json = ScoreJson(counts, f);
    for (const char* line :
         {"\"recall\": 0.6,", "\"specificity\": 0.8,", "\"fpr\": 0.2,", "\"fnr\": 0.4,",
          "\"pwc\": 30,", "\"precision\": 0.75,", "\"f_measure\": 0.6666666667,", "\"tp\": 3,",
          "\"fp\": 1,", "\"fn\": 2,", "\"tn\": 4\n"})
        EXPECT_NE(json.find(line), std::string::npos) << line << "\n" << json;
    // Nothing found and nothing to find: the figures with a zero denominator are empty.
    const TScoreFigures none = FiguresOf(TScoreCounts{.tn = 5});
    EXPECT_FALSE(none.recall || none.precision || none.fMeasure || none.fnr);
    EXPECT_DOUBLE_EQ(*none.specificity, 1.0);
    EXPECT_NE(ScoreJson(TScoreCounts{.tn = 5}, none).find("\"recall\": null"), std::string::npos);
}

// --- the tool end to end --------------------------------------------------------------------

constexpr int kW = 64, kH = 48, kFrames = 20, kLearn = 10;

bool InSquare(int x, int y) {
    return x >= 16 && x < 32 && y >= 12 && y < 28;
}

// Frame n: gray 100, and from frame 11 on a bright 16 x 16 square.
uint8_t Scene(int n, int x, int y) {
    return n > kLearn && InSquare(x, y) ? 250 : 100;
}

// The truth of frame n: the square as motion except its four left columns (labelled static:
// 64 false positives a frame), 16 pixels of motion the mask cannot see (false negatives),
// columns outside the region (85) and of unknown motion (170) on the sides, hard shadow on
// the top rows.
uint8_t Truth(int n, int x, int y) {
    if (x < 4) return kTruthOutside;
    if (x >= 60) return kTruthUnknown;
    if (y < 2) return kTruthShadow;
    if (x >= 40 && x < 44 && y >= 30 && y < 34) return kTruthMotion;
    if (n > kLearn && InSquare(x, y)) return x < 20 ? kTruthStatic : kTruthMotion;
    return kTruthStatic;
}

std::string Number(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d", n);
    return text;
}

class BatchToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               (std::string("mattecast-batch-") + info->name() + "-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "input");
        fs::create_directories(dir_ / "groundtruth");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The labelled sequence in the benchmark's layout: input/, groundtruth/, ROI.bmp (the
    // four bottom rows outside) and temporalROI.txt (frames 11 to 20 scored).
    void MakeSequence(int truthFrames = kFrames) {
        for (int n = 1; n <= kFrames; ++n)
            SavePicture(
                dir_ / "input" / ("in" + Number(n) + ".png"), kW, kH,
                [n](int x, int y) { return Scene(n, x, y); }, true);
        for (int n = 1; n <= truthFrames; ++n)
            SavePicture(dir_ / "groundtruth" / ("gt" + Number(n) + ".png"), kW, kH,
                        [n](int x, int y) { return Truth(n, x, y); });
        SavePicture(
            dir_ / "ROI.bmp", kW, kH, [](int, int y) { return y < 44 ? 255 : 0; }, true);
        std::ofstream(dir_ / "temporalROI.txt") << "11 20\n";
    }

    // Runs the tool with `arguments`; returns its exit status and keeps what it printed.
    int Batch(const std::string& arguments, const std::string& environment = "") {
        output_.clear();
        const std::string command =
            environment + " " MATTECAST_BIN_DIR "/mattecast-batch " + arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return -1;
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output_.append(chunk, n);
        const int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // The names in `folder` (sorted), with "/" after folders.
    std::set<std::string> Entries(const char* folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / folder))
            names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
        return names;
    }
    int PngCount(const char* folder) const {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(dir_ / folder))
            count += entry.path().extension() == ".png";
        return count;
    }

    fs::path dir_;
    std::string output_;
};

// Ten scored frames, each with 192 true positives, 64 false positives, 16 false negatives and
// 56 x 44 - 256 - 16 true negatives; the masks are written one PNG per frame.
TEST_F(BatchToolTest, LabelledSequenceScoresExactly) {
    MakeSequence();
    ASSERT_EQ(Batch(Path("input") + " --truth " + Path("groundtruth") + " --json " +
                    Path("scores.json") + " --mask " + Path("masks") +
                    " --learning-frames 10 --no-refine"),
              0)
        << output_;
    std::ifstream in(dir_ / "scores.json");
    std::stringstream json;
    json << in.rdbuf();
    for (const char* count : {"\"tp\": 1920,", "\"fp\": 640,", "\"fn\": 160,", "\"tn\": 21920\n"})
        EXPECT_NE(json.str().find(count), std::string::npos) << count << "\n" << json.str();
    EXPECT_NE(output_.find("Recall: 0.9230769231"), std::string::npos) << output_;
    EXPECT_NE(output_.find("Precision: 0.75"), std::string::npos) << output_;
    EXPECT_EQ(PngCount("masks"), kFrames);
    const TGrayPicture mask = ReadGrayPicture(Path("masks/000015.png"));
    ASSERT_EQ(mask.width, kW);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            ASSERT_EQ(mask.pixels[y * kW + x], InSquare(x, y) ? 255 : 0) << x << "," << y;
}

// The refinement flags reach the element: with every piece below --min-area nothing is
// foreground, so every true positive of the raw run becomes a false negative; a wrong
// flag value is a usage error.
TEST_F(BatchToolTest, RefinementFlags) {
    MakeSequence();
    ASSERT_EQ(Batch(Path("input") + " --truth " + Path("groundtruth") + " --json " +
                    Path("scores.json") +
                    " --learning-frames 10 --min-area 0.9 --feather 0 "
                    "--shadows keep --fill-holes 0"),
              0)
        << output_;
    std::ifstream in(dir_ / "scores.json");
    std::stringstream json;
    json << in.rdbuf();
    for (const char* count : {"\"tp\": 0,", "\"fp\": 0,", "\"fn\": 2080,"})
        EXPECT_NE(json.str().find(count), std::string::npos) << count << "\n" << json.str();
    for (const char* bad : {"--shadows dark", "--min-area -1", "--feather x"}) {
        EXPECT_EQ(Batch(Path("input") + " --mask " + Path("m") + " " + bad), 2) << bad;
        EXPECT_NE(output_.find(std::string(bad).substr(0, std::string(bad).find(' '))),
                  std::string::npos)
            << output_;
    }
}

// --steady reaches the element: a square shown in frames 11 to 14 stays in the mask for two
// more frames with --steady 3 and leaves at once with 0; a value out of range is a usage
// error.
TEST_F(BatchToolTest, SteadyFlagHoldsAVanishedSquare) {
    for (int n = 1; n <= kFrames; ++n)
        SavePicture(
            dir_ / "input" / ("in" + Number(n) + ".png"), kW, kH,
            [n](int x, int y) { return n > kLearn && n <= 14 && InSquare(x, y) ? 250 : 100; },
            true);
    struct TCase {
        int steady;
        int lastShown; // the last frame whose mask shows the square
    };
    for (const TCase& c : {TCase{3, 16}, TCase{0, 14}}) {
        SCOPED_TRACE(c.steady);
        const std::string masks = "masks" + std::to_string(c.steady);
        ASSERT_EQ(Batch(Path("input") + " --mask " + Path(masks) +
                        " --learning-frames 10 --feather 0 --steady " + std::to_string(c.steady)),
                  0)
            << output_;
        for (int n = 11; n <= 18; ++n) {
            const TGrayPicture mask = ReadGrayPicture(Path(masks + "/" + Number(n) + ".png"));
            ASSERT_EQ(mask.width, kW);
            int wrong = 0;
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    wrong +=
                        mask.pixels[y * kW + x] != (n <= c.lastShown && InSquare(x, y) ? 255 : 0);
            EXPECT_EQ(wrong, 0) << "frame " << n;
        }
    }
    for (const char* bad : {"--steady 256", "--steady -1", "--steady x"})
        EXPECT_EQ(Batch(Path("input") + " --mask " + Path("m") + " " + bad), 2) << bad;
}

// Every fault is a clear message and exit status 1, and no scores are written.
TEST_F(BatchToolTest, BadInputFailsClearly) {
    struct TCase {
        const char* name;
        std::function<void(const fs::path&)> spoil; // spoils the sequence in this folder
        std::string extra;
        const char* message;
    };
    const std::vector<TCase> cases = {
        {"mixed sizes",
         [](const fs::path& d) {
             SavePicture(
                 d / "input" / "in000007.png", 32, 24, [](int, int) { return 9; }, true);
         },
         "", "one size"},
        {"missing truth frame",
         [](const fs::path& d) { fs::remove(d / "groundtruth" / "gt000005.png"); }, "",
         "gt000005.png: missing"},
        {"extra truth frames",
         [](const fs::path& d) {
             for (int n : {21, 22})
                 SavePicture(d / "groundtruth" / ("gt" + Number(n) + ".png"), kW, kH,
                             [](int, int) { return 0; });
         },
         "", "the truth has 22"},
        {"truth of another size",
         [](const fs::path& d) {
             SavePicture(d / "groundtruth" / "gt000012.png", 32, 24, [](int, int) { return 0; });
         },
         "", "the truth is 32x24"},
        {"ROI of another size",
         [](const fs::path& d) {
             SavePicture(
                 d / "ROI.bmp", 32, 24, [](int, int) { return 255; }, true);
         },
         "", "region of interest is 32x24"},
        {"damaged picture",
         [](const fs::path& d) { std::ofstream(d / "input" / "in000009.png") << "not a PNG"; }, "",
         "in000009"},
        {"unwritable output folder", [](const fs::path& d) { std::ofstream(d / "file") << "x"; },
         " --mask FILE/masks", "cannot make the output folder"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "input");
        fs::remove_all(dir_ / "groundtruth");
        fs::create_directories(dir_ / "input");
        fs::create_directories(dir_ / "groundtruth");
        MakeSequence();
        c.spoil(dir_);
        std::string extra = c.extra;
        if (const size_t at = extra.find("FILE"); at != std::string::npos)
            extra.replace(at, 4, Path("file"));
        EXPECT_EQ(Batch(Path("input") + " --truth " + Path("groundtruth") + " --json " +
                        Path("scores.json") + extra),
                  1)
            << output_;
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        EXPECT_FALSE(fs::exists(dir_ / "scores.json"));
    }
}

// The demo clip to a VP8 WebM of masks and a folder of composites; the video appears only
// complete, under its own name.
TEST_F(BatchToolTest, DemoClipToVideoAndPictures) {
    const std::string clip = MATTECAST_TESTDATA "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    if (!fs::exists(clip)) GTEST_SKIP() << "demo clip not fetched";
    ASSERT_EQ(Batch(clip + " --frames 30 --learning-frames 20 --mask " + Path("masks.webm") +
                    " --composite " + Path("composite")),
              0)
        << output_;
    EXPECT_NE(output_.find("Frames: 30"), std::string::npos) << output_;
    EXPECT_GT(fs::file_size(dir_ / "masks.webm"), 1000u);
    EXPECT_FALSE(fs::exists(dir_ / "masks.webm.part"));
    EXPECT_EQ(PngCount("composite"), 30);
    const TGrayPicture composite = ReadGrayPicture(Path("composite/000030.png"));
    EXPECT_EQ(composite.width, 768);
    EXPECT_EQ(composite.height, 576);
}

// A camera by name: the test devices stand in for one.
TEST_F(BatchToolTest, CameraByName) {
    ASSERT_EQ(Batch("'Test Camera' --frames 12 --mask " + Path("masks"),
                    "VISTREL_TEST_DEVICES='Studio;Test Camera'"),
              0)
        << output_;
    EXPECT_EQ(PngCount("masks"), 12);
    EXPECT_EQ(Batch("'No Such Camera' --mask " + Path("none"), "VISTREL_TEST_DEVICES=Studio"), 1);
    EXPECT_NE(output_.find("No Such Camera: no such file, folder or camera"), std::string::npos);
}

// --- outputs: all or nothing ---------------------------------------------------------------

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each command line runs with its outputs in out/, which holds beforehand an old m.avi and a
// user's own m.avi.part: the exit status, a piece of the message, and exactly what out/
// holds afterwards (no temporary left, the old m.avi and the user's file untouched unless
// the job succeeded). IN is the labelled sequence, TINY eight 8 x 8 pictures, WIDE eight
// 4100 x 16 ones.
TEST_F(BatchToolTest, OutputsAppearOnlyOnSuccess) {
    MakeSequence();
    for (const auto& [folder, w, h] : {std::tuple{"tiny", 8, 8}, {"wide", 4100, 16}}) {
        fs::create_directories(dir_ / folder);
        for (int n = 1; n <= 8; ++n)
            SavePicture(
                dir_ / folder / ("in" + Number(n) + ".png"), w, h,
                [n](int x, int) { return static_cast<uint8_t>(x * 7 + n); }, true);
    }
    struct TCase {
        const char* name;
        std::string arguments;
        int status;
        const char* message;
        std::set<std::string> left;
        std::function<void(const fs::path& out)> prepare = nullptr;
    };
    const std::set<std::string> before = {"m.avi", "m.avi.part"};
    const std::vector<TCase> cases = {
        {"all outputs",
         "IN --truth TRUTH --json OUT/s.json --mask OUT/m.avi --composite OUT/c",
         0,
         "Frames: 20",
         {"c/", "m.avi", "m.avi.part", "s.json"}},
        {"into a folder holding files",
         "IN --mask OUT/old",
         0,
         "Frames: 20",
         {"m.avi", "m.avi.part", "old/"},
         [](const fs::path& out) {
             fs::create_directories(out / "old");
             std::ofstream(out / "old" / "keep.txt") << "mine";
         }},
        {"JSON cannot be written", "IN --truth TRUTH --json /proc/s.json --mask OUT/m.avi", 1,
         "/proc/s.json: cannot write", before},
        {"JSON names a folder",
         "IN --truth TRUTH --json OUT/jdir --mask OUT/n.avi",
         1,
         "jdir: cannot write: it is a folder",
         {"jdir/", "m.avi", "m.avi.part"},
         [](const fs::path& out) { fs::create_directories(out / "jdir"); }},
        {"second output is a folder",
         "IN --mask OUT/n.avi --composite OUT/c.avi",
         1,
         "c.avi: cannot write: it is a folder",
         {"c.avi/", "m.avi", "m.avi.part"},
         [](const fs::path& out) { fs::create_directories(out / "c.avi"); }},
        {"one output by two names", "IN --mask OUT/n.avi --composite OUT/./sub/../n.avi", 2,
         "name the same output", before},
        {"output is the input", "IN --mask IN/", 2, "would overwrite the input", before},
        {"input fails half way", "IN --mask OUT/n.avi --composite OUT/c", 1, "in000009.png", before,
         [](const fs::path& out) {
             std::ofstream(out.parent_path() / "input" / "in000009.png") << "not a PNG";
         }},
        {"too small for AVI", "TINY --mask OUT/n.avi", 1,
         "n.avi: a .avi file cannot hold frames of 8x8 (.webm 16 to 16383", before},
        {"too small for WebM", "TINY --mask OUT/n.webm", 1, "cannot hold frames of 8x8", before},
        {"Matroska takes it",
         "TINY --mask OUT/n.mkv",
         0,
         "Frames: 8",
         {"m.avi", "m.avi.part", "n.mkv"}},
        {"too wide for AVI", "WIDE --composite OUT/n.avi", 1, "cannot hold frames of 4100x16",
         before},
        {"unknown method", "IN --mask OUT/n.avi --method bogus", 2,
         "unknown method \"bogus\" (one of mog, mog2, knn, gmg)", before},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out" / "sub");
        fs::remove(dir_ / "input" / "in000009.png");
        SavePicture(
            dir_ / "input" / "in000009.png", kW, kH, [](int x, int y) { return Scene(9, x, y); },
            true);
        std::ofstream(dir_ / "out" / "m.avi") << "old";
        std::ofstream(dir_ / "out" / "m.avi.part") << "mine";
        if (c.prepare) c.prepare(dir_ / "out");
        std::string arguments = c.arguments;
        for (const auto& [word, path] : {std::pair{"TRUTH", Path("groundtruth")},
                                         {"TINY", Path("tiny")},
                                         {"WIDE", Path("wide")},
                                         {"OUT", Path("out")},
                                         {"IN", Path("input")}})
            for (size_t at; (at = arguments.find(word)) != std::string::npos;)
                arguments.replace(at, std::strlen(word), path);
        EXPECT_EQ(Batch(arguments), c.status) << output_;
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        std::set<std::string> left = Entries("out");
        left.erase("sub/");
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(ReadAll(dir_ / "out" / "m.avi.part"), "mine");
        if (c.status == 0 && c.arguments.find("OUT/m.avi") != std::string::npos) {
            EXPECT_GT(fs::file_size(dir_ / "out" / "m.avi"), 1000u);
        } else {
            EXPECT_EQ(ReadAll(dir_ / "out" / "m.avi"), "old");
        }
        if (left.count("c/") != 0) {
            EXPECT_EQ(PngCount("out/c"), kFrames);
        }
        if (left.count("old/") != 0) {
            EXPECT_EQ(PngCount("out/old"), kFrames);
            EXPECT_EQ(ReadAll(dir_ / "out" / "old" / "keep.txt"), "mine");
        }
    }
}

// --- signals --------------------------------------------------------------------------------

// Starts the tool with `arguments` (through the shell, which it replaces), its output going to
// `log`; returns its process id.
pid_t StartBatch(const std::string& arguments, const std::string& environment,
                 const fs::path& log) {
    const std::string command = "exec env " + environment +
                                " " MATTECAST_BIN_DIR "/mattecast-batch " + arguments + " > '" +
                                log.string() + "' 2>&1";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    return pid;
}

// The temporary of an output in `folder` once it holds data, or "" (a temporary starts with
// a dot).
bool TemporaryHasData(const fs::path& folder) {
    std::error_code e;
    for (const auto& entry : fs::directory_iterator(folder, e))
        if (entry.path().filename().string().front() == '.' && entry.is_regular_file(e) &&
            entry.file_size(e) > 0)
            return true;
    return false;
}

// SIGTERM, and SIGINT on a recorded file, give the job up: exit 128 + the signal, a message
// saying so, nothing left in the output folder. On a camera, SIGINT is the way to end the
// recording: its outputs are put in place.
TEST_F(BatchToolTest, SignalsGiveUpCleanly) {
    const std::string clip = MATTECAST_TESTDATA "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    struct TCase {
        const char* name;
        std::string arguments;
        int signal;
        int status;
        const char* message;
        std::set<std::string> left;
    };
    const std::vector<TCase> cases = {
        {"camera, SIGTERM",
         "'Test Camera' --mask OUT/m.avi",
         SIGTERM,
         143,
         "interrupted by SIGTERM",
         {}},
        {"camera, SIGINT", "'Test Camera' --mask OUT/m.avi", SIGINT, 0, "Frames: ", {"m.avi"}},
        {"file, SIGINT",
         "'" + clip + "' --mask OUT/m.webm",
         SIGINT,
         130,
         "interrupted by SIGINT",
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arguments.find(clip) != std::string::npos && !fs::exists(clip)) continue;
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        std::string arguments = c.arguments;
        arguments.replace(arguments.find("OUT"), 3, Path("out"));
        const pid_t pid =
            StartBatch(arguments, "VISTREL_TEST_DEVICES='Test Camera'", dir_ / "log.txt");
        ASSERT_GT(pid, 0);
        // Until the first frames are written (a minute at most on a loaded machine).
        for (int i = 0; i < 600 && !TemporaryHasData(dir_ / "out"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(TemporaryHasData(dir_ / "out"));
        kill(pid, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string log = ReadAll(dir_ / "log.txt");
        ASSERT_TRUE(WIFEXITED(status)) << log;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(Entries("out"), c.left);
    }
}

// --- inputs ---------------------------------------------------------------------------------

// A demo device plays its file in a loop, as in the program: 40 frames of a 15-frame clip.
TEST_F(BatchToolTest, DemoDeviceLoops) {
    ASSERT_EQ(Batch("'Test Camera' --frames 15 --composite " + Path("clip.avi"),
                    "VISTREL_TEST_DEVICES='Test Camera'"),
              0)
        << output_;
    ASSERT_EQ(
        Batch("Demo --frames 40 --mask " + Path("masks") + " --composite " + Path("composite.webm"),
              "VISTREL_TEST_DEVICES='Demo=" + Path("clip.avi") + "'"),
        0)
        << output_;
    EXPECT_NE(output_.find("Frames: 40"), std::string::npos) << output_;
    EXPECT_EQ(PngCount("masks"), 40);
    EXPECT_GT(fs::file_size(dir_ / "composite.webm"), 1000u);
}

// Faults the job goes past are a warning naming the file, once; faults that end it name the
// file in a single line.
TEST_F(BatchToolTest, DamagedInputsAreNamed) {
    MakeSequence();
    // JPEG pictures with enough detail that a file cut to two thirds still holds its headers
    // and part of its image data, and a JPEG background.
    fs::create_directories(dir_ / "jpeg");
    for (int n = 1; n <= kFrames; ++n) {
        QImage image(kW, kH, QImage::Format_RGB888);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) image.setPixel(x, y, qRgb(x * y % 256, x * 4, y * 5));
        ASSERT_TRUE(image.save(
            QString::fromStdString((dir_ / "jpeg" / ("in" + Number(n) + ".jpg")).string()), "JPG"));
    }
    QImage background(160, 120, QImage::Format_RGB888);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x) background.setPixel(x, y, qRgb(x, y, x ^ y));
    ASSERT_TRUE(background.save(QString::fromStdString(Path("bg.jpg")), "JPG"));
    auto truncate = [](const fs::path& path) {
        fs::resize_file(path, fs::file_size(path) * 2 / 3);
    };

    struct TCase {
        const char* name;
        std::function<std::string(const fs::path& dir)> prepare; // gives the arguments
        int status;
        const char* message;
    };
    const std::vector<TCase> cases = {
        {"truncated JPEG picture",
         [&](const fs::path& d) {
             truncate(d / "jpeg" / "in000005.jpg");
             return (d / "jpeg").string() + " --mask " + (d / "out").string();
         },
         0, "in000005.jpg: the JPEG data ends early"},
        {"truncated JPEG background",
         [&](const fs::path& d) {
             truncate(d / "bg.jpg");
             return (d / "input").string() + " --mask " + (d / "out").string() + " --composite " +
                    (d / "out2").string() + " --background " + (d / "bg.jpg").string();
         },
         0, "bg.jpg\" is damaged or cut short"},
        {"odd truth labels",
         [&](const fs::path& d) {
             SavePicture(d / "groundtruth" / "gt000015.png", kW, kH,
                         [](int x, int y) { return x == 30 && y == 30 ? 128 : 0; });
             return (d / "input").string() + " --truth " + (d / "groundtruth").string();
         },
         0,
         "gt000015.png: truth labels other than 0, 50, 85, 170 and 255, counted as background "
         "(1 pixels in 1 truth pictures)"},
        {"colour truth",
         [&](const fs::path& d) {
             QImage red(kW, kH, QImage::Format_RGB888);
             red.fill(QColor(255, 0, 0));
             red.save(QString::fromStdString((d / "groundtruth" / "gt000012.png").string()));
             return (d / "input").string() + " --truth " + (d / "groundtruth").string();
         },
         1, "gt000012.png: a colour picture"},
        {"damaged PNG chunk",
         [&](const fs::path& d) {
             const fs::path png = d / "input" / "in000009.png";
             std::fstream file(png, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(static_cast<std::streamoff>(fs::file_size(png) / 2));
             file.write("\xff\x00\xff\x00", 4);
             file.close();
             return (d / "input").string() + " --mask " + (d / "out").string();
         },
         1, "in000009.png: "},
        {"AVI cut short",
         [&](const fs::path& d) {
             EXPECT_EQ(Batch("'Test Camera' --frames 100 --composite " + (d / "clip.avi").string(),
                             "VISTREL_TEST_DEVICES='Test Camera'"),
                       0);
             truncate(d / "clip.avi");
             return (d / "clip.avi").string() + " --mask " + (d / "out").string();
         },
         0, " of the 100 frames its container declares were read; the file ends early"},
        {"not a video",
         [&](const fs::path& d) {
             std::ofstream(d / "notes.avi") << "a text, not a video\n";
             return (d / "notes.avi").string() + " --mask " + (d / "out").string();
         },
         1, "notes.avi: "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "out");
        fs::remove_all(dir_ / "out2");
        const std::string arguments = c.prepare(dir_);
        EXPECT_EQ(Batch(arguments), c.status) << output_;
        const size_t at = output_.find(c.message);
        EXPECT_NE(at, std::string::npos) << output_;
        if (c.status == 0) // once, however many elements read it
            EXPECT_EQ(output_.find(c.message, at + 1), std::string::npos) << output_;
        else // one line: the message, and nothing from the libraries beneath
            EXPECT_EQ(std::count(output_.begin(), output_.end(), '\n'), 1) << output_;
        MakeSequence();
    }
}

} // namespace
