// TVXFrameMatting: the program's per-frame steps for one stream of frames outside its
// window. Each frame is shared with the vision plug-in without a copy, the subtractor
// computes the mask, the mask is copied into a bitmap, and the output is written into
// memory the caller holds (a GStreamer buffer): the mask itself, the frame composited over
// the background (a picture resampled to the frame size once per size, the frame blurred,
// a looping video or a colour; merged through the mask), or the frame with the mask as its
// alpha.
//
// The subtractor is configured with the program's parameters for the chosen method. The
// first `learningFrames` frames after a (re)configuration learn with rate -1; later frames
// leave the model unchanged (rate 0); -1 learns for ever. Used by one thread at a time.
// Failures raise EVXException.
#pragma once

#include "bitmaps/bitmap.h"
#include "gst/background_choice.h"
#include "proc/refine_mask.h"
#include "proc/vistrel_proc.h"
#include "settings/ombrix_interfaces.h"
#include "settings/ombrix_ptr.h"

#include <string>

namespace vistrel {

enum class TVXMattingMethod : int { Mog = 0, Mog2 = 1, Knn = 2, Gmg = 3 };
enum class TVXMattingOutput : int { Mask = 0, Composite = 1, Matte = 2 };

// The pixel format each output is written in: vx8g (0 background, 127 shadow, 255
// foreground), vx24RGB, and vx32RGB whose fourth byte is the mask.
TVXPixelLayout MattingOutputLayout(TVXMattingOutput output);

// Rows someone else holds: row 0 (the top) at `data`, `stride` bytes from row to row.
struct TVXFrameRows {
    uint8_t* data = nullptr;
    int64_t stride = 0;
    int width = 0, height = 0;
    TVXPixelLayout layout = vxNull;
};

// Loads ombrix.so through the library's loader (once per process; from the program's folder,
// or, inside a shared module, from that module's folder and then the system's library
// search) and checks its version. Raises EVXException with the loader's message and the
// plug-in log when the plug-in is not usable.
void EnsureMattingPlugin();

class TVXFrameMatting {
public:
    // Obtains a subtractor from the vision plug-in (EnsureMattingPlugin first).
    TVXFrameMatting();
    ~TVXFrameMatting();
    TVXFrameMatting(const TVXFrameMatting&) = delete;
    TVXFrameMatting& operator=(const TVXFrameMatting&) = delete;

    // A different method starts a fresh model at the next frame.
    void SetMethod(TVXMattingMethod method);
    TVXMattingMethod Method() const { return method_; }
    // Frames that learn after a (re)configuration; -1: every frame learns.
    void SetLearningFrames(int frames) { learningFrames_ = frames; }
    // Whether the subtractor judges frames under the change of light it estimates against
    // its model (on by default); off is for comparisons. A change starts a fresh model.
    void SetLightCompensation(bool on);
    // Makes the background composited behind the frame current, from its text form
    // (gst/background_choice.h: a picture or video file, "blur", "blur:N", "#rrggbb"; empty
    // means black). Raises with the reason when the text or the file is unusable; the
    // previous background stays then.
    void LoadBackground(const std::string& background);
    // What was wrong with the last picture read although it could be used (a JPEG cut
    // short, decoded as far as it goes); empty when nothing was.
    const std::string& BackgroundWarning() const { return background_.Warning(); }
    // Starts a fresh model at the next frame (a new size or format).
    void Restart() {
        configured_ = false;
        refiner_.Reset();
    }
    // Refines each mask (proc/refine_mask.h) before it is put out or merged, guided by the
    // frame; off (the default here) leaves the method's mask as it is.
    void SetRefinement(bool on, const TVXRefineOptions& options) {
        refine_ = on;
        refiner_.Options = options;
    }

    // Runs one frame: `input` is vx8g, vx24RGB or vx32RGB (its fourth byte unused); `output`
    // has the frame's size and the layout MattingOutputLayout gives.
    void Process(const TVXFrameRows& input, TVXMattingOutput kind, const TVXFrameRows& output);

    // Frames handled since the last (re)configuration, and the rate the last one used.
    int FrameCount() const { return frameCount_; }
    double LastRate() const { return lastRate_; }
    // The last frame's mask (vx8g, the frame's size), refined when refinement is on.
    TVXBitmap& Mask() { return mask_; }

private:
    void Configure();
    void Composite(TVXBitmap& frame, TVXBitmap& target);
    void Matte(TVXBitmap& frame, TVXBitmap& target);

    TOmbrixPtr<ombrix::TOmbrixBackgroundSubtractor> subtractor_;
    TVXMattingMethod method_ = TVXMattingMethod::Mog2;
    int learningFrames_ = 200;
    bool lightCompensation_ = true;
    bool configured_ = false;
    int frameCount_ = 0;
    double lastRate_ = 0;

    TVXBitmap frame_, frame24_, mask_, output_;
    TVXBackground background_;
    TVistrelProc mergeProc_;
    bool refine_ = false;
    TVXMaskRefiner refiner_;
};

} // namespace vistrel
