#include "tools/batch_run.h"

#include "capture/graph.h"
#include "gst/ombrix_bgsub.h"
#include "settings/global_settings.h"
#include "settings/thread_handover.h"
#include "tools/batch_outputs.h"
#include "tools/batch_png_decoder.h"
#include "tools/batch_rgb_swap.h"
#include "virtualcam/camera_publisher.h"

#include <gst/video/video.h>

#include <sched.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace mattecast {

namespace {

// Video files by extension: encoder and container from Debian's GStreamer plug-ins, and the
// frame sizes they take (pixels a side; larger or smaller frames fail to negotiate): VP8
// stores at most 16383, the WebM, AVI and MP4 muxers want at least 16, AVI at most 4096 and
// the MPEG-4 encoder at most 8191.
struct TVideoWriter {
    const char* extension;
    const char* encoder;
    const char* muxer;
    int minSide, maxSide;
};
constexpr TVideoWriter kVideoWriters[] = {{".webm", "vp8enc", "webmmux", 16, 16383},
                                          {".mkv", "vp8enc", "matroskamux", 1, 16383},
                                          {".avi", "jpegenc", "avimux", 16, 4096},
                                          {".mp4", "avenc_mpeg4", "mp4mux", 16, 8191}};

// Frame rate given to a folder of pictures, which has none of its own.
constexpr int kPictureFramesPerSecond = 25;

// zlib's level for PNG masks: the fastest (the composites keep the encoder's default, 6).
constexpr guint kMaskPngLevel = 1;

const TVideoWriter* VideoWriterFor(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const TVideoWriter& w : kVideoWriters)
        if (extension == w.extension) return &w;
    return nullptr;
}

// Which sizes each kind of output takes, for the message that refuses a size.
std::string SizeLimitsText() {
    std::string text;
    for (const TVideoWriter& w : kVideoWriters)
        text += std::string(text.empty() ? "" : ", ") + w.extension + " " +
                std::to_string(w.minSide) + " to " + std::to_string(w.maxSide);
    return text + " pixels a side; a folder of PNG pictures takes any size";
}

GstElement* Make(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr)
        throw BatchError(std::string("the GStreamer element ") + factory +
                         " is not installed (scripts/setup.sh installs the plug-ins)");
    return element;
}

// Sets an enum property by its nickname, refusing unknown names with the known ones.
void SetEnumByNick(GstElement* element, const char* property, const std::string& nick) {
    GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
    GEnumClass* values = G_PARAM_SPEC_ENUM(param)->enum_class;
    if (const GEnumValue* value = g_enum_get_value_by_nick(values, nick.c_str())) {
        g_object_set(element, property, value->value, nullptr);
        return;
    }
    std::string known;
    for (guint i = 0; i < values->n_values; ++i)
        known += std::string(known.empty() ? "" : ", ") + values->values[i].value_nick;
    throw BatchError("unknown " + std::string(property) + " \"" + nick + "\" (one of " + known +
                     ")");
}

// Every allowed processor but the first `threads`.
void KeepToProcessors(int threads) {
    cpu_set_t allowed;
    if (threads <= 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t kept;
    CPU_ZERO(&kept);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < threads; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &kept);
            ++n;
        }
    (void)sched_setaffinity(0, sizeof kept, &kept);
}

// A camera by the name the capture engine lists it under (its test and demo devices
// included), or a V4L2 device file. `loops` tells a demo device, whose file plays again
// from its start at its end.
GstElement* CameraSource(const std::string& name, bool& loops) {
    loops = false;
    if (name.rfind("/dev/video", 0) == 0) {
        GstElement* source = Make("v4l2src");
        g_object_set(source, "device", name.c_str(), nullptr);
        return source;
    }
    std::string known;
    for (const vistrel::TGstPtr<GstDevice>& device : vistrel::EnumerateVideoDevices()) {
        const std::string display = vistrel::DeviceName(device.get());
        if (display == name) {
            loops = vistrel::DeviceLoops(device.get());
            if (GstElement* source = gst_device_create_element(device.get(), nullptr))
                return source;
            throw BatchError(name + ": the camera cannot be opened");
        }
        known += (known.empty() ? "\"" : ", \"") + display + "\"";
    }
    throw BatchError(name + ": no such file, folder or camera (cameras: " +
                     (known.empty() ? std::string("none") : known) + ")");
}

std::string SizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// A JPEG file ends with its end-of-image marker (FF D9), at most followed by a little
// padding; one cut short ends inside its data, where FF is never followed by D9.
bool JpegEndsEarly(const uint8_t* data, size_t size) {
    const size_t tail = std::min<size_t>(size, 64);
    for (size_t i = size - tail; i + 1 < size; ++i)
        if (data[i] == 0xFF && data[i + 1] == 0xD9) return false;
    return true;
}

