// Where a published camera's frames go: the PipeWire video source node "Mattecast", or a
// v4l2loopback device; and the GStreamer sink that delivers them there.
#pragma once

#include "capture/own_camera.h"

#include <gst/gst.h>

#include <string>

namespace vistrel {

// The node call programs list: its name and description, class, role and icon.
inline constexpr const char* kCameraNodeName = kOwnVirtualCameraName;
inline constexpr const char* kCameraNodeDescription = "Mattecast virtual camera";
inline constexpr const char* kCameraMediaClass = "Video/Source";
inline constexpr const char* kCameraMediaRole = "Camera";
inline constexpr const char* kCameraIconName = "camera-web";

struct TCameraTarget {
    std::string loopbackDevice; // /dev/videoN; empty: the PipeWire node

    bool IsPipeWire() const { return loopbackDevice.empty(); }
    // "PipeWire" or the device's path, as the user chose it.
    std::string Name() const { return IsPipeWire() ? "PipeWire" : loopbackDevice; }
};

// The sink's stream properties as GStreamer reads them from a text (what gst-launch's
// stream-properties="..." takes).
std::string CameraStreamProperties();

// Empty when `target` can take frames now (a PipeWire daemon answers; the loopback device
// is there, is one and is free), else why not, as a sentence for the user.
std::string CheckCameraTarget(const TCameraTarget& target);

// A bin with one sink pad that takes video/x-raw BGRx frames and publishes them at
// `target`: pipewiresink providing the node, or videoconvert to YUY2 into v4l2sink. Frames
// go out as they come (they are live already). Upstream's allocation queries stop at the bin
// (pipewiresink's own buffer pool must not be offered to the producer). Null, with `why`,
// when an element is missing.
GstElement* MakeCameraSink(const TCameraTarget& target, std::string& why);

} // namespace vistrel
