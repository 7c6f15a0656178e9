// mattecast-batch: background subtraction over recorded footage or a camera, through the
// GStreamer element ombrixbgsub, with scoring against change-detection ground truth.
//
//   mattecast-batch INPUT [--mask OUT] [--composite OUT] [--truth DIR [--json FILE]]
//                   [--method mog|mog2|knn|gmg] [--learning-frames N] [--background WHAT]
//                   [--threads N] [--frames N]
//
// Results go to stdout as "name: value" lines; errors to stderr with exit status 1 (2 for
// a wrong command line); a progress bar only when stderr is a terminal.
#include "gst/background_choice.h"
#include "settings/library_lifetime.h"
#include "tools/batch_run.h"

#include <gst/gst.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

using namespace mattecast;

namespace {

const char* const kUsage =
    "usage: mattecast-batch INPUT [options]\n"
    "\n"
    "INPUT is a video file, a folder of numbered pictures (in000001.jpg ... or .png), or a\n"
    "camera by name (or /dev/videoN).\n"
    "\n"
    "  --mask OUT             write the masks (0 background, 127 shadow, 255 foreground)\n"
    "  --composite OUT        write the frames composited over the background picture\n"
    "                         OUT ending in .webm, .mkv, .avi or .mp4 is a video file,\n"
    "                         anything else a folder of 000001.png ...\n"
    "  --truth DIR            score the masks against gt000001.png ... in DIR (with ROI.bmp\n"
    "                         or ROI.jpg and temporalROI.txt in DIR or beside it)\n"
    "  --json FILE            write the scores and counts as JSON\n"
    "  --method NAME          mog, mog2 (default), knn or gmg\n"
    "  --learning-frames N    frames that train the model (default 200, -1: all)\n"
    "  --background WHAT      what the composite shows behind the foreground: a picture\n"
    "                         or video file (looping), blur or blur:N (the frame blurred,\n"
    "                         N from 1 to 200, default 15), or #rrggbb (default: black)\n"
    "  --threads N            use at most N processors\n"
    "  --frames N             stop after N frames (a camera runs until interrupted)\n"
    "  --help                 show this text\n";

int Usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "mattecast-batch: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

bool ParseInt(const std::string& text, int low, int& value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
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
    TBatchOptions options;
    std::string json;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        auto value = [&]() { return std::string(argv[++i]); };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--mask" && hasValue) {
            options.maskOut = value();
        } else if (a == "--composite" && hasValue) {
            options.compositeOut = value();
        } else if (a == "--truth" && hasValue) {
            options.truth = value();
        } else if (a == "--json" && hasValue) {
            json = value();
        } else if (a == "--method" && hasValue) {
            options.method = value();
        } else if (a == "--background" && hasValue) {
            options.background = value();
            // Read the way the element reads it, so a bad one stops before anything runs.
            try {
                (void)vistrel::ParseBackgroundChoice(options.background);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "mattecast-batch: %s\n", e.what());
                return 1;
            }
        } else if (a == "--learning-frames" && hasValue) {
            if (!ParseInt(value(), -1, options.learningFrames))
                return Usage("--learning-frames takes a whole number from -1 up");
        } else if (a == "--threads" && hasValue) {
            if (!ParseInt(value(), 1, options.threads))
                return Usage("--threads takes a whole number from 1 up");
        } else if (a == "--frames" && hasValue) {
            if (!ParseInt(value(), 1, options.maxFrames))
                return Usage("--frames takes a whole number from 1 up");
        } else if (!a.empty() && a[0] != '-' && options.input.empty()) {
            options.input = a;
        } else {
            return Usage(a.starts_with("--") && !hasValue ? a + " needs a value"
                                                          : "unexpected argument " + a);
        }
    }
    if (options.input.empty()) return Usage("no input given");
    if (options.maskOut.empty() && options.compositeOut.empty() && options.truth.empty())
        return Usage("nothing to do: give --mask, --composite or --truth");
    if (!json.empty() && options.truth.empty()) return Usage("--json needs --truth");
    if (!options.maskOut.empty() && options.maskOut == options.compositeOut)
        return Usage("--mask and --composite name the same output");

    gst_init(&argc, &argv);
    const bool terminal = isatty(STDERR_FILENO) != 0;
    int status = 0;
    {
        vistrel::TVistrelLibrary library;
        try {
            const TBatchResult result = RunBatch(
                options, terminal ? DrawProgress : std::function<void(const TBatchProgress&)>());
            if (terminal) std::fputc('\n', stderr);
            std::printf("Frames: %d\n", result.frames);
            if (result.scored) {
                const TScoreFigures figures = FiguresOf(result.counts);
                std::fputs(ScoreText(result.counts, figures).c_str(), stdout);
                if (!json.empty()) WriteFileAtomically(json, ScoreJson(result.counts, figures));
            }
        } catch (const std::exception& e) {
            if (terminal) std::fputc('\n', stderr);
            std::fprintf(stderr, "mattecast-batch: %s\n", e.what());
            status = 1;
        }
    }
    gst_deinit();
    return status;
}
