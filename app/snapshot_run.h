// The unattended run: with the environment variable MATTECAST_SNAPSHOT naming a PNG file,
// the program picks the device's first format in the video source dialog and presses
// "Capture" itself once its window is up, saves a picture of the whole
// window after `kSnapshotFrames` frames and ends. Used where no one sits at a display (the
// run command under Xvfb) and to make the README's picture.
#pragma once

#include <QString>

namespace vistrel {

class TMainForm;

inline constexpr int kSnapshotFrames = 250;
// Without frames for this long the run gives up and ends with an error.
inline constexpr int kSnapshotTimeoutMs = 120000;

// The PNG path MATTECAST_SNAPSHOT names, or empty.
QString SnapshotPathFromEnvironment();
// Starts the unattended run on `form` when the event loop runs: picks the first format line,
// presses "Capture", waits for
// `frames` frames, saves the window to `path` and quits the application with status 0, or
// with status 1 when capture does not start, no frames come in time, or saving fails.
void StartSnapshotRun(TMainForm& form, const QString& path, int frames = kSnapshotFrames);

} // namespace vistrel
