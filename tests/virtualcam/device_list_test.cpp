// The capture engine's device list beside a published node: it returns, and never offers
// the program's own camera (capture reading its own output).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bitmaps/bitmap.h"
#include "capture/graph.h"
#include "tests/virtualcam/pipewire_session.h"
#include "virtualcam/camera_publisher.h"

namespace vistrel::test {
namespace {

TEST(DeviceList, LeavesOutTheVirtualCameraItPublishes) {
    EXPECT_STREQ(kOwnVirtualCameraName, kCameraNodeName);
    TPipeWireSession session;
    std::string why;
    if (!session.Start(why)) GTEST_SKIP() << why;
    setenv("VISTREL_TEST_DEVICES", "Test Camera", 1);
    TCameraPublisher publisher{TCameraTarget{}};
    ASSERT_EQ(publisher.Start(), "");
    TVXBitmap picture(64, 48, vx24RGB);
    ASSERT_TRUE(publisher.Publish(picture));
    ASSERT_GE(session.WaitForNode(kCameraNodeName), 0);
    // Listed on another thread, so that a list that hangs fails the test instead of hanging it.
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    auto listing = promise->get_future();
    std::thread([promise] {
        std::vector<std::string> names;
        for (const auto& device : EnumerateVideoDevices())
            names.push_back(DeviceName(device.get()));
        promise->set_value(names);
    }).detach();
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the device list hangs while a node is published";
    const std::vector<std::string> names = listing.get();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Test Camera");
    // Neither by its name (a loopback card label) nor by its description (PipeWire's
    // provider shows that).
    for (const std::string& name : names) EXPECT_NE(name.rfind(kCameraNodeName, 0), 0u) << name;
    unsetenv("VISTREL_TEST_DEVICES");
}

} // namespace
} // namespace vistrel::test
