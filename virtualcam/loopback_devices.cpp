/*
 * Recognises loopback devices by asking the driver for its name, since a videoN file may as well
 * belong to a real camera. Listing opens each candidate read-only and skips those that fail;
 * checking a single path opens it for writing too and turns each failure into a sentence. Both
 * share the capability query and the fixed-field reader, and neither keeps a descriptor open after
 * it returns.
 */
#include "virtualcam/loopback_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vistrel {

namespace {

// Asks the driver of an open device; false when it is no V4L2 device.
bool QueryCapability(int fd, v4l2_capability& capability) {
    std::memset(&capability, 0, sizeof capability);
    return ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
}

// The driver's fields are fixed-size arrays, so the length is bounded by `size` in case no
// terminator is found.
std::string Text(const __u8* field, size_t size) {
    const auto* chars = reinterpret_cast<const char*>(field);
    return std::string(chars, strnlen(chars, size));
}

// The number of a "videoN" file name, or -1.
int VideoNumber(const std::string& name) {
    // A bare "video" has no number. Otherwise the digits must reach the end of the name: "video10"
    // gives 10, while "video1x" stops at the x and gives -1.
    if (name.rfind("video", 0) != 0 || name.size() == 5) return -1;
    char* end = nullptr;
    const long n = std::strtol(name.c_str() + 5, &end, 10);
    return *end == '\0' && n >= 0 ? static_cast<int>(n) : -1;
}

} // namespace

std::vector<TLoopbackDevice> FindLoopbackDevices(const std::string& folder) {
    std::vector<std::pair<int, TLoopbackDevice>> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const int number = VideoNumber(entry.path().filename().string());
        if (number < 0) continue;
        const int fd = open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability capability;
        if (QueryCapability(fd, capability) &&
            Text(capability.driver, sizeof capability.driver) == kLoopbackDriver)
            found.push_back(
                {number, {entry.path().string(), Text(capability.card, sizeof capability.card)}});
        close(fd);
    }
    // Directory order is unspecified, and sorting by text would put video10 before video2, so the
    // parsed number is the key.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TLoopbackDevice> devices;
    for (auto& [number, device] : found) devices.push_back(std::move(device));
    return devices;
}

std::string CheckLoopbackDevice(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the strings below may change errno.
        const int error = errno;
        if (error == ENOENT || error == ENODEV || error == ENXIO)
            return path + ": the loopback device is gone";
        if (error == EBUSY) return path + ": the loopback device is in use by another program";
        return path + ": the loopback device cannot be opened (" + std::strerror(error) + ")";
    }
    v4l2_capability capability;
    const bool video = QueryCapability(fd, capability);
    close(fd);
    // The driver name is compared only when the query succeeded; after a failed one the field
    // means nothing.
    if (!video || Text(capability.driver, sizeof capability.driver) != kLoopbackDriver)
        return path + ": not a v4l2loopback device";
    return {};
}

} // namespace vistrel
