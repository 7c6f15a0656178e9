// mattecast-batch: background subtraction over recorded footage or a camera, through the
// GStreamer element ombrixbgsub, with scoring against change-detection ground truth.
//
//   mattecast-batch INPUT [options]   (the options are the table kOptions below)
//
// Results go to stdout as "name: value" lines; errors and warnings to stderr, errors with
// exit status 1 (2 for a wrong command line, 128 + the signal's number for a job given up at
// SIGINT or SIGTERM); a progress bar only when stderr is a terminal.
#include "gst/background_choice.h"
#include "settings/library_lifetime.h"
#include "tools/batch_run.h"

#include <gst/gst.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

using namespace mattecast;

namespace {

// The command line's options, one row each; the usage text is made from them.
struct TOption {
    const char* name;
    const char* value; // what the option takes; null: nothing
    const char* help;  // lines after the first start with '\n'
    // Sets the option from its value; returns why the value is wrong, empty when it is right.
    std::string (*set)(TBatchOptions& options, const std::string& value);
};

bool ParseArea(const std::string& text, double& value) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= 0) || !std::isfinite(v)) return false;
    value = v;
    return true;
}

bool ParseInt(const std::string& text, int low, int& value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

const TOption kOptions[] = {
    {"--mask", "OUT", "write the masks (0 background, 127 shadow, 255 foreground)",
     [](TBatchOptions& o, const std::string& v) { return o.maskOut = v, std::string(); }},
    {"--composite", "OUT",
     "write the frames composited over the background picture\n"
     "OUT ending in .webm, .mkv, .avi or .mp4 is a video file,\n"
     "anything else a folder of 000001.png ...",
     [](TBatchOptions& o, const std::string& v) { return o.compositeOut = v, std::string(); }},
    {"--virtual-camera", nullptr,
     "publish the composite as a camera call programs can pick:\n"
     "the PipeWire node \"Mattecast\" (Ctrl-C ends it)",
     [](TBatchOptions& o, const std::string&) { return o.virtualCamera = true, std::string(); }},
    {"--loopback", "DEV",
     "publish the virtual camera on this v4l2loopback device\n"
     "(/dev/videoN) instead of PipeWire",
     [](TBatchOptions& o, const std::string& v) {
         o.virtualCamera = true;
         o.cameraDevice = v;
         return v.rfind("/dev/", 0) == 0 ? std::string()
                                         : std::string("--loopback takes a device path /dev/...");
     }},
    {"--truth", "DIR",
     "score the masks against gt000001.png ... in DIR (with ROI.bmp\n"
     "or ROI.jpg and temporalROI.txt in DIR or beside it)",
     [](TBatchOptions& o, const std::string& v) { return o.truth = v, std::string(); }},
    {"--json", "FILE", "write the scores and counts as JSON",
     [](TBatchOptions& o, const std::string& v) { return o.json = v, std::string(); }},
    {"--method", "NAME", "mog, mog2 (default), knn or gmg",
     [](TBatchOptions& o, const std::string& v) {
         o.method = v;
         return IsMethodName(v) ? std::string()
                                : "unknown method \"" + v + "\" (one of " + MethodNames() + ")";
     }},
    {"--learning-frames", "N", "frames that train the model (default 200, -1: all)",
     [](TBatchOptions& o, const std::string& v) {
         return ParseInt(v, -1, o.learningFrames)
                    ? std::string()
                    : std::string("--learning-frames takes a whole number from -1 up");
     }},
    {"--background", "WHAT",
     "what the composite shows behind the foreground: a picture\n"
     "or video file (looping), blur or blur:N (the frame blurred,\n"
     "N from 1 to 200, default 15), or #rrggbb (default: black)",
     [](TBatchOptions& o, const std::string& v) {
         o.background = v;
         // Read the way the element reads it, so a bad one stops before anything runs.
         try {
             (void)vistrel::ParseBackgroundChoice(v);
         } catch (const std::exception& e) {
             return std::string(e.what());
         }
         return std::string();
     }},
    {"--threads", "N", "use at most N processors",
     [](TBatchOptions& o, const std::string& v) {
         return ParseInt(v, 1, o.threads) ? std::string()
                                          : std::string("--threads takes a whole number from 1 up");
     }},
    {"--frames", "N", "stop after N frames (a camera runs until Ctrl-C)",
     [](TBatchOptions& o, const std::string& v) {
         return ParseInt(v, 1, o.maxFrames)
                    ? std::string()
                    : std::string("--frames takes a whole number from 1 up");
     }},
    {"--light-compensation", "on|off",
     "judge frames under the change of light estimated against\n"
     "the model (default on; off for comparisons)",
     [](TBatchOptions& o, const std::string& v) {
         if (v != "on" && v != "off") return std::string("--light-compensation takes on or off");
         o.lightCompensation = v == "on";
         return std::string();
     }},
    {"--no-refine", nullptr,
     "use the method's masks as they are (refined by default:\n"
     "specks, holes, shadows and a soft edge; a soft mask is\n"
     "scored as foreground from 128 up)",
     [](TBatchOptions& o, const std::string&) { return o.refine = false, std::string(); }},
    {"--refine", nullptr, "refine the masks (the default)",
     [](TBatchOptions& o, const std::string&) { return o.refine = true, std::string(); }},
    {"--min-area", "A",
     "remove foreground pieces smaller than A (below 1: a share\n"
     "of the picture, from 1 up: pixels; 0: none)",
     [](TBatchOptions& o, const std::string& v) {
         return ParseArea(v, o.minArea) ? std::string()
                                        : std::string("--min-area takes a number from 0 up");
     }},
    {"--fill-holes", "A", "fill holes in the foreground smaller than A (same units)",
     [](TBatchOptions& o, const std::string& v) {
         return ParseArea(v, o.fillHoles) ? std::string()
                                          : std::string("--fill-holes takes a number from 0 up");
     }},
    {"--shadows", "NAME", "background (default) or keep",
     [](TBatchOptions& o, const std::string& v) {
         o.shadows = v;
         return v == "background" || v == "keep"
                    ? std::string()
                    : std::string("--shadows takes background or keep");
     }},
    {"--feather", "N", "radius of the soft edge in pixels (0: a hard edge)",
     [](TBatchOptions& o, const std::string& v) {
         return ParseInt(v, 0, o.feather) && o.feather <= 4096
                    ? std::string()
                    : std::string("--feather takes a whole number from 0 to 4096");
     }},
};

std::string UsageText() {
    std::string text =
        "usage: mattecast-batch INPUT [options]\n"
        "\n"
        "INPUT is a video file, a folder of numbered pictures (in000001.jpg ... or .png), or a\n"
        "camera by name (or /dev/videoN).\n"
        "\n";
    auto line = [&](std::string head, const std::string& help) {
        size_t start = 0;
        for (;;) {
            const size_t end = help.find('\n', start);
            head.resize(25, ' ');
            text += head + help.substr(start, end - start) + "\n";
            if (end == std::string::npos) break;
            head = "  ";
            start = end + 1;
        }
    };
    for (const TOption& o : kOptions)
        line(std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : ""), o.help);
    line("  --help", "show this text");
    return text +
           "\n"
           "Video files take frames of limited sizes (.webm 16 to 16383 pixels a side, .mkv 1 to\n"
           "16383, .avi 16 to 4096, .mp4 16 to 8191); a folder of PNG pictures takes any size.\n"
           "Outputs appear only when the whole job succeeds. Exit status: 0 done, 1 failed,\n"
           "2 wrong command line, 130/143 given up at SIGINT/SIGTERM.\n";
}

int Usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "mattecast-batch: %s\n", problem.c_str());
    std::fputs(UsageText().c_str(), stderr);
    return 2;
}

std::string Clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// One line redrawn in place: frames, a bar when the total is known, speed and time left.
void DrawProgress(const TBatchProgress& p) {
    const double fps = p.seconds > 0 ? p.frames / p.seconds : 0;
    std::string line = "\r" + std::to_string(p.frames);
    if (p.total > 0) {
        const int width = 30;
        const int filled = std::min(width, static_cast<int>(int64_t{p.frames} * width / p.total));
        line += "/" + std::to_string(p.total) + " frames [" + std::string(filled, '#') +
                std::string(width - filled, ' ') + "]";
    } else {
        line += " frames";
    }
    char rate[48];
    std::snprintf(rate, sizeof rate, "  %.1f fps", fps);
    line += rate;
    if (p.total > 0 && fps > 0)
        line += "  " + Clock(std::max(0, p.total - p.frames) / fps) + " left";
    std::fprintf(stderr, "%s\033[K", line.c_str());
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    TBatchOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(UsageText().c_str(), stdout);
            return 0;
        }
        const TOption* option = nullptr;
        for (const TOption& o : kOptions)
            if (a == o.name) option = &o;
        if (option != nullptr) {
            if (option->value != nullptr && i + 1 >= argc) return Usage(a + " needs a value");
            const std::string value = option->value != nullptr ? argv[++i] : a;
            if (const std::string wrong = option->set(options, value); !wrong.empty())
                return Usage(wrong);
        } else if (!a.empty() && a[0] != '-' && options.input.empty()) {
            options.input = a;
        } else {
            return Usage("unexpected argument " + a);
        }
    }
    if (options.input.empty()) return Usage("no input given");
    if (options.maskOut.empty() && options.compositeOut.empty() && options.truth.empty() &&
        !options.virtualCamera)
        return Usage("nothing to do: give --mask, --composite, --truth or --virtual-camera");
    if (!options.json.empty() && options.truth.empty()) return Usage("--json needs --truth");

    const bool terminal = isatty(STDERR_FILENO) != 0;
    int status = 0;
    {
        // Teardown runs in reverse: the signal watch stays until the very end, GStreamer is
        // shut down once the job's pipeline is gone, and the vision plug-in is unloaded last,
        // when no streaming thread can call into it any more.
        vistrel::TVistrelLibrary library;
        TSignalWatch signalWatch;
        TBatchHooks hooks;
        if (terminal) hooks.progress = DrawProgress;
        hooks.warning = [terminal](const std::string& text) {
            std::fprintf(stderr, "%smattecast-batch: warning: %s\n", terminal ? "\r\033[K" : "",
                         text.c_str());
        };
        hooks.signalWatch = &signalWatch;
        try {
            const TBatchResult result = RunBatch(options, hooks);
            if (terminal) std::fputc('\n', stderr);
            std::printf("Frames: %d\n", result.frames);
            if (result.scored)
                std::fputs(ScoreText(result.counts, FiguresOf(result.counts)).c_str(), stdout);
        } catch (const BatchUsageError& e) {
            if (terminal) std::fputc('\n', stderr);
            status = Usage(e.what());
        } catch (const BatchInterrupted& e) {
            if (terminal) std::fputc('\n', stderr);
            std::fprintf(stderr, "mattecast-batch: %s\n", e.what());
            status = TSignalWatch::ExitStatus(e.Signal());
        } catch (const std::exception& e) {
            if (terminal) std::fputc('\n', stderr);
            std::fprintf(stderr, "mattecast-batch: %s\n", e.what());
            status = 1;
        }
        std::fflush(stdout);
        gst_deinit();
    }
    return status;
}
