// mattecast-batch: background subtraction over recorded footage or a camera, through the
// GStreamer element ombrixbgsub, with scoring against change-detection ground truth; and
// the same over a whole dataset or a list of inputs, in shares for a cluster's array jobs.
//
//   mattecast-batch INPUT [options]   (the options are the table kOptions below)
//   mattecast-batch --dataset ROOT --out RESULTS [options]
//   mattecast-batch --inputs LIST --mask DIR [options]
//   mattecast-batch --summarize RESULTS
//
// Results go to stdout as "name: value" lines; errors and warnings to stderr, errors with
// exit status 1 (2 for a wrong command line, 128 + the signal's number for a job given up at
// SIGINT or SIGTERM); a progress bar only when stderr is a terminal.
#include "gst/background_choice.h"
#include "settings/library_lifetime.h"
#include "tools/batch_run.h"
#include "tools/dataset_run.h"

#include <gst/gst.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

using namespace mattecast;

namespace {

// What the command line asks for: one job, or a run over many inputs.
struct TCommandLine {
    TBatchOptions batch;
    TWorkOptions work;
    std::string summarize; // a results folder whose tables to make
};

// The command line's options, one row each; the usage text is made from them.
struct TOption {
    const char* name;
    const char* value; // what the option takes; null: nothing
    const char* help;  // lines after the first start with '\n'
    // Sets the option from its value; returns why the value is wrong, empty when it is right.
    std::string (*set)(TCommandLine& options, const std::string& value);
};

// Options that choose which share of a run's items a process does and how: not passed on
// to the items' processes, and no part of the settings a results folder is made with.
const char* const kShareOptions[] = {"--jobs", "--shard",       "--method",   "--threads",
                                     "--item", "--progress-fd", "--summarize"};
// Options that name where a run reads and writes: passed on, but no part of the settings.
const char* const kPlaceOptions[] = {"--dataset", "--out", "--inputs", "--mask", "--composite"};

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
    {"--mask", "OUT",
     "write the masks (0 background, 127 shadow, 255 foreground;\n"
     "PNG masks at zlib's fastest level, 1)",
     [](TCommandLine& c, const std::string& v) { return c.batch.maskOut = v, std::string(); }},
    {"--composite", "OUT",
     "write the frames composited over the background picture\n"
     "OUT ending in .webm, .mkv, .avi or .mp4 is a video file,\n"
     "anything else a folder of 000001.png ...",
     [](TCommandLine& c, const std::string& v) { return c.batch.compositeOut = v, std::string(); }},
    {"--virtual-camera", nullptr,
     "publish the composite as a camera call programs can pick:\n"
     "the PipeWire node \"Mattecast\" (Ctrl-C ends it)",
     [](TCommandLine& c, const std::string&) {
         return c.batch.virtualCamera = true, std::string();
     }},
    {"--loopback", "DEV",
     "publish the virtual camera on this v4l2loopback device\n"
     "(/dev/videoN) instead of PipeWire",
     [](TCommandLine& c, const std::string& v) {
         c.batch.virtualCamera = true;
         c.batch.cameraDevice = v;
         return v.rfind("/dev/", 0) == 0 ? std::string()
                                         : std::string("--loopback takes a device path /dev/...");
     }},
    {"--truth", "DIR",
     "score the masks against gt000001.png ... in DIR (with ROI.bmp\n"
     "or ROI.jpg and temporalROI.txt in DIR or beside it)",
     [](TCommandLine& c, const std::string& v) { return c.batch.truth = v, std::string(); }},
    {"--json", "FILE", "write the scores and counts as JSON",
     [](TCommandLine& c, const std::string& v) { return c.batch.json = v, std::string(); }},
    {"--method", "NAME",
     "mog, mog2 (default), knn or gmg; with --dataset or --inputs\n"
     "it may be given again, or be all",
     [](TCommandLine& c, const std::string& v) {
         c.batch.method = v;
         c.work.methods.push_back(v);
         return IsMethodName(v) || v == "all"
                    ? std::string()
                    : "unknown method \"" + v + "\" (one of " + MethodNames() + ")";
     }},
    {"--learning-frames", "N", "frames that train the model (default 200, -1: all)",
     [](TCommandLine& c, const std::string& v) {
         return ParseInt(v, -1, c.batch.learningFrames)
                    ? std::string()
                    : std::string("--learning-frames takes a whole number from -1 up");
     }},
    {"--background", "WHAT",
     "what the composite shows behind the foreground: a picture\n"
     "or video file (looping), blur or blur:N (the frame blurred,\n"
     "N from 1 to 200, default 15), or #rrggbb (default: black)",
     [](TCommandLine& c, const std::string& v) {
         c.batch.background = v;
         // Read the way the element reads it, so a bad one stops before anything runs.
         try {
             (void)vistrel::ParseBackgroundChoice(v);
         } catch (const std::exception& e) {
             return std::string(e.what());
         }
         return std::string();
     }},
    {"--threads", "N",
     "use at most N processors (with --dataset or --inputs: N\n"
     "for each item; default the processors shared by --jobs)",
     [](TCommandLine& c, const std::string& v) {
         return ParseInt(v, 1, c.batch.threads)
                    ? std::string()
                    : std::string("--threads takes a whole number from 1 up");
     }},
    {"--frames", "N", "stop after N frames (a camera runs until Ctrl-C)",
     [](TCommandLine& c, const std::string& v) {
         return ParseInt(v, 1, c.batch.maxFrames)
                    ? std::string()
                    : std::string("--frames takes a whole number from 1 up");
     }},
    {"--light-compensation", "on|off",
     "judge frames under the change of light estimated against\n"
     "the model (default on; off for comparisons)",
     [](TCommandLine& c, const std::string& v) {
         if (v != "on" && v != "off") return std::string("--light-compensation takes on or off");
         c.batch.lightCompensation = v == "on";
         return std::string();
     }},
    {"--no-refine", nullptr,
     "use the method's masks as they are (refined by default:\n"
     "specks, holes, shadows and a soft edge; a soft mask is\n"
     "scored as foreground from 128 up)",
     [](TCommandLine& c, const std::string&) { return c.batch.refine = false, std::string(); }},
    {"--refine", nullptr, "refine the masks (the default)",
     [](TCommandLine& c, const std::string&) { return c.batch.refine = true, std::string(); }},
    {"--min-area", "A",
     "remove foreground pieces smaller than A (below 1: a share\n"
     "of the picture, from 1 up: pixels; 0: none)",
     [](TCommandLine& c, const std::string& v) {
         return ParseArea(v, c.batch.minArea) ? std::string()
                                              : std::string("--min-area takes a number from 0 up");
     }},
    {"--fill-holes", "A", "fill holes in the foreground smaller than A (same units)",
     [](TCommandLine& c, const std::string& v) {
         return ParseArea(v, c.batch.fillHoles)
                    ? std::string()
                    : std::string("--fill-holes takes a number from 0 up");
     }},
    {"--shadows", "NAME", "background (default) or keep",
     [](TCommandLine& c, const std::string& v) {
         c.batch.shadows = v;
         return v == "background" || v == "keep"
                    ? std::string()
                    : std::string("--shadows takes background or keep");
     }},
    {"--feather", "N", "radius of the soft edge in pixels (0: a hard edge)",
     [](TCommandLine& c, const std::string& v) {
         return ParseInt(v, 0, c.batch.feather) && c.batch.feather <= 4096
                    ? std::string()
                    : std::string("--feather takes a whole number from 0 to 4096");
     }},
    {"--steady", "N",
     "a foreground pixel turns to background only after its\n"
     "input has been background for N frames in a row (0: at once)",
     [](TCommandLine& c, const std::string& v) {
         return ParseInt(v, 0, c.batch.steady) && c.batch.steady <= 255
                    ? std::string()
                    : std::string("--steady takes a whole number from 0 to 255");
     }},
    {"--dataset", "ROOT",
     "run every sequence of a change-detection dataset:\n"
     "ROOT/<category>/<sequence>/ with input/in000001.jpg ...,\n"
     "groundtruth/gt000001.png ..., ROI.bmp, temporalROI.txt\n"
     "(no ROI: the whole frame is scored, with a warning)",
     [](TCommandLine& c, const std::string& v) { return c.work.dataset = v, std::string(); }},
    {"--out", "RESULTS",
     "--dataset's results: RESULTS/<method>/<category>/<sequence>/\n"
     "bin000001.png ..., <sequence>.json beside that folder (its\n"
     "figures and counts), RESULTS/tables.csv and tables.json",
     [](TCommandLine& c, const std::string& v) { return c.work.out = v, std::string(); }},
    {"--inputs", "LIST",
     "run every input of LIST (video files, picture folders or\n"
     "cameras, one a line, # comments) into --mask DIR/<method>/\n"
     "<name>/ and --composite DIR/<method>/<name>/, <name> the\n"
     "file's name without extension",
     [](TCommandLine& c, const std::string& v) { return c.work.inputs = v, std::string(); }},
    {"--format", "KIND", "--inputs' outputs: png (folders; default), webm, mkv, avi or mp4",
     [](TCommandLine& c, const std::string& v) { return c.work.format = v, std::string(); }},
    {"--jobs", "N",
     "run N items (a method over a sequence or an input) at once,\n"
     "each in a process of its own (default: one per processor)",
     [](TCommandLine& c, const std::string& v) {
         return ParseInt(v, 1, c.work.jobs) ? std::string()
                                            : std::string("--jobs takes a whole number from 1 up");
     }},
    {"--shard", "K/N",
     "do share K of N (1 <= K <= N) of the items: in the order of\n"
     "method, category and sequence (or name), item i from 0\n"
     "belongs to share i % N + 1; finished items are skipped",
     [](TCommandLine& c, const std::string& v) {
         const std::optional<TShard> shard = ParseShard(v);
         if (shard) c.work.shard = *shard;
         return shard ? std::string()
                      : std::string("--shard takes K/N, whole numbers with 1 <= K <= N");
     }},
    {"--summarize", "RESULTS",
     "print the tables of the results a run (or its shards) wrote\n"
     "and write them into RESULTS; names the unfinished items\n"
     "(and writes no table) when there are some",
     [](TCommandLine& c, const std::string& v) { return c.summarize = v, std::string(); }},
    {"--item", "KEY",
     "run only the item <category>/<sequence> (or an input's\n"
     "name) of the one --method, in this process (what --jobs\n"
     "starts for each item)",
     [](TCommandLine& c, const std::string& v) { return c.work.item = v, std::string(); }},
    {"--progress-fd", "FD", "with --item: write \"frames total\" lines to FD as it goes",
     [](TCommandLine& c, const std::string& v) {
         return ParseInt(v, 0, c.work.progressFd)
                    ? std::string()
                    : std::string("--progress-fd takes a whole number from 0 up");
     }},
};