// What is wrong with the chunks of a PNG file (its signature, a chunk running past the end,
// a checksum that does not match), empty when nothing is.
std::string PngDamage(const uint8_t* data, size_t size) {
    static const uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
        return "not a PNG picture";
    size_t at = sizeof kSignature;
    while (at + 12 <= size) {
        const uint32_t length = static_cast<uint32_t>(data[at]) << 24 | data[at + 1] << 16 |
                                data[at + 2] << 8 | data[at + 3];
        const std::string type(reinterpret_cast<const char*>(data + at + 4), 4);
        if (length > size - at - 12)
            return "damaged PNG data (chunk " + type + " runs past the end)";
        const uint8_t* crc = data + at + 8 + length;
        const uint32_t stored =
            static_cast<uint32_t>(crc[0]) << 24 | crc[1] << 16 | crc[2] << 8 | crc[3];
        if (crc32(crc32(0, nullptr, 0), data + at + 4, length + 4) != stored)
            return "damaged PNG data (the checksum of chunk " + type + " does not match)";
        if (type == "IEND") return {};
        at += 12 + static_cast<size_t>(length);
    }
    return "damaged PNG data (it ends before its last chunk)";
}

// The frames an AVI file's header declares (the main header's count, or the extended one of
// a file over 1 GB); 0 when `path` holds no AVI header. The demuxer counts the frames its
// index (or a scan) finds, which is fewer when the file was cut short.
int AviDeclaredFrames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "AVI ") != 0)
        return 0;
    auto number = [&](size_t at) -> uint32_t {
        if (at + 4 > head.size()) return 0;
        const auto* p = reinterpret_cast<const uint8_t*>(head.data() + at);
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    };
    uint32_t frames = 0;
    // avih: four fields before dwTotalFrames; dmlh: dwTotalFrames first.
    if (const size_t avih = head.find("avih"); avih != std::string::npos)
        frames = number(avih + 8 + 16);
    if (const size_t dmlh = head.find("dmlh"); dmlh != std::string::npos)
        frames = std::max(frames, number(dmlh + 8));
    return static_cast<int>(std::min<uint32_t>(frames, INT32_MAX));
}

class TRun {
public:
    TRun(const TBatchOptions& options, const TBatchHooks& hooks)
        : options_(options)
        , hooks_(hooks) {}
    ~TRun() {
        // Every streaming thread has ended before the pipeline (and the elements holding
        // subtractors of the vision plug-in) is let go; the temporaries go last.
        if (pipeline_ != nullptr) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            vistrel::TakeOver(this);
        }
        camera_.reset(); // its thread may report a failure to the pipeline until it ends
        if (pipeline_ != nullptr) gst_object_unref(pipeline_);
        if (loopPad_ != nullptr) gst_object_unref(loopPad_);
        if (stopPad_ != nullptr) gst_object_unref(stopPad_);
    }
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

    TBatchResult Go();

