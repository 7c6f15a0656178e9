// The replacement backgrounds behind the foreground, shared by the program's window, the
// element's `background` property and the batch tool's --background (which sets that
// property): a picture, the live frame itself blurred, a video file that advances one frame
// per camera frame and starts again at its end, or a solid colour.
//
// Text form (the one place it is read):
//   ""          none: black
//   "blur"      the frame blurred with the default strength (TVXBackgroundBlur)
//   "blur:N"    ... with strength N, a whole number from 1 to 200
//   "#rrggbb"   a colour, six hexadecimal digits
//   anything else a file: a picture when its extension or its content names a picture format
//               the library reads, otherwise a video (played through the capture engine's
//               file source)
// Malformed text and unusable files raise EVXException with a message for people.
#pragma once

#include <memory>
#include <string>

#include "bitmaps/bitmap.h"
#include "proc/background_blur.h"
#include "proc/vistrel_proc.h"

namespace vistrel {

class TVXDirectShow;

// The values are stored in settings: keep them.
enum class TVXBackgroundKind : int { Picture = 0, Blur = 1, Video = 2, Colour = 3, None = 4 };

struct TVXBackgroundChoice {
    TVXBackgroundKind Kind = TVXBackgroundKind::None;
    std::string Path;                                   // Picture, Video
    int Strength = TVXBackgroundBlur::kDefaultStrength; // Blur
    TVXColor Colour = kVXBlack;                         // Colour
    friend bool operator==(const TVXBackgroundChoice&, const TVXBackgroundChoice&) = default;
};

// Reads the text form (see above). A file must exist and not be a folder; whether it is a
// picture or a video is decided here, reading nothing but its header.
TVXBackgroundChoice ParseBackgroundChoice(const std::string& text);
// The text form of a choice ("#rrggbb" in lower case; "blur" for the default strength).
std::string BackgroundChoiceText(const TVXBackgroundChoice& choice);

// Reads a picture file into `into` as vx24RGB (transparent parts over black). On failure
// raises with the reason and leaves `into` as it was. A picture that could be used although
// it is damaged or cut short (decoded as far as it goes) sets `warning` when given.
void ReadBackgroundPicture(const std::string& path, TVXBitmap& into,
                           std::string* warning = nullptr);

// The current background of one stream of frames. Used by one thread at a time.
class TVXBackground {
public:
    TVXBackground();
    ~TVXBackground();
    TVXBackground(const TVXBackground&) = delete;
    TVXBackground& operator=(const TVXBackground&) = delete;

    // Parses and applies `text`. On failure raises and the previous background stays.
    void Set(const std::string& text);
    // Applies a choice: reads the picture, or opens the video and takes its first frame.
    // On failure raises and the previous background stays.
    void Apply(const TVXBackgroundChoice& choice);
    const TVXBackgroundChoice& Choice() const { return choice_; }
    // What was wrong with the last picture applied although it could be used; empty when
    // nothing was.
    const std::string& Warning() const { return warning_; }

    // The background for `frame` (vx24RGB) at the frame's size: the picture resampled
    // (nearest neighbour) once per size, the colour or black filled once per size, the frame
    // blurred, or the video's next frame, scaled by the video's own pipeline to the frame's
    // size (its graph is opened again once per size). A video that stops giving frames
    // raises once with the reason; its last frame stays as the background from then on.
    TVXBitmap& For(TVXBitmap& frame);

    // A still of the background for showing: the picture, the video's first frame; empty
    // for the other kinds.
    TVXBitmap& Still() { return still_; }

private:
    void OpenVideo(const std::string& path, int width, int height);

    TVXBackgroundChoice choice_;
    std::string warning_;
    TVXBitmap still_;
    TVXBitmap fitted_;
    bool fittedValid_ = false;
    TVXBackgroundBlur blur_;
    TVistrelProc resampler_;
    std::unique_ptr<TVXDirectShow> video_;
    bool videoStopped_ = false;
};

} // namespace vistrel
