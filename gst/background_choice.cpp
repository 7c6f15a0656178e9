/*
 * Turns the text form of a background into a choice, and serves that choice as a bitmap of
 * whatever size the current frame has. Parsing settles the kind; applying a choice does the
 * loading first and replaces the shared members only when nothing can fail any more. After that,
 * one call per frame returns the single bitmap fitted_. Picture, colour and black are rendered
 * into it once per size, guarded by fittedValid_, while blur and a running video write it anew on
 * each call.
 */
#include "gst/background_choice.h"

#include <cctype>
#include <filesystem>

#include "capture/direct_show.h"
#include "io/format_detection.h"
#include "io/format_registry.h"
#include "io/picture_reader.h"
#include "io/vistrel_io.h"
#include "settings/errors.h"

namespace vistrel {

namespace {

// How long the video may take for a frame: the first one after opening includes the
// decoder's start, later ones are normally waiting already.
constexpr int kFirstFrameTimeoutMs = 5000;
constexpr int kFrameTimeoutMs = 1000;

bool HasPictureReader(int formatId) {
    // JPEG is accepted without asking the registry, so the answer for it does not depend on
    // PictureReaderFor.
    return formatId == ioJPEG || static_cast<bool>(PictureReaderFor(formatId));
}

bool IsPictureFile(const std::string& path) {
    // The content is looked at only when the extension names no readable picture format. A file
    // with a picture's extension therefore counts as a picture whatever it holds.
    return HasPictureReader(FormatFromExtension(path)) ||
           HasPictureReader(DetectFileFormat(path, dmContent));
}

int HexDigit(char c) {
    // Gives 0 to 15, or -1 for anything that is no hexadecimal digit. 'B' becomes 'b' and then 11.
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

TVXBackgroundChoice ParseBackgroundChoice(const std::string& text) {
    TVXBackgroundChoice choice;
    if (text.empty()) return choice;
    // The colon is part of the test, so "blurred.png" goes on to the file branch. A file called
    // just "blur" has to be named with a folder, as in "./blur".
    if (text == "blur" || text.rfind("blur:", 0) == 0) {
        choice.Kind = TVXBackgroundKind::Blur;
        if (text.size() == 4) return choice;
        const std::string number = text.substr(5);
        int value = 0;
        // Three digits at most keep the value at 999 or below, so the sum cannot overflow. "015"
        // passes as 15, "0015" is refused, and so is "blur:" with nothing after the colon.
        bool valid = !number.empty() && number.size() <= 3;
        for (char c : number) {
            valid = valid && c >= '0' && c <= '9';
            if (valid) value = value * 10 + (c - '0');
        }
        if (!valid || value < TVXBackgroundBlur::kMinStrength ||
            value > TVXBackgroundBlur::kMaxStrength)
            throw EVXException(Format("The blur strength must be a whole number from %d to %d, "
                                      "not \"%s\"",
                                      TVXBackgroundBlur::kMinStrength,
                                      TVXBackgroundBlur::kMaxStrength, number.c_str()));
        choice.Strength = value;
        return choice;
    }
    if (text[0] == '#') {
        bool valid = text.size() == 7;
        // With a wrong length the loop does not run at all, so text[i] stays inside the string;
        // otherwise it ends at the first bad digit.
        for (size_t i = 1; valid && i < 7; ++i) valid = HexDigit(text[i]) >= 0;
        if (!valid)
            throw EVXException(Format("A background colour is written #rrggbb with six "
                                      "hexadecimal digits, not \"%s\"",
                                      text.c_str()));
        const auto byte = [&](size_t at) {
            return static_cast<TVXColor>(HexDigit(text[at]) * 16 + HexDigit(text[at + 1]));
        };
        choice.Kind = TVXBackgroundKind::Colour;
        // Red sits in the lowest byte. "#ff8000" gives 255, 128 and 0, which combine to 0x0080FF.
        choice.Colour = byte(1) | byte(3) << 8 | byte(5) << 16;
        return choice;
    }
    // The error_code overload reports a failed lookup through its result instead of throwing a
    // filesystem_error. Links are followed, so a link to a folder is refused as a folder.
    std::error_code ec;
    const auto status = std::filesystem::status(text, ec);
    if (!std::filesystem::exists(status))
        throw EVXException(Format("The background file \"%s\" does not exist", text.c_str()));
    if (std::filesystem::is_directory(status))
        throw EVXException(
            Format("\"%s\" is a folder, not a background picture or video", text.c_str()));
    // Whatever is not a picture is taken for a video untested; a file that cannot be played is
    // noticed only when the choice is applied.
    choice.Kind = IsPictureFile(text) ? TVXBackgroundKind::Picture : TVXBackgroundKind::Video;
    choice.Path = text;
    return choice;
}

std::string BackgroundChoiceText(const TVXBackgroundChoice& choice) {
    switch (choice.Kind) {
    case TVXBackgroundKind::Picture:
    // Both kinds give just the path, so the kind is decided afresh when the text is parsed again.
    case TVXBackgroundKind::Video: return choice.Path;
    case TVXBackgroundKind::Blur:
        return choice.Strength == TVXBackgroundBlur::kDefaultStrength
                   ? "blur"
                   : "blur:" + std::to_string(choice.Strength);
    case TVXBackgroundKind::Colour:
        // The inverse of the parser's byte order: 0x0080FF is written as "#ff8000".
        return Format("#%02x%02x%02x", choice.Colour & 0xFF, (choice.Colour >> 8) & 0xFF,
                      (choice.Colour >> 16) & 0xFF);
    case TVXBackgroundKind::None: break;
    }
    return {};
}

void ReadBackgroundPicture(const std::string& path, TVXBitmap& into, std::string* warning) {
    TVistrelIO io;
    bool ok = false;
    try {
        ok = io.OpenImageFile(path, true);
    } catch (const std::exception& e) {
        throw EVXException(Format("Cannot read the background picture: %s", e.what()));
    }
    TVXBitmap* read = io.TargetBitmap();
    // Failure can also arrive without an exception, as a false result or an empty bitmap; all of
    // these end as EVXException.
    if (!ok || read == nullptr || read->IsEmpty())
        throw EVXException("Cannot read the background picture " +
                           DescribeReadFailure(path, io.Params()));
    // Alpha has to be blended before the layout changes: 24-bit pixels have no place for it, and
    // the colours stored under transparent parts would show.
    read->RemoveAlpha(true, kVXBlack);
    read->SetPixelLayout(vx24RGB);
    if (read->IsEmpty() || read->PixelLayout() != vx24RGB)
        throw EVXException(
            Format("Cannot read the background picture %s: no memory for it", path.c_str()));
    if (warning != nullptr)
        *warning = io.Params().DecoderWarnings > 0
                       ? Format("The background picture \"%s\" is damaged or cut short; it "
                                "was read as far as it goes",
                                path.c_str())
                       : std::string();
    // The call goes from source to destination. It comes last, so that every throw above leaves
    // `into` as it was.
    read->TakeOver(into);
    into.NotifyChanged();
}

TVXBackground::TVXBackground() {
    resampler_.AutoUndo = false;
    resampler_.AutoConvertFormat = false;
}

// Defined here because the header only declares TVXDirectShow, and destroying the unique_ptr needs
// the complete type.
TVXBackground::~TVXBackground() = default;

void TVXBackground::Set(const std::string& text) {
    Apply(ParseBackgroundChoice(text));
}

void TVXBackground::Apply(const TVXBackgroundChoice& choice) {
    // Everything that can fail happens before the current background is touched.
    TVXBitmap still;
    std::string warning;
    std::unique_ptr<TVXDirectShow> video;
    switch (choice.Kind) {
    case TVXBackgroundKind::Blur: blur_.SetStrength(choice.Strength); break;
    case TVXBackgroundKind::Picture: ReadBackgroundPicture(choice.Path, still, &warning); break;
    case TVXBackgroundKind::Video: {
        // OpenVideo stores into video_, so the running engine is parked in the local. On failure
        // the two are swapped back; on success the old engine is destroyed when this function
        // returns.
        std::swap(video, video_);
        try {
            // This engine only supplies the still. Its step size of 0 by 0 differs from a real
            // frame's, so the first call of For opens the file again at the frame's size.
            OpenVideo(choice.Path, 0, 0);
            if (!video_->StepFrameTo(&still, kFirstFrameTimeoutMs))
                throw EVXException(
                    Format("The background video \"%s\" gives no frame", choice.Path.c_str()));
        } catch (...) {
            std::swap(video, video_); // the previous video plays on
            throw;
        }
        break;
    }
    case TVXBackgroundKind::Colour:
    case TVXBackgroundKind::None: break;
    }
    // From here on the new choice is in force. `still` and `warning` are empty for kinds that did
    // not fill them, which clears what the previous background left.
    if (choice.Kind != TVXBackgroundKind::Video) video_.reset();
    still.TakeOver(still_);
    still_.NotifyChanged();
    choice_ = choice;
    warning_ = warning;
    fittedValid_ = false;
    videoStopped_ = false;
}

void TVXBackground::OpenVideo(const std::string& path, int width, int height) {
    auto engine = std::make_unique<TVXDirectShow>();
    engine->InputFileName = path;
    engine->GrabFrames = true;
    engine->StepFrames = true;
    engine->StepWidth = width;
    engine->StepHeight = height;
    try {
        engine->OpenGraph();
    } catch (const std::exception& e) {
        throw EVXException(
            Format("Cannot play the background video \"%s\": %s", path.c_str(), e.what()));
    }
    if (engine->StartGraph() != srStarted)
        throw EVXException(Format("Cannot play the background video \"%s\"", path.c_str()));
    // The engine becomes the current one only after it has started; any failure above destroys it
    // and leaves video_ alone.
    video_ = std::move(engine);
}

TVXBitmap& TVXBackground::For(TVXBitmap& frame) {
    const int width = frame.Width(), height = frame.Height();
    const bool sameSize = fitted_.Width() == width && fitted_.Height() == height;
    switch (choice_.Kind) {
    case TVXBackgroundKind::Blur: blur_.Apply(frame, fitted_); return fitted_;
    case TVXBackgroundKind::Video:
        if (!videoStopped_) {
            if (!video_ || video_->StepWidth != width || video_->StepHeight != height) {
                video_.reset();
                try {
                    OpenVideo(choice_.Path, width, height);
                } catch (...) {
                    // Remembering the failure makes it raise once; otherwise each following frame
                    // would try to open the file again.
                    videoStopped_ = true;
                    throw;
                }
            }
            if (video_->StepFrameTo(&fitted_, kFrameTimeoutMs) && fitted_.Width() == width &&
                fitted_.Height() == height)
                return fitted_;
            videoStopped_ = true;
            video_.reset();
            throw EVXException(Format("The background video \"%s\" stopped giving frames; "
                                      "its last frame stays behind the picture",
                                      choice_.Path.c_str()));
        }
        if (sameSize && fitted_.PixelLayout() == vx24RGB) return fitted_;
        // A new frame size after the video stopped: black.
        if (!fitted_.Prepare(width, height, vx24RGB, 0.0)) throw EVXException(vxmInvalidSize);
        return fitted_;
    default: break;
    }
    if (fittedValid_ && sameSize) return fitted_;
    // Cleared before rendering, so a throw halfway does not leave an unfinished bitmap marked as
    // valid.
    fittedValid_ = false;
    switch (choice_.Kind) {
    case TVXBackgroundKind::Picture:
        // Resampling starts from the full still each time, so repeated size changes do not add up
        // their losses.
        resampler_.AttachBitmap(&still_);
        if (!resampler_.ResampleInto(&fitted_, width, height, rfNone, false))
            throw EVXException(vxmInvalidSize);
        break;
    case TVXBackgroundKind::Colour:
        if (!fitted_.PrepareRGB(width, height, choice_.Colour)) throw EVXException(vxmInvalidSize);
        break;
    default:
        if (!fitted_.Prepare(width, height, vx24RGB, 0.0)) throw EVXException(vxmInvalidSize);
        break;
    }
    fittedValid_ = true;
    return fitted_;
}

} // namespace vistrel
