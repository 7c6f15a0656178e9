// vxread as a user meets it: the built tool on small files, its exit status and stderr.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../io/jpeg_test_support.h"

namespace vistrel {
namespace {

using namespace vistrel::test;

struct ToolRun {
    int status = -1;
    std::string output; // stdout and stderr
};

ToolRun Vxread(const std::filesystem::path& file) {
    const std::string command =
        std::string("'") + MATTECAST_BIN_DIR + "/vxread' '" + file.string() + "' 2>&1";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 256> chunk;
    while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe))
        run.output.append(chunk.data(), n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A refused read names its reason: an empty file is empty, a JPEG above the largest
// picture area gives its size and the limit, other bad data stays "damaged or unsupported".
TEST(Vxread, FailedReadsSayWhy) {
    const std::filesystem::path dir = ProcessTempDir("vxread_test");
    std::filesystem::create_directories(dir);
    const Bytes good = EncodeJpeg({});
    const size_t sof = FindMarker(good, 0xC0);
    ASSERT_NE(sof, std::string::npos);
    auto withSize = [&good, sof](uint8_t high, uint8_t low) {
        Bytes b = good; // the frame header's height and width, big-endian
        b[sof + 5] = b[sof + 7] = high, b[sof + 6] = b[sof + 8] = low;
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* says;
    } cases[] = {
        {"empty.jpg", {}, "empty.jpg: the file is empty"},
        {"empty.bin", {}, "empty.bin: the file is empty"},
        {"huge.jpg", withSize(0x9C, 0x40), // 40000 x 40000
         "huge.jpg: the JPEG declares a 40000 x 40000 picture (1600000000 pixels), larger than "
         "the largest allowed area of 1073741824 pixels"},
        // Under the area limit, but no 600-byte stream describes it.
        {"large.jpg", withSize(0x75, 0x30), "large.jpg: the image data is damaged or unsupported"},
    };
    for (const Case& c : cases) {
        const std::filesystem::path file = dir / c.name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()),
                   static_cast<std::streamsize>(c.bytes.size()));
        const ToolRun run = Vxread(file);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    const std::filesystem::path file = dir / "good.jpg";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(good.data()),
               static_cast<std::streamsize>(good.size()));
    const ToolRun run = Vxread(file);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("size: 16x16"), std::string::npos) << run.output;
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vistrel
