// v4l2loopback devices: the video device files whose driver is the loopback module, which a
// program writes frames into and call programs read as a camera.
#pragma once

#include <string>
#include <vector>

namespace vistrel {

struct TLoopbackDevice {
    std::string path; // /dev/videoN
    std::string card; // the module's card_label, e.g. "Mattecast"
};

// The driver name the loopback module reports through VIDIOC_QUERYCAP.
inline constexpr const char* kLoopbackDriver = "v4l2 loopback";

// The loopback devices among `folder`/video*, in the order of their numbers; devices that
// cannot be opened or asked are left out.
std::vector<TLoopbackDevice> FindLoopbackDevices(const std::string& folder = "/dev");

// Empty when `path` is a loopback device that takes frames now, else why not, as a
// sentence for the user (gone, not a loopback device, in use, no permission).
std::string CheckLoopbackDevice(const std::string& path);

} // namespace vistrel
