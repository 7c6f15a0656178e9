// The name the program's own virtual camera is published under (a PipeWire node, or the card
// label of a loopback device made for it). The capture engine's device list never offers it,
// so capture never reads its own output; the publisher names its node with it.
#pragma once

namespace vistrel {

inline constexpr const char* kOwnVirtualCameraName = "Mattecast";

} // namespace vistrel
