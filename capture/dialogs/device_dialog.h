// The Qt dialogs TVXDirectShow::ShowDeviceDialog shows: the video source's controls as
// sliders (applied while they move, put back on Cancel), the crossbar's inputs, the tuner's
// channel, and the device's stream formats. Each dialog is modal, centred over the active
// window, and named kDeviceDialogName so that a test can find and close it.
#pragma once

namespace vistrel {

inline constexpr const char* kDeviceDialogName = "VistrelDeviceDialog";

// Makes ShowDeviceDialog show these dialogs (call once, from the GUI thread).
void InstallDeviceDialogs();

} // namespace vistrel
