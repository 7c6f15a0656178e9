// Loopback devices are told from other files and devices by their driver; a device that is
// gone, or is something else, is refused with a reason.
#include "virtualcam/loopback_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "virtualcam/camera_sink.h"

namespace vistrel::test {
namespace {

namespace fs = std::filesystem;

TEST(LoopbackDevices, NoneAmongFilesThatAreNoLoopbackDevices) {
    std::string pattern = (fs::temp_directory_path() / "vxloop-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Named like devices but plain files, a folder, and a character device of another kind.
    for (const char* name : {"video0", "video12", "videox"})
        std::ofstream(pattern + "/" + name) << "x";
    fs::create_directory(pattern + "/video3");
    fs::create_symlink("/dev/null", pattern + "/video7");
    EXPECT_TRUE(FindLoopbackDevices(pattern).empty());
    EXPECT_TRUE(FindLoopbackDevices(pattern + "/missing").empty());
    fs::remove_all(pattern);
}

TEST(LoopbackDevices, CheckNamesWhatIsWrong) {
    struct TCase {
        const char* path;
        const char* says;
    };
    for (const TCase& c : {TCase{"/dev/video-none-such", "the loopback device is gone"},
                           TCase{"/dev/null", "not a v4l2loopback device"}}) {
        SCOPED_TRACE(c.path);
        const std::string why = CheckLoopbackDevice(c.path);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.rfind(c.path, 0), 0u) << why;
        // The camera refuses such a target before anything runs.
        EXPECT_EQ(CheckCameraTarget(TCameraTarget{c.path}), why);
    }
}

// Every loopback device on this machine (usually none) answers as one.
TEST(LoopbackDevices, FoundDevicesPassTheirOwnCheckOrAreBusy) {
    for (const TLoopbackDevice& device : FindLoopbackDevices()) {
        SCOPED_TRACE(device.path);
        const std::string why = CheckLoopbackDevice(device.path);
        EXPECT_TRUE(why.empty() || why.find("in use") != std::string::npos) << why;
    }
}

} // namespace
} // namespace vistrel::test