private:
    enum class TInputKind { Pictures, File, Camera };

    void PrepareOutputs();
    void Build();
    GstElement* BuildSource();
    GstElement* AddBranch(GstElement* from, const char* output, const std::string& out,
                          const std::string& temporary, const std::string& prefix = "",
                          bool camera = false);
    void AddWriter(GstElement* from, const std::string& out, const std::string& temporary,
                   const std::string& prefix, bool masks);
    void AddCamera(GstElement* from);
    static GstFlowReturn OnComposite(GstElement* sink, gpointer self);
    void Add(GstElement* e) { gst_bin_add(GST_BIN(pipeline_), e); }
    void Link(GstElement* a, GstElement* b);
    void Fail(const std::string& message);
    void StopInput();
    bool OnSignal(int signal);
    void LearnTotal();
    void Report();
    void Warn(const std::string& text);
    std::string ErrorText(GstMessage* message, GError* error, const char* debug) const;
    std::string CheckFrameSize(int width, int height) const;

    static GstPadProbeReturn SizeProbe(GstPad*, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn InputProbe(GstPad*, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn FileProbe(GstPad*, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn LoopProbe(GstPad*, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn CountProbe(GstPad*, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn ScoreProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static gboolean OnBus(GstBus*, GstMessage* message, gpointer self);

    const TBatchOptions& options_;
    const TBatchHooks& hooks_;
    TOutputSet outputs_; // destroyed after the pipeline: its temporaries are removed last
    std::string maskTemporary_, compositeTemporary_, jsonTemporary_;
    TInputKind kind_ = TInputKind::File;
    std::optional<TNumberedFiles> pictures_;
    std::optional<TTruthFolder> truth_;
    GstElement* pipeline_ = nullptr;
    GstElement* decoded_ = nullptr; // the converted frames, before the element
    GstElement* pictureSource_ = nullptr;
    GstElement* pictureDecoder_ = nullptr;
    GstPad* stopPad_ = nullptr; // the first converter's input, where a looping input is ended
    std::vector<std::pair<GstElement*, std::string>> outputElements_; // element, destination
    GMainLoop* loop_ = nullptr;
    std::unique_ptr<vistrel::TCameraPublisher> camera_; // --virtual-camera's

    std::atomic<int> inputFrames_{0}, outputFrames_{0};
    int filesRead_ = 0, firstUndecoded_ = 0; // pictures: files read, the first giving no frame
    std::atomic<bool> failed_{false};
    std::string error_; // first error, set on the main thread
    bool interrupted_ = false;
    int abortSignal_ = 0;
    std::atomic<bool> stopping_{false};
    int firstWidth_ = 0, firstHeight_ = 0;
    TScoreCounts counts_; // written by the scoring probe only
    int scoredFrames_ = 0;
    int total_ = 0;
    int declared_ = 0; // a video file: the frames its container declares (0 unknown)
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::vector<std::string> warned_;

    // Pictures cut short: written by the reading thread, read once it has ended.
    int truncated_ = 0;
    std::string firstTruncated_;

    // A demo device's file played in a loop, on its streaming thread: each pass after the
    // first is shifted by the time played before it, so the frames' times keep rising.
    bool loops_ = false;
    bool branchQueues_ = true; // each element branch streams on a thread of its own
    GstPad* loopPad_ = nullptr;
    std::atomic<bool> loopSeeking_{false};
    bool segmentSeen_ = false;
    GstClockTime segmentStart_ = 0, passEnd_ = 0, loopOffset_ = 0;
};

void TRun::Link(GstElement* a, GstElement* b) {
    if (!gst_element_link(a, b))
        throw BatchError(std::string("cannot link ") + GST_ELEMENT_NAME(a) + " to " +
                         GST_ELEMENT_NAME(b));
}

void TRun::Fail(const std::string& message) {
    if (failed_.exchange(true)) return;
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, message.c_str());
    gst_element_post_message(pipeline_,
                             gst_message_new_error(GST_OBJECT(pipeline_), error, nullptr));
    g_error_free(error);
}

void TRun::Warn(const std::string& text) {
    if (std::find(warned_.begin(), warned_.end(), text) != warned_.end()) return;
    warned_.push_back(text);
    if (hooks_.warning) hooks_.warning(text);
}

// Every destination is checked, and its temporary made, before anything runs.
void TRun::PrepareOutputs() {
    outputs_.AddInput(options_.input);
    if (!options_.truth.empty()) outputs_.AddInput(options_.truth);
    if (!options_.background.empty()) outputs_.AddInput(options_.background);
    auto kindOf = [](const std::string& out) {
        return IsVideoFileName(out) ? TOutputSet::TKind::File : TOutputSet::TKind::Folder;
    };
    if (!options_.maskOut.empty())
        maskTemporary_ = outputs_.Add(options_.maskOut, kindOf(options_.maskOut));
    if (!options_.compositeOut.empty())
        compositeTemporary_ = outputs_.Add(options_.compositeOut, kindOf(options_.compositeOut));
    if (!options_.json.empty())
        jsonTemporary_ = outputs_.Add(options_.json, TOutputSet::TKind::File);
}

GstElement* TRun::BuildSource() {
    std::error_code e;
    if (fs::is_directory(options_.input, e)) {
        kind_ = TInputKind::Pictures;
        try {
            pictures_ = ScanNumberedFiles(options_.input, "in", {".jpg", ".jpeg", ".png"});
        } catch (const BatchError&) {
            // The benchmark's layout keeps the pictures in input/ beside the truth.
            const std::string inner = (fs::path(options_.input) / "input").string();
            if (!fs::is_directory(inner, e)) throw;
            pictures_ = ScanNumberedFiles(inner, "in", {".jpg", ".jpeg", ".png"});
        }
        total_ = pictures_->Count();
        const bool png = g_ascii_strcasecmp(pictures_->extension.c_str(), ".png") == 0;
        GstElement* source = Make("multifilesrc");
        GstCaps* caps = gst_caps_new_simple(png ? "image/png" : "image/jpeg", "framerate",
                                            GST_TYPE_FRACTION, kPictureFramesPerSecond, 1, nullptr);
        g_object_set(source, "location", pictures_->Pattern().c_str(), "index", pictures_->first,
                     "start-index", pictures_->first, "stop-index", pictures_->last, "caps", caps,
                     nullptr);
        gst_caps_unref(caps);
        std::vector<std::string> paths;
        for (int n = pictures_->first; png && n <= pictures_->last; ++n)
            paths.push_back(pictures_->Path(n));
        GstElement* decoder =
            png && AllPlainRgbPng(paths) ? MakePngDecoder() : Make(png ? "pngdec" : "jpegdec");
        // A picture that does not decode ends the job rather than vanishing from the count
        // (jpegdec keeps its own count: 1 is its first error).
        g_object_set(decoder, "max-errors", png ? 0 : 1, nullptr);
        pictureSource_ = source;
        pictureDecoder_ = decoder;
        GstPad* read = gst_element_get_static_pad(source, "src");
        gst_pad_add_probe(read, GST_PAD_PROBE_TYPE_BUFFER, FileProbe, this, nullptr);
        gst_object_unref(read);
        // RGB pictures become BGR in one pass of our own; others go on to the converter.
        GstElement* swap = MakeRgbSwap();
        Add(source);
        Add(decoder);
        Add(swap);
        Link(source, decoder);
        Link(decoder, swap);
        return swap;
    }
    if (fs::is_regular_file(options_.input, e)) {
        kind_ = TInputKind::File;
        GstElement* source = Make("filesrc");
        g_object_set(source, "location", options_.input.c_str(), nullptr);
        GstElement* decoder = Make("decodebin");
        Add(source);
        Add(decoder);
        Link(source, decoder);
        return decoder; // linked when its video pad appears
    }
    kind_ = TInputKind::Camera;
    GstElement* source = CameraSource(options_.input, loops_);
    Add(source);
    if (loops_) {
        loopPad_ = gst_element_get_static_pad(source, "src");
        gst_pad_add_probe(loopPad_,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                       GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                          LoopProbe, this, nullptr);
    }
    return source;
}

void TRun::AddWriter(GstElement* from, const std::string& out, const std::string& temporary,
                     const std::string& prefix, bool masks) {
    GstElement* convert = Make("videoconvert");
    Add(convert);
    Link(from, convert);
    outputElements_.emplace_back(convert, out);
    if (const TVideoWriter* writer = VideoWriterFor(out)) {
        GstElement* encoder = Make(writer->encoder);
        GstElement* muxer = Make(writer->muxer);
        GstElement* sink = Make("filesink");
        g_object_set(sink, "location", temporary.c_str(), nullptr);
        for (GstElement* e : {encoder, muxer, sink}) {
            Add(e);
            outputElements_.emplace_back(e, out);
        }
        Link(convert, encoder);
        Link(encoder, muxer);
        Link(muxer, sink);
        return;
    }
    TNumberedFiles names;
    names.folder = temporary + "/";
    names.prefix = prefix;
    names.digits = 6;
    names.extension = ".png";
    GstElement* encoder = Make("pngenc");
    // Masks (a few flat areas) shrink nearly as much at zlib's fastest level as at its default,
    // which takes three times as long to compress them.
    if (masks) g_object_set(encoder, "compression-level", kMaskPngLevel, nullptr);
    GstElement* sink = Make("multifilesink");
    g_object_set(sink, "location", names.Pattern().c_str(), "index", 1, nullptr);
    Add(encoder);
    Add(sink);
    outputElements_.emplace_back(encoder, out);
    outputElements_.emplace_back(sink, out);
    Link(convert, encoder);
    Link(encoder, sink);
}

// The composites handed to the virtual camera's publisher as they come; a file (a demo
// device's too) is played at its own pace.
void TRun::AddCamera(GstElement* from) {
    GstElement* sink = Make("appsink");
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", nullptr);
    g_object_set(sink, "caps", caps, "sync", kind_ != TInputKind::Camera || loops_ ? TRUE : FALSE,
                 "emit-signals", TRUE, "max-buffers", 1u, "drop", TRUE, nullptr);
    gst_caps_unref(caps);
    g_signal_connect(sink, "new-sample", G_CALLBACK(OnComposite), this);
    Add(sink);
    Link(from, sink);
}

GstFlowReturn TRun::OnComposite(GstElement* sink, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    vistrel::TTakeOverScope call(self);
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink, "pull-sample", &sample);
    if (sample == nullptr) return GST_FLOW_EOS;
    GstVideoInfo video;
    GstVideoFrame frame;
    if (gst_video_info_from_caps(&video, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&frame, &video, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        // The element's composite, from the buffer pool and back to it.
        vistrel::TTakeOverScope pixels(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        (void)self->camera_->PublishRows(
            static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
            GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
            GST_VIDEO_FRAME_HEIGHT(&frame), GST_VIDEO_INFO_FPS_N(&video),
            GST_VIDEO_INFO_FPS_D(&video));
        gst_video_frame_unmap(&frame);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// The element's settings are one list here, so that each setting the tool passes on is set
// in one place for both branches.
GstElement* TRun::AddBranch(GstElement* from, const char* output, const std::string& out,
                            const std::string& temporary, const std::string& prefix, bool camera) {
    const bool masks = std::strcmp(output, "mask") == 0;
    GstElement* element = Make("ombrixbgsub");
    SetEnumByNick(element, "method", options_.method);
    SetEnumByNick(element, "output", output);
    g_object_set(element, "learning-frames", options_.learningFrames, "light-compensation",
                 options_.lightCompensation ? TRUE : FALSE, nullptr);
    if (!options_.background.empty())
        g_object_set(element, "background", options_.background.c_str(), nullptr);
    g_object_set(element, "refine", options_.refine ? TRUE : FALSE, nullptr);
    if (options_.minArea >= 0) g_object_set(element, "min-area", options_.minArea, nullptr);
    if (options_.fillHoles >= 0) g_object_set(element, "fill-holes", options_.fillHoles, nullptr);
    if (!options_.shadows.empty()) SetEnumByNick(element, "shadows", options_.shadows);
    if (options_.feather >= 0) g_object_set(element, "feather", options_.feather, nullptr);
    if (options_.steady >= 0) g_object_set(element, "steady", options_.steady, nullptr);
    Add(element);
    if (branchQueues_) {
        GstElement* queue = Make("queue");
        Add(queue);
        Link(from, queue);
        Link(queue, element);
    } else {
        Link(from, element);
    }
    if (camera && !out.empty()) {
        // The same composites to the file writer and to the camera.
        GstElement* split = Make("tee");
        GstElement* toWriter = Make("queue");
        GstElement* toCamera = Make("queue");
        for (GstElement* e : {split, toWriter, toCamera}) Add(e);
        Link(element, split);
        Link(split, toWriter);
        Link(split, toCamera);
        AddWriter(toWriter, out, temporary, prefix, masks);
        AddCamera(toCamera);
    } else if (camera) {
        AddCamera(element);
    } else if (out.empty()) {
        GstElement* sink = Make("fakesink");
        g_object_set(sink, "sync", FALSE, nullptr);
        Add(sink);
        Link(element, sink);
    } else {
        AddWriter(element, out, temporary, prefix, masks);
    }
    return element;
}

void TRun::Build() {
    if (!options_.truth.empty()) truth_.emplace(options_.truth);
    if (options_.virtualCamera) {
        // A camera that stops (its daemon gone, its device failing) ends the job.
        camera_ = std::make_unique<vistrel::TCameraPublisher>(
            vistrel::TCameraTarget{options_.cameraDevice},
            [this](const std::string& why) { Fail(why); });
        if (const std::string why = camera_->Start(); !why.empty())
            throw BatchError("--virtual-camera: " + why);
    }
    pipeline_ = gst_pipeline_new("mattecast-batch");
    GstElement* source = BuildSource();
    GstElement* convert = Make("videoconvert");
    GstElement* filter = Make("capsfilter");
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* tee = Make("tee");
    for (GstElement* e : {convert, filter, tee}) Add(e);
    stopPad_ = gst_element_get_static_pad(convert, "sink");
    // The outputs' size limits are checked on the decoded caps, before the converter asks
    // the encoders whether they take them.
    gst_pad_add_probe(stopPad_, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, SizeProbe, this, nullptr);
    if (kind_ == TInputKind::File) {
        g_signal_connect(source, "pad-added",
                         G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer sink) {
                             GstCaps* caps = gst_pad_get_current_caps(pad);
                             if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
                             const bool video = g_str_has_prefix(
                                 gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
                             gst_caps_unref(caps);
                             GstPad* target = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
                             if (video && !gst_pad_is_linked(target)) gst_pad_link(pad, target);
                             gst_object_unref(target);
                         }),
                         convert);
    } else {
        Link(source, convert);
    }
    Link(convert, filter);
    Link(filter, tee);
    decoded_ = filter;
    GstPad* decodedPad = gst_element_get_static_pad(filter, "src");
    gst_pad_add_probe(decodedPad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      InputProbe, this, nullptr);
    gst_object_unref(decodedPad);

    // One element for the masks (also when only scored), one for the composite. A queue
    // before each lets decoding overlap the work and lets two branches preroll; a run
    // limited to one thread with one branch streams on the source's thread alone.
    const bool masks = !options_.maskOut.empty() || truth_;
    const bool composites = !options_.compositeOut.empty() || options_.virtualCamera;
    branchQueues_ = options_.threads != 1 || (masks && composites);
    GstElement* counted = nullptr;
    if (masks) {
        counted = AddBranch(tee, "mask", options_.maskOut, maskTemporary_, options_.maskPrefix);
        if (truth_) {
            GstPad* pad = gst_element_get_static_pad(counted, "src");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, ScoreProbe, this, nullptr);
            gst_object_unref(pad);
        }
    }
    if (composites) {
        GstElement* element = AddBranch(tee, "composite", options_.compositeOut,
                                        compositeTemporary_, "", options_.virtualCamera);
        if (counted == nullptr) counted = element;
    }
    GstPad* countedPad = gst_element_get_static_pad(counted, "src");
    gst_pad_add_probe(countedPad, GST_PAD_PROBE_TYPE_BUFFER, CountProbe, this, nullptr);
    gst_object_unref(countedPad);
}

// Empty when every video output takes frames of this size, else why not.
std::string TRun::CheckFrameSize(int width, int height) const {
    for (const std::string* out : {&options_.maskOut, &options_.compositeOut}) {
        const TVideoWriter* writer = VideoWriterFor(*out);
        if (writer == nullptr) continue;
        if (std::min(width, height) < writer->minSide || std::max(width, height) > writer->maxSide)
            return *out + ": a " + writer->extension + " file cannot hold frames of " +
                   SizeText(width, height) + " (" + SizeLimitsText() + ")";
    }
    return {};
}

// The frame size a probed event announces: false for anything but video caps.
bool CapsEventSize(GstPadProbeInfo* info, int& width, int& height) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return false;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstVideoInfo video;
    if (!gst_video_info_from_caps(&video, caps)) return false;
    width = GST_VIDEO_INFO_WIDTH(&video);
    height = GST_VIDEO_INFO_HEIGHT(&video);
    return true;
}

GstPadProbeReturn TRun::SizeProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    vistrel::TTakeOverScope call(self);
    int width = 0, height = 0;
    if (!CapsEventSize(info, width, height)) return GST_PAD_PROBE_OK;
    const std::string refused = self->CheckFrameSize(width, height);
    if (refused.empty()) return GST_PAD_PROBE_OK;
    self->Fail(refused);
    return GST_PAD_PROBE_DROP;
}

// Counts the frames going in, stops after --frames, and refuses pictures of another size
// before a frame of them is written.
GstPadProbeReturn TRun::InputProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    vistrel::TTakeOverScope call(self);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        if (self->failed_ ||
            (self->options_.maxFrames >= 0 && self->inputFrames_ >= self->options_.maxFrames))
            return GST_PAD_PROBE_DROP;
        if (++self->inputFrames_ == self->options_.maxFrames)
            gst_element_post_message(
                self->pipeline_,
                gst_message_new_application(GST_OBJECT(self->pipeline_),
                                            gst_structure_new_empty("mattecast-enough")));
        return GST_PAD_PROBE_OK;
    }
    int width = 0, height = 0;
    if (!CapsEventSize(info, width, height)) return GST_PAD_PROBE_OK;
    if (self->kind_ != TInputKind::Pictures) return GST_PAD_PROBE_OK;
    if (self->firstWidth_ == 0) {
        self->firstWidth_ = width;
        self->firstHeight_ = height;
    } else if (width != self->firstWidth_ || height != self->firstHeight_) {
        self->Fail(self->pictures_->Path(self->pictures_->first + self->inputFrames_) + " is " +
                   SizeText(width, height) + ", the pictures before it " +
                   SizeText(self->firstWidth_, self->firstHeight_) +
                   ": one folder must hold pictures of one size");
        return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

// Pictures decode one at a time as they are read: a file read while the frames lag behind
// gave none. A JPEG file cut short gets its end marker, so that the decoder takes it as one
// picture (decoded as far as it goes, which is worth a warning) instead of running it into
// the next file. A PNG file whose chunks are damaged is refused here, in one message naming
// it, before the decoder's library prints its own complaint.
GstPadProbeReturn TRun::FileProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    vistrel::TTakeOverScope call(self);
    const std::string path = self->pictures_->Path(self->pictures_->first + self->filesRead_);
    if (self->firstUndecoded_ == 0 && self->inputFrames_ < self->filesRead_)
        self->firstUndecoded_ = self->pictures_->first + self->inputFrames_;
    ++self->filesRead_;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    const bool png = g_ascii_strcasecmp(self->pictures_->extension.c_str(), ".png") == 0;
    const std::string damage = png ? PngDamage(map.data, map.size) : std::string();
    const bool cut = !png && map.size > 0 && JpegEndsEarly(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    if (!damage.empty()) {
        self->Fail(path + ": " + damage);
        return GST_PAD_PROBE_DROP;
    }
    if (cut) {
        if (self->truncated_++ == 0) self->firstTruncated_ = path;
        static const uint8_t kEndOfImage[] = {0xFF, 0xD9};
        buffer = gst_buffer_make_writable(buffer);
        gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY,
                                                                const_cast<uint8_t*>(kEndOfImage),
                                                                2, 0, 2, nullptr, nullptr));
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn TRun::LoopProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    vistrel::TTakeOverScope call(self);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        self->loopSeeking_ = false;
        if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
        const GstClockTime duration =
            GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
        self->passEnd_ = std::max(self->passEnd_, GST_BUFFER_PTS(buffer) + duration);
        if (self->loopOffset_ > 0) {
            buffer = gst_buffer_make_writable(buffer);
            GST_BUFFER_PTS(buffer) += self->loopOffset_;
            if (GST_BUFFER_DTS_IS_VALID(buffer)) GST_BUFFER_DTS(buffer) += self->loopOffset_;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        }
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
        if (self->stopping_) return GST_PAD_PROBE_OK;
        // The end of a pass: the bus handler seeks back to the start (a seek cannot be made
        // from the streaming thread), and the next pass follows on in time.
        self->loopOffset_ += self->passEnd_ > self->segmentStart_
                                 ? self->passEnd_ - self->segmentStart_
                                 : GST_SECOND / kPictureFramesPerSecond;
        self->passEnd_ = 0;
        self->loopSeeking_ = true;
        gst_element_post_message(self->pipeline_, gst_message_new_application(
                                                      GST_OBJECT(self->pipeline_),
                                                      gst_structure_new_empty("mattecast-loop")));
        return GST_PAD_PROBE_DROP;
    case GST_EVENT_SEGMENT: {
        // Downstream sees one open segment: the first, without its end.
        if (self->segmentSeen_) return GST_PAD_PROBE_DROP;
        self->segmentSeen_ = true;
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        if (segment->format != GST_FORMAT_TIME) return GST_PAD_PROBE_OK;
        GstSegment open = *segment;
        open.stop = GST_CLOCK_TIME_NONE;
        open.duration = GST_CLOCK_TIME_NONE;
        self->segmentStart_ = open.start;
        gst_event_unref(event);
        GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_segment(&open);
        return GST_PAD_PROBE_OK;
    }
    case GST_EVENT_FLUSH_START:
    case GST_EVENT_FLUSH_STOP:
        // The seek's own flush stays on the source's side: downstream holds nothing stale.
        return self->loopSeeking_ ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    default: return GST_PAD_PROBE_OK;
    }
}