std::string UsageText() {
    std::string text =
        "usage: mattecast-batch INPUT [options]\n"
        "       mattecast-batch --dataset ROOT --out RESULTS [--jobs N] [--shard K/N] [options]\n"
        "       mattecast-batch --inputs LIST --mask DIR [--jobs N] [--shard K/N] [options]\n"
        "       mattecast-batch --summarize RESULTS\n"
        "\n"
        "INPUT is a video file, a folder of numbered pictures (in000001.jpg ... or .png), or a\n"
        "camera by name (or /dev/videoN).\n"
        "\n";
    auto line = [&](std::string head, const std::string& help) {
        size_t start = 0;
        for (;;) {
            const size_t end = help.find('\n', start);
            // A head too long for its column gets a line of its own.
            if (head.size() > 24) {
                text += head + "\n";
                head.clear();
            }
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
           "2 wrong command line, 130/143 given up at SIGINT/SIGTERM.\n"
           "\n"
           "A dataset or list runs item by item; an item's results appear whole, with its JSON\n"
           "last, so a run started again skips what is finished and redoes the rest. Without\n"
           "--shard the tables follow the run; with it, --summarize makes them once every share\n"
           "has run. A category's figures are the mean of its sequences', the overall ones the\n"
           "mean of the categories'; a sequence's come from its counts over all its frames.\n";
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

// One line redrawn in place: items done of a run over many, frames, a bar when the total is
// known, speed and time left.
void DrawProgress(const TBatchProgress& p) {
    const double fps = p.seconds > 0 ? p.frames / p.seconds : 0;
    std::string line = "\r";
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "text" + string.
    if (p.itemsTotal > 0)
        line.append(std::to_string(p.items))
            .append("/")
            .append(std::to_string(p.itemsTotal))
            .append(" items  ");
    line += std::to_string(p.frames);
    if (p.total > 0) {
        const int width = 30;
        const int filled = std::min(width, static_cast<int>(int64_t{p.frames} * width / p.total));
        line.append("/")
            .append(std::to_string(p.total))
            .append(" frames [")
            .append(static_cast<size_t>(filled), '#')
            .append(static_cast<size_t>(width - filled), ' ')
            .append("]");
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

bool IsOneOf(const std::string& name, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (name == names[i]) return true;
    return false;
}

const TOption* FindOption(const std::string& name) {
    for (const TOption& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// The command line's options but those in `skip` (with their values), in their order.
std::vector<std::string>
OptionsExcept(int argc, char** argv,
              std::initializer_list<std::pair<const char* const*, size_t>> skip) {
    std::vector<std::string> kept;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const TOption* option = FindOption(a);
        const bool hasValue = option != nullptr && option->value != nullptr && i + 1 < argc;
        bool skipped = false;
        for (const auto& [names, count] : skip) skipped = skipped || IsOneOf(a, names, count);
        if (!skipped) {
            kept.push_back(a);
            if (hasValue) kept.push_back(argv[i + 1]);
        }
        if (hasValue) ++i;
    }
    return kept;
}

// Prints the tables of the results in `dir` and writes them there; names the unfinished
// items instead of writing them. Returns the exit status.
int Summarize(const std::string& dir) {
    const TWorkPlan plan = ReadManifest(dir);
    const TSummary summary = Summarize(plan);
    std::fputs(TableText(summary).c_str(), stdout);
    std::fflush(stdout);
    if (!summary.missing.empty()) {
        for (const std::string& name : summary.missing)
            std::fprintf(stderr, "mattecast-batch: not finished: %s\n", name.c_str());
        std::fprintf(stderr,
                     "mattecast-batch: %zu of %d items are not finished; the tables above leave "
                     "them out and are not written\n",
                     summary.missing.size(), summary.items);
        RemoveTables(dir);
        return 1;
    }
    WriteTables(summary, dir);
    return 0;
}

// A run over a dataset or a list: this process's share, then the tables when it was the
// whole. Returns the exit status.
int RunWork(const TCommandLine& line, int argc, char** argv, bool terminal,
            TSignalWatch& signalWatch) {
    std::vector<std::string> warnings;
    const TWorkPlan plan = PlanWork(line.work, line.batch, warnings);
    for (const std::string& w : warnings)
        std::fprintf(stderr, "mattecast-batch: warning: %s\n", w.c_str());
    WriteManifest(plan);
    for (const TWorkItem& item : plan.items)
        if (!ReadMarker(plan, item)) {
            RemoveTables(plan.ResultsDir());
            break;
        }
    std::error_code e;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", e).string();
    if (e) throw BatchError("cannot find this program's own file: " + e.message());
    TWorkHooks hooks;
    if (terminal) hooks.progress = DrawProgress;
    hooks.message = [terminal](const std::string& text) {
        std::fprintf(stderr, "%s%s\n", terminal ? "\r\033[K" : "", text.c_str());
    };
    const TWorkOutcome outcome = RunShare(
        plan, line.work, line.batch, program,
        OptionsExcept(argc, argv, {{kShareOptions, std::size(kShareOptions)}}), hooks, signalWatch);
    if (terminal) std::fputc('\n', stderr);
    std::printf("Done: %d\nSkipped: %d\nFailed: %zu\n", outcome.done, outcome.skipped,
                outcome.failed.size());
    std::fflush(stdout);
    if (outcome.signal != 0) {
        std::fprintf(stderr,
                     "mattecast-batch: interrupted by %s; the items finished so far are kept, "
                     "and the same command goes on from there\n",
                     TSignalWatch::Name(outcome.signal));
        return TSignalWatch::ExitStatus(outcome.signal);
    }
    if (!outcome.failed.empty()) {
        std::string names;
        for (const std::string& n : outcome.failed) names += (names.empty() ? "" : ", ") + n;
        std::fprintf(stderr, "mattecast-batch: %zu items failed: %s; no tables are written\n",
                     outcome.failed.size(), names.c_str());
        return 1;
    }
    if (line.work.shard.count > 1) {
        std::fprintf(stderr,
                     "mattecast-batch: share %d of %d done; mattecast-batch --summarize %s "
                     "makes the tables once every share has run\n",
                     line.work.shard.index, line.work.shard.count, plan.ResultsDir().c_str());
        return 0;
    }
    return Summarize(plan.ResultsDir());
}

// What the command line's combination of options says, or why it does not fit together.
std::string CheckCombination(const TCommandLine& line, const std::vector<std::string>& given) {
    const TWorkOptions& w = line.work;
    const TBatchOptions& b = line.batch;
    auto any = [&](std::initializer_list<const char*> names) -> std::string {
        for (const char* n : names)
            if (std::find(given.begin(), given.end(), n) != given.end()) return n;
        return {};
    };
    if (!line.summarize.empty()) {
        for (const std::string& g : given)
            if (g != "--summarize") return "--summarize takes no other option";
        return b.input.empty() ? "" : "unexpected argument " + b.input;
    }
    const bool many = !w.dataset.empty() || !w.inputs.empty();
    if (!w.dataset.empty() && !w.inputs.empty()) return "give --dataset or --inputs, not both";
    if (many) {
        if (!b.input.empty()) return "unexpected argument " + b.input;
        if (const std::string o = any({"--truth", "--json"}); !o.empty())
            return o + " is for one input (a dataset's truth is in its sequences)";
        if (const std::string o = any({"--virtual-camera", "--loopback"}); !o.empty())
            return o + " is for one input";
        if (!w.item.empty() && any({"--shard", "--jobs"}) != "")
            return "--item runs one item: no --shard or --jobs";
        if (w.item.empty() && w.progressFd >= 0) return "--progress-fd is for --item";
        return {};
    }
    if (const std::string o =
            any({"--out", "--format", "--jobs", "--shard", "--item", "--progress-fd"});
        !o.empty())
        return o + " is for --dataset or --inputs";
    if (w.methods.size() > 1 || b.method == "all")
        return "one --method for one input (several are for --dataset or --inputs)";
    if (b.input.empty()) return "no input given";
    if (b.maskOut.empty() && b.compositeOut.empty() && b.truth.empty() && !b.virtualCamera)
        return "nothing to do: give --mask, --composite, --truth or --virtual-camera";
    if (!b.json.empty() && b.truth.empty()) return "--json needs --truth";
    return {};
}

// Whether the command line asks for a run over many inputs or for the tables of one, rather
// than for one input or one item (what the run's own processes are asked).
bool OnlySchedules(int argc, char** argv) {
    bool many = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--item") return false;
        many = many || a == "--dataset" || a == "--inputs" || a == "--summarize";
    }
    return many;
}

} // namespace

int main(int argc, char** argv) {
    // Every frame allocates and frees the same large blocks (decoders' and encoders' state and
    // rows, frame buffers); freed memory is kept for the next frame instead of being handed
    // back to the system and faulted in again, page by page, on every frame.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // A process that only schedules a run's items or makes its tables builds no pipeline: it
    // starts GStreamer without loading the registry of every installed plug-in, which is most
    // of gst_init's time (the items' own processes, started without the setting, load it).
    const bool scheduler = OnlySchedules(argc, argv) && g_getenv("GST_REGISTRY_DISABLE") == nullptr;
    if (scheduler) g_setenv("GST_REGISTRY_DISABLE", "yes", TRUE);
    gst_init(&argc, &argv);
    if (scheduler) g_unsetenv("GST_REGISTRY_DISABLE");
    TCommandLine line;
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(UsageText().c_str(), stdout);
            return 0;
        }
        if (const TOption* option = FindOption(a)) {
            if (option->value != nullptr && i + 1 >= argc) return Usage(a + " needs a value");
            const std::string value = option->value != nullptr ? argv[++i] : a;
            if (const std::string wrong = option->set(line, value); !wrong.empty())
                return Usage(wrong);
            given.push_back(a);
        } else if (!a.empty() && a[0] != '-' && line.batch.input.empty()) {
            line.batch.input = a;
        } else {
            return Usage("unexpected argument " + a);
        }
    }
    if (const std::string wrong = CheckCombination(line, given); !wrong.empty())
        return Usage(wrong);
    const bool many = !line.work.dataset.empty() || !line.work.inputs.empty();
    // What shapes a run's results: the options but those choosing the share and the places.
    line.work.settings = OptionsExcept(
        argc, argv,
        {{kShareOptions, std::size(kShareOptions)}, {kPlaceOptions, std::size(kPlaceOptions)}});
    // Processes side by side limit the plug-in's workers, not the processors they run on.
    if (many) line.batch.keepToProcessors = false;

    const bool terminal = isatty(STDERR_FILENO) != 0;
    int status = 0;
    {
        // Teardown runs in reverse: the signal watch stays until the very end, GStreamer is
        // shut down once the job's pipeline is gone, and the vision plug-in is unloaded last,
        // when no streaming thread can call into it any more.
        vistrel::TVistrelLibrary library;
        TSignalWatch signalWatch;
        TBatchHooks hooks;
        if (terminal && line.work.item.empty()) hooks.progress = DrawProgress;
        hooks.warning = [terminal](const std::string& text) {
            std::fprintf(stderr, "%smattecast-batch: warning: %s\n", terminal ? "\r\033[K" : "",
                         text.c_str());
        };
        hooks.signalWatch = &signalWatch;
        try {
            if (!line.summarize.empty()) {
                status = Summarize(line.summarize);
            } else if (many && line.work.item.empty()) {
                status = RunWork(line, argc, argv, terminal, signalWatch);
            } else {
                const TBatchResult result =
                    many ? RunItem(line.work, line.batch, hooks) : RunBatch(line.batch, hooks);
                if (terminal && !many) std::fputc('\n', stderr);
                std::printf("Frames: %d\n", result.frames);
                if (result.scored)
                    std::fputs(ScoreText(result.counts, FiguresOf(result.counts)).c_str(), stdout);
            }
        } catch (const BatchUsageError& e) {
            if (terminal) std::fputc('\n', stderr);
            status = Usage(e.what());
        } catch (const BatchInterrupted& e) {
            if (terminal) std::fputc('\n', stderr);
            std::fprintf(stderr, "mattecast-batch: %s\n", e.what());
            status = TSignalWatch::ExitStatus(e.Signal());
        } catch (const std::exception& e) {
            if (terminal) std::fputc('\n', stderr);
            std::string text = e.what();
            // One line each for the faults of a dataset.
            for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 18)
                text.insert(at + 1, "mattecast-batch: ");
            std::fprintf(stderr, "mattecast-batch: %s\n", text.c_str());
            status = 1;
        }
        std::fflush(stdout);
        // A process that ran a pipeline shuts GStreamer down before the vision plug-in goes.
        // One that only scheduled items or made tables has nothing of it to shut down but
        // memory, which its exit frees at no cost.
        if (!scheduler) gst_deinit();
    }
    return status;
}
