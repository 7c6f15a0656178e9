// vxread on real PNG, WebP, BMP, TIFF and GIF files from Debian packages: each read and
// written out equals the same file decoded by Qt, within one level (16-bit samples are
// brought to 8 bits by rounding on one side and may be cut on the other).
#include <gtest/gtest.h>

#include <QImage>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// MATTECAST_TESTDATA must be a string literal, since the compiler joins it to "/usr/share". The
// two paths below are built from kData at start-up, and initialisation runs in order of
// definition, so kData has to stay above them.
const std::string kData = MATTECAST_TESTDATA "/usr/share";
const std::string kPngSuite = kData + "/go-1.19/src/image/png/testdata/pngsuite/";
const std::string kXImage = kData + "/gocode/src/golang.org/x/image/testdata/";

struct TPictureCase {
    std::string file;
    int format;         // the format id vxread reports
    const char* layout; // the bitmap format it came in as
};

// Runs the command through the shell with stderr merged into the returned text. When popen fails,
// status is left untouched, so callers set it to -1 beforehand and a tool that never started
// cannot pass for exit 0.
std::string RunTool(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    std::array<char, 256> chunk;
    while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    // pclose waits for the shell and returns a wait status, not the exit code: exit 1 usually
    // arrives as 256 and WEXITSTATUS turns it into 1. An end by signal has no exit code and
    // becomes -1.
    const int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

class VxreadPictures : public ::testing::TestWithParam<TPictureCase> {};

TEST_P(VxreadPictures, EqualsQtsDecodeWithinOneLevel) {
    const TPictureCase& c = GetParam();
    if (!fs::exists(c.file)) GTEST_SKIP() << "test pictures not fetched";
    // The process id keeps test processes running side by side from writing the same file.
    const fs::path out =
        fs::temp_directory_path() / ("vxread-" + std::to_string(getpid()) + ".ppm");
    int status = -1;
    const std::string text = RunTool(
        "'" MATTECAST_BIN_DIR "/vxread' '" + c.file + "' -o '" + out.string() + "'", status);
    ASSERT_EQ(status, 0) << text;
    // The newline is part of the search, so an expected 1 is not found in a line such as "format:
    // 10".
    EXPECT_NE(text.find("format: " + std::to_string(c.format) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("pixel layout: ") + c.layout + "\n"), std::string::npos)
        << text;
    // With both pictures in RGB888, grey, palette and alpha sources all compare as three bytes per
    // pixel.
    const QImage ours =
        QImage(QString::fromStdString(out.string())).convertToFormat(QImage::Format_RGB888);
    const QImage qt = QImage(QString::fromStdString(c.file)).convertToFormat(QImage::Format_RGB888);
    fs::remove(out);
    // Two null images would have equal sizes and leave the loop below nothing to compare, so a
    // failed Qt decode has to stop the test here.
    ASSERT_FALSE(qt.isNull());
    ASSERT_EQ(ours.size(), qt.size());
    // Takes the largest difference of any colour byte, leaving out the padding at the row ends. A
    // 16-bit sample 0x12FF rounds to 0x13 but cuts to 0x12, which is the one level allowed.
    int worst = 0;
    for (int y = 0; y < qt.height(); ++y)
        for (int x = 0; x < 3 * qt.width(); ++x)
            worst = std::max(worst, std::abs(ours.constScanLine(y)[x] - qt.constScanLine(y)[x]));
    EXPECT_LE(worst, 1);
}

INSTANTIATE_TEST_SUITE_P(
    RealFiles, VxreadPictures,
    ::testing::Values(TPictureCase{kPngSuite + "basn2c08.png", 8, "vx24RGB"},
                      TPictureCase{kPngSuite + "basn2c16.png", 8, "vx48RGB"},
                      TPictureCase{kPngSuite + "basn6a08.png", 8, "vx32RGB"},
                      TPictureCase{kPngSuite + "basn6a16.png", 8, "vx48RGB"},
                      TPictureCase{kPngSuite + "basn0g16.png", 8, "vx16g"},
                      TPictureCase{kPngSuite + "basn0g08.png", 8, "vx8g"},
                      TPictureCase{kPngSuite + "basn3p08.png", 8, "vx8p"},
                      TPictureCase{kXImage + "yellow_rose.lossy.webp", 34, "vx24RGB"},
                      TPictureCase{kXImage + "yellow_rose.lossy-with-alpha.webp", 34, "vx32RGB"},
                      TPictureCase{kXImage + "video-001.bmp", 5, "vx24RGB"},
                      TPictureCase{kXImage + "video-001.tiff", 1, "vx24RGB"},
                      TPictureCase{kXImage + "video-001-gray-16bit.tiff", 1, "vx16g"},
                      TPictureCase{kData + "/go-1.19/src/image/testdata/video-001.gif", 2,
                                   "vx24RGB"}),
    // Each case named after its file, e.g. basn2c08_png.
    [](const ::testing::TestParamInfo<TPictureCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here and needs unique names. The
        // extension stays in, because video-001 occurs as bmp, tiff and gif. The cast matters
        // since isalnum is undefined for negative char values.
        std::string name = fs::path(info.param.file).filename().string();
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// A picture format found by content under a name no format lists.
TEST(VxreadPictureContent, WebPNamedOtherwise) {
    const std::string webp = kXImage + "blue-purple-pink.lossy.webp";
    if (!fs::exists(webp)) GTEST_SKIP() << "test pictures not fetched";
    const fs::path renamed =
        fs::temp_directory_path() / ("vxread-" + std::to_string(getpid()) + ".xyz");
    // Without overwrite_existing, a copy left behind by an earlier process with the same id would
    // make copy_file throw.
    fs::copy_file(webp, renamed, fs::copy_options::overwrite_existing);
    int status = -1;
    const std::string text =
        RunTool("'" MATTECAST_BIN_DIR "/vxread' '" + renamed.string() + "'", status);
    fs::remove(renamed);
    EXPECT_EQ(status, 0) << text;
    // Searching both lines as one string also checks that the size directly follows the format.
    EXPECT_NE(text.find("format: 34\nsize: 150x100\n"), std::string::npos) << text;
}

} // namespace