GstPadProbeReturn TRun::CountProbe(GstPad*, GstPadProbeInfo*, gpointer data) {
    ++static_cast<TRun*>(data)->outputFrames_;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn TRun::ScoreProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    vistrel::TTakeOverScope call(self);
    if (self->failed_) return GST_PAD_PROBE_DROP;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo video;
    const bool known = caps != nullptr && gst_video_info_from_caps(&video, caps);
    if (caps != nullptr) gst_caps_unref(caps);
    GstVideoFrame frame;
    if (!known ||
        !gst_video_frame_map(&frame, &video, GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    // The element's mask, from the buffer pool and back to it.
    vistrel::TTakeOverScope pixels(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    try {
        self->truth_->Score(++self->scoredFrames_,
                            static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                            GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                            GST_VIDEO_FRAME_HEIGHT(&frame), self->counts_);
    } catch (const std::exception& e) {
        self->Fail(e.what());
    }
    gst_video_frame_unmap(&frame);
    return self->failed_ ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// The message of an error with the file it concerns in front: the picture being decoded, the
// output an element of its branch writes, else the input. The element's own messages name
// the picture they read.
std::string TRun::ErrorText(GstMessage* message, GError* error, const char* debug) const {
    GstObject* from = GST_MESSAGE_SRC(message);
    auto within = [from](GstElement* element) {
        return element != nullptr && from != nullptr &&
               (from == GST_OBJECT(element) ||
                gst_object_has_as_ancestor(from, GST_OBJECT(element)));
    };
    std::string text = error->message;
    std::string where = options_.input;
    if (within(pictureSource_) || within(pictureDecoder_)) {
        // Pictures decode one by one ahead of the frame counter: the next is the bad one.
        where = pictures_->Path(pictures_->first + inputFrames_);
        if (error->domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_FAILED)
            text = "not a readable picture";
    }
    for (const auto& [element, destination] : outputElements_)
        if (within(element)) where = destination;
    if (from != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(from, GST_TYPE_OMBRIX_BGSUB)) where.clear();
    if (from == GST_OBJECT(pipeline_)) where.clear(); // our own, complete already
    if (!where.empty() && text.find(where) == std::string::npos) text = where + ": " + text;
    // GStreamer's details start with where the error was raised; a further line says why (a
    // system error, a cause), which the user needs.
    const std::string details = debug != nullptr ? debug : "";
    const size_t line = details.rfind('\n');
    if (line != std::string::npos && line + 1 < details.size())
        text += " (" + details.substr(line + 1) + ")";
    return text;
}

gboolean TRun::OnBus(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        if (self->error_.empty()) self->error_ = self->ErrorText(message, error, debug);
        self->failed_ = true;
        g_error_free(error);
        g_free(debug);
        g_main_loop_quit(self->loop_);
        break;
    }
    case GST_MESSAGE_WARNING: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_warning(message, &error, &debug);
        self->Warn(self->ErrorText(message, error, nullptr));
        g_error_free(error);
        g_free(debug);
        break;
    }
    case GST_MESSAGE_EOS:
        self->LearnTotal();
        g_main_loop_quit(self->loop_);
        break;
    case GST_MESSAGE_APPLICATION:
        if (gst_message_has_name(message, "mattecast-loop")) {
            GstEvent* seek =
                gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                                   GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
            if (!self->stopping_ && !gst_pad_send_event(self->loopPad_, seek))
                self->Fail(self->options_.input + ": the demo file cannot be played again");
        } else {
            self->StopInput();
        }
        break;
    default: break;
    }
    return TRUE;
}

// Ends the input so that every output is finished as at the input's end. A looping file
// never ends by itself: its end is sent where the frames enter.
void TRun::StopInput() {
    if (stopping_.exchange(true)) return;
    if (loops_)
        gst_pad_send_event(stopPad_, gst_event_new_eos());
    else
        gst_element_send_event(pipeline_, gst_event_new_eos());
}

// A camera's first SIGINT ends the recording, as does a virtual camera's; any other signal
// gives the job up.
bool TRun::OnSignal(int signal) {
    const bool endless = kind_ == TInputKind::Camera || options_.virtualCamera;
    if (signal == SIGINT && endless && !interrupted_ && abortSignal_ == 0) {
        interrupted_ = true;
        StopInput();
        return true;
    }
    if (abortSignal_ == 0) abortSignal_ = signal;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    return false;
}

// The frames a video file declares, from its duration and rate.
void TRun::LearnTotal() {
    if (kind_ != TInputKind::File || declared_ > 0) return;
    gint64 duration = 0;
    GstPad* pad = gst_element_get_static_pad(decoded_, "src");
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo video;
    if (caps != nullptr && gst_video_info_from_caps(&video, caps) && video.fps_n > 0 &&
        gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &duration) && duration > 0)
        declared_ = static_cast<int>(gst_util_uint64_scale_round(
            duration, video.fps_n, static_cast<guint64>(video.fps_d) * GST_SECOND));
    if (caps != nullptr) gst_caps_unref(caps);
    gst_object_unref(pad);
    if (total_ == 0) total_ = declared_;
}

