// mattecast-batch's work: a GStreamer pipeline from a video file, a camera or a folder of
// numbered pictures through the element ombrixbgsub to the mask and composite outputs,
// with the masks scored against a truth folder on the way.
#pragma once

#include "tools/batch_score.h"
#include "tools/batch_signals.h"

#include <functional>
#include <string>
#include <vector>

namespace mattecast {

struct TBatchOptions {
    std::string input;        // a video file, a folder of in000001.jpg ..., or a camera name
    std::string maskOut;      // video file (by extension) or folder of 000001.png ...; empty: none
    std::string maskPrefix;   // in front of the numbers of a mask folder's pictures ("bin")
    std::string compositeOut; // the same for the composite
    std::string method = "mog2";
    int learningFrames = 200;
    std::string background; // picture behind the composite; empty: black
    int threads = 0;        // 0: as many as the machine has
    // With threads: keep the process to the first `threads` processors too. Processes run
    // side by side leave it off (they would all share the same processors) and limit the
    // plug-in's workers through OMBRIX_THREADS instead.
    bool keepToProcessors = true;
    std::string truth; // folder of gt000001.png ...; empty: no scoring
    // File for the scores and counts as JSON (with truth), else for {"frames": N}; empty: none.
    std::string json;
    int maxFrames = -1; // stop after this many frames; -1: at the input's end
    // The element's light-compensation.
    bool lightCompensation = true;
    // The element's mask refinement; a negative number or an empty name keeps its default.
    bool refine = true;
    double minArea = -1, fillHoles = -1;
    std::string shadows; // background or keep
    int feather = -1;
    int steady = -1;
    // Publish the composite as a camera: the PipeWire node, or this loopback device.
    bool virtualCamera = false;
    std::string cameraDevice; // /dev/videoN of v4l2loopback; empty: PipeWire
};

struct TBatchProgress {
    int frames = 0;
    int total = 0; // 0 when unknown (a camera)
    double seconds = 0;
    int items = 0, itemsTotal = 0; // sequences or inputs done and to do (itemsTotal 0: one job)
};

struct TBatchResult {
    int frames = 0;
    bool scored = false;
    TScoreCounts counts;
};

// What a job tells its caller while it runs, all on the calling thread.
struct TBatchHooks {
    std::function<void(const TBatchProgress&)> progress; // from time to time
    // A fault the job went past (a truncated picture, odd truth labels, a file that ends
    // before the frames its container declares), once per kind and file.
    std::function<void(const std::string&)> warning;
    // Signals caught for the job; null: the job watches SIGINT and SIGTERM itself while it
    // runs. A camera, or a job publishing a virtual camera, ends at the first SIGINT; any
    // other signal gives up.
    TSignalWatch* signalWatch = nullptr;
};

// A job given up at a signal: nothing was written.
class BatchInterrupted : public BatchError {
public:
    BatchInterrupted(int signal, const std::string& message)
        : BatchError(message)
        , signal_(signal) {}
    int Signal() const { return signal_; }

private:
    int signal_;
};

// Whether `path` names a video file by its extension (.webm, .mkv, .avi, .mp4).
bool IsVideoFileName(const std::string& path);

// The names --method takes, in the element's order; the same as one line ("mog, mog2, ...");
// and whether `name` is one of them.
std::vector<std::string> MethodList();
std::string MethodNames();
bool IsMethodName(const std::string& name);

// Runs the whole job. The outputs (video files, picture folders, the JSON) are written under
// temporary names beside their destinations and appear together only when the whole job has
// succeeded. Raises BatchError with a message for the user (BatchUsageError for outputs
// that clash, BatchInterrupted for a signal).
TBatchResult RunBatch(const TBatchOptions& options, const TBatchHooks& hooks = {});

} // namespace mattecast
