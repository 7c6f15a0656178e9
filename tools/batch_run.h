// mattecast-batch's work: a GStreamer pipeline from a video file, a camera or a folder of
// numbered pictures through the element ombrixbgsub to the mask and composite outputs,
// with the masks scored against a truth folder on the way.
#pragma once

#include "tools/batch_score.h"

#include <functional>
#include <string>

namespace mattecast {

struct TBatchOptions {
    std::string input;        // a video file, a folder of in000001.jpg ..., or a camera name
    std::string maskOut;      // video file (by extension) or folder of 000001.png ...; empty: none
    std::string compositeOut; // the same for the composite
    std::string method = "mog2";
    int learningFrames = 200;
    std::string background; // picture behind the composite; empty: black
    int threads = 0;        // 0: as many as the machine has
    std::string truth;      // folder of gt000001.png ...; empty: no scoring
    int maxFrames = -1;     // stop after this many frames; -1: at the input's end
    // The element's mask refinement; a negative number or an empty name keeps its default.
    bool refine = true;
    double minArea = -1, fillHoles = -1;
    std::string shadows; // background or keep
    int feather = -1;
};

struct TBatchProgress {
    int frames = 0;
    int total = 0; // 0 when unknown (a camera)
    double seconds = 0;
};

struct TBatchResult {
    int frames = 0;
    bool scored = false;
    TScoreCounts counts;
};

// Whether `path` names a video file by its extension (.webm, .mkv, .avi, .mp4).
bool IsVideoFileName(const std::string& path);

// Runs the whole job; `progress` is called from time to time on the calling thread. Outputs
// written to video files appear under their names only when the job succeeds. Raises
// BatchError with a message for the user.
TBatchResult RunBatch(const TBatchOptions& options,
                      const std::function<void(const TBatchProgress&)>& progress);

} // namespace mattecast