void TRun::Report() {
    LearnTotal();
    if (!hooks_.progress) return;
    TBatchProgress p;
    p.frames = outputFrames_;
    p.total = options_.maxFrames > 0 && (total_ == 0 || options_.maxFrames < total_)
                  ? options_.maxFrames
                  : total_;
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    hooks_.progress(p);
}

TBatchResult TRun::Go() {
    std::optional<TSignalWatch> ownWatch;
    TSignalWatch& watch = hooks_.signalWatch != nullptr ? *hooks_.signalWatch : ownWatch.emplace();
    // From here every signal is this job's; once it returns, the handler goes with it.
    watch.SetHandler([this](int signal) { return OnSignal(signal); });
    struct TRelease {
        TSignalWatch& watch;
        ~TRelease() { watch.SetHandler(nullptr); }
    } release{watch};
    auto checkSignals = [&]() {
        watch.Poll();
        const int signal = abortSignal_ != 0 ? abortSignal_ : watch.Stop();
        if (signal != 0)
            throw BatchInterrupted(
                signal, std::string("interrupted by ") + TSignalWatch::Name(signal) + " after " +
                            std::to_string(outputFrames_) + " frames; nothing was written");
    };

    PrepareOutputs();
    Build();
    checkSignals();
    loop_ = g_main_loop_new(nullptr, FALSE);
    GstBus* bus = gst_element_get_bus(pipeline_);
    const guint busWatch = gst_bus_add_watch(bus, OnBus, this);
    gst_object_unref(bus);
    const guint timer = g_timeout_add(
        250,
        +[](gpointer data) -> gboolean {
            static_cast<TRun*>(data)->Report();
            return G_SOURCE_CONTINUE;
        },
        this);
    start_ = std::chrono::steady_clock::now();
    // The probes run on the streaming threads from here until the pipeline is stopped.
    vistrel::HandOver(this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    g_main_loop_run(loop_);
    // Signals from here on give the job up: nothing is in place before the end.
    watch.SetHandler([this](int signal) {
        if (abortSignal_ == 0) abortSignal_ = signal;
        return false;
    });
    g_source_remove(timer);
    g_source_remove(busWatch);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    vistrel::TakeOver(this);
    Report();

    TBatchResult result;
    result.frames = outputFrames_;
    if (truncated_ > 0)
        Warn(firstTruncated_ + ": the JPEG data ends early, decoded as far as it goes" +
             (truncated_ > 1 ? " (" + std::to_string(truncated_) + " pictures cut short)" : ""));
    if (truth_ && truth_->OddPictures() > 0)
        Warn(truth_->FirstOdd() +
             ": truth labels other than 0, 50, 85, 170 and 255, counted as "
             "background (" +
             std::to_string(counts_.oddLabels) + " pixels in " +
             std::to_string(truth_->OddPictures()) + " truth pictures)");
    checkSignals();
    if (!error_.empty()) throw BatchError(error_);
    if (result.frames == 0) throw BatchError(options_.input + ": no video frames in it");
    if (pictures_ && options_.maxFrames < 0 && result.frames != pictures_->Count()) {
        const int bad = firstUndecoded_ != 0 ? firstUndecoded_ : pictures_->first + result.frames;
        throw BatchError(pictures_->Path(bad) + ": not a readable picture (" +
                         std::to_string(result.frames) + " of " +
                         std::to_string(pictures_->Count()) + " pictures were read)");
    }
    if (kind_ == TInputKind::File)
        declared_ = std::max(declared_, AviDeclaredFrames(options_.input));
    if (kind_ == TInputKind::File && options_.maxFrames < 0 && result.frames + 1 < declared_)
        Warn(options_.input + ": " + std::to_string(result.frames) + " of the " +
             std::to_string(declared_) +
             " frames its container declares were read; the file ends early");
    if (truth_) {
        if (options_.maxFrames < 0 && scoredFrames_ < truth_->Frames())
            throw BatchError("the input ended after " + std::to_string(scoredFrames_) +
                             " frames, the truth has " + std::to_string(truth_->Frames()));
        result.scored = true;
        result.counts = counts_;
    }
    if (!jsonTemporary_.empty()) {
        try {
            WriteTextFile(jsonTemporary_,
                          truth_ ? ScoreJson(counts_, FiguresOf(counts_))
                                 : "{\n  \"frames\": " + std::to_string(result.frames) + "\n}\n");
        } catch (const BatchError& e) {
            // The temporary's name means nothing to the user.
            std::string why = e.what();
            why = why.substr(std::min(why.size(), jsonTemporary_.size()));
            throw BatchError(options_.json + why);
        }
    }
    checkSignals();
    outputs_.Commit();
    return result;
}

} // namespace

bool IsVideoFileName(const std::string& path) {
    return VideoWriterFor(path) != nullptr;
}

std::vector<std::string> MethodList() {
    auto* element = static_cast<GObjectClass*>(g_type_class_ref(GST_TYPE_OMBRIX_BGSUB));
    const GEnumClass* values =
        G_PARAM_SPEC_ENUM(g_object_class_find_property(element, "method"))->enum_class;
    std::vector<std::string> names;
    for (guint i = 0; i < values->n_values; ++i) names.push_back(values->values[i].value_nick);
    g_type_class_unref(element);
    return names;
}

std::string MethodNames() {
    std::string known;
    for (const std::string& name : MethodList()) known += (known.empty() ? "" : ", ") + name;
    return known;
}

bool IsMethodName(const std::string& name) {
    const std::vector<std::string> known = MethodList();
    return std::find(known.begin(), known.end(), name) != known.end();
}

TBatchResult RunBatch(const TBatchOptions& options, const TBatchHooks& hooks) {
    if (options.threads > 0) {
        vistrel::VXGlobalSettings().MaxWorkerThreads = options.threads;
        if (options.keepToProcessors) KeepToProcessors(options.threads);
    }
    if (!gst_ombrix_register_static()) throw BatchError("cannot register the element ombrixbgsub");
    TRun run(options, hooks);
    return run.Go();
}

} // namespace mattecast
