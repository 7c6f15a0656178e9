#include "tools/batch_run.h"

#include "capture/graph.h"
#include "gst/ombrix_bgsub.h"
#include "settings/global_settings.h"

#include <glib-unix.h>
#include <gst/video/video.h>

#include <sched.h>
#include <signal.h>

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

// Video files by extension: encoder and container from Debian's GStreamer plug-ins.
struct TVideoWriter {
    const char* extension;
    const char* encoder;
    const char* muxer;
};
constexpr TVideoWriter kVideoWriters[] = {{".webm", "vp8enc", "webmmux"},
                                          {".mkv", "vp8enc", "matroskamux"},
                                          {".avi", "jpegenc", "avimux"},
                                          {".mp4", "avenc_mpeg4", "mp4mux"}};

// Frame rate given to a folder of pictures, which has none of its own.
constexpr int kPictureFramesPerSecond = 25;

const TVideoWriter* VideoWriterFor(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const TVideoWriter& w : kVideoWriters)
        if (extension == w.extension) return &w;
    return nullptr;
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
// included), or a V4L2 device file.
GstElement* CameraSource(const std::string& name) {
    if (name.rfind("/dev/video", 0) == 0) {
        GstElement* source = Make("v4l2src");
        g_object_set(source, "device", name.c_str(), nullptr);
        return source;
    }
    std::string known;
    for (const vistrel::TGstPtr<GstDevice>& device : vistrel::EnumerateVideoDevices()) {
        const std::string display = vistrel::DeviceName(device.get());
        if (display == name) {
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

class TRun {
public:
    explicit TRun(const TBatchOptions& options)
        : options_(options) {}
    ~TRun() {
        if (pipeline_ != nullptr) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
        for (const std::string& part : partFiles_) {
            std::error_code ignored;
            fs::remove(part, ignored);
        }
    }
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

    TBatchResult Go(const std::function<void(const TBatchProgress&)>& progress);

private:
    enum class TInputKind { Pictures, File, Camera };

    void Build();
    GstElement* BuildSource();
    GstElement* AddBranch(GstElement* from, const char* output, const std::string& out);
    void AddWriter(GstElement* from, const std::string& out);
    void Add(GstElement* e) { gst_bin_add(GST_BIN(pipeline_), e); }
    void Link(GstElement* a, GstElement* b);
    void Fail(const std::string& message);
    void Report(const std::function<void(const TBatchProgress&)>& progress);

    static GstPadProbeReturn InputProbe(GstPad*, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn FileProbe(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn CountProbe(GstPad*, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn ScoreProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static gboolean OnBus(GstBus*, GstMessage* message, gpointer self);
    static gboolean OnInterrupt(gpointer self);

    const TBatchOptions& options_;
    TInputKind kind_ = TInputKind::File;
    std::optional<TNumberedFiles> pictures_;
    std::optional<TTruthFolder> truth_;
    GstElement* pipeline_ = nullptr;
    GstElement* decoded_ = nullptr; // the converted frames, before the element
    GstElement* pictureDecoder_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<std::pair<std::string, std::string>> finalNames_; // (part file, final name)
    std::vector<std::string> partFiles_;

    std::atomic<int> inputFrames_{0}, outputFrames_{0};
    int filesRead_ = 0, firstUndecoded_ = 0; // pictures: files read, the first giving no frame
    std::atomic<bool> failed_{false};
    std::string error_; // first error, set on the main thread
    bool interrupted_ = false, abandoned_ = false, stopping_ = false;
    int firstWidth_ = 0, firstHeight_ = 0;
    TScoreCounts counts_; // written by the scoring probe only
    int scoredFrames_ = 0;
    int total_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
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
        GstElement* decoder = Make(png ? "pngdec" : "jpegdec");
        // A picture that does not decode ends the job rather than vanishing from the count
        // (jpegdec keeps its own count: 1 is its first error).
        g_object_set(decoder, "max-errors", png ? 0 : 1, nullptr);
        pictureDecoder_ = decoder;
        GstPad* read = gst_element_get_static_pad(source, "src");
        gst_pad_add_probe(read, GST_PAD_PROBE_TYPE_BUFFER, FileProbe, this, nullptr);
        gst_object_unref(read);
        Add(source);
        Add(decoder);
        Link(source, decoder);
        return decoder;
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
    GstElement* source = CameraSource(options_.input);
    Add(source);
    return source;
}

void TRun::AddWriter(GstElement* from, const std::string& out) {
    GstElement* convert = Make("videoconvert");
    Add(convert);
    Link(from, convert);
    if (const TVideoWriter* writer = VideoWriterFor(out)) {
        // Written under a temporary name, renamed when the whole job has succeeded.
        const std::string part = out + ".part";
        if (std::ofstream probe(part); !probe)
            throw BatchError(out + ": cannot write: " + std::strerror(errno));
        partFiles_.push_back(part);
        finalNames_.emplace_back(part, out);
        GstElement* encoder = Make(writer->encoder);
        GstElement* muxer = Make(writer->muxer);
        GstElement* sink = Make("filesink");
        g_object_set(sink, "location", part.c_str(), nullptr);
        for (GstElement* e : {encoder, muxer, sink}) Add(e);
        Link(convert, encoder);
        Link(encoder, muxer);
        Link(muxer, sink);
        return;
    }
    PrepareOutputFolder(out);
    TNumberedFiles names;
    names.folder = out.back() == '/' ? out : out + "/";
    names.digits = 6;
    names.extension = ".png";
    GstElement* encoder = Make("pngenc");
    GstElement* sink = Make("multifilesink");
    g_object_set(sink, "location", names.Pattern().c_str(), "index", 1, nullptr);
    Add(encoder);
    Add(sink);
    Link(convert, encoder);
    Link(encoder, sink);
}

GstElement* TRun::AddBranch(GstElement* from, const char* output, const std::string& out) {
    GstElement* queue = Make("queue");
    GstElement* element = Make("ombrixbgsub");
    SetEnumByNick(element, "method", options_.method);
    SetEnumByNick(element, "output", output);
    g_object_set(element, "learning-frames", options_.learningFrames, nullptr);
    if (!options_.background.empty())
        g_object_set(element, "background", options_.background.c_str(), nullptr);
    g_object_set(element, "refine", options_.refine ? TRUE : FALSE, nullptr);
    if (options_.minArea >= 0) g_object_set(element, "min-area", options_.minArea, nullptr);
    if (options_.fillHoles >= 0) g_object_set(element, "fill-holes", options_.fillHoles, nullptr);
    if (!options_.shadows.empty()) SetEnumByNick(element, "shadows", options_.shadows);
    if (options_.feather >= 0) g_object_set(element, "feather", options_.feather, nullptr);
    Add(queue);
    Add(element);
    Link(from, queue);
    Link(queue, element);
    if (out.empty()) {
        GstElement* sink = Make("fakesink");
        g_object_set(sink, "sync", FALSE, nullptr);
        Add(sink);
        Link(element, sink);
    } else {
        AddWriter(element, out);
    }
    return element;
}

void TRun::Build() {
    if (!options_.truth.empty()) truth_.emplace(options_.truth);
    pipeline_ = gst_pipeline_new("mattecast-batch");
    GstElement* source = BuildSource();
    GstElement* convert = Make("videoconvert");
    GstElement* filter = Make("capsfilter");
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* tee = Make("tee");
    for (GstElement* e : {convert, filter, tee}) Add(e);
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

    // One element for the masks (also when only scored), one for the composite.
    GstElement* counted = nullptr;
    if (!options_.maskOut.empty() || truth_) {
        GstElement* masks = AddBranch(tee, "mask", options_.maskOut);
        counted = masks;
        if (truth_) {
            GstPad* pad = gst_element_get_static_pad(masks, "src");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, ScoreProbe, this, nullptr);
            gst_object_unref(pad);
        }
    }
    if (!options_.compositeOut.empty()) {
        GstElement* composites = AddBranch(tee, "composite", options_.compositeOut);
        if (counted == nullptr) counted = composites;
    }
    GstPad* countedPad = gst_element_get_static_pad(counted, "src");
    gst_pad_add_probe(countedPad, GST_PAD_PROBE_TYPE_BUFFER, CountProbe, this, nullptr);
    gst_object_unref(countedPad);
}

// Counts the frames going in, stops after --frames, and refuses pictures of another size.
GstPadProbeReturn TRun::InputProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        if (self->options_.maxFrames >= 0 && self->inputFrames_ >= self->options_.maxFrames)
            return GST_PAD_PROBE_DROP;
        if (++self->inputFrames_ == self->options_.maxFrames)
            gst_element_post_message(
                self->pipeline_,
                gst_message_new_application(GST_OBJECT(self->pipeline_),
                                            gst_structure_new_empty("mattecast-enough")));
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS || self->kind_ != TInputKind::Pictures)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstVideoInfo video;
    if (!gst_video_info_from_caps(&video, caps)) return GST_PAD_PROBE_OK;
    if (self->firstWidth_ == 0) {
        self->firstWidth_ = GST_VIDEO_INFO_WIDTH(&video);
        self->firstHeight_ = GST_VIDEO_INFO_HEIGHT(&video);
    } else if (GST_VIDEO_INFO_WIDTH(&video) != self->firstWidth_ ||
               GST_VIDEO_INFO_HEIGHT(&video) != self->firstHeight_) {
        self->Fail(self->pictures_->Path(self->pictures_->first + self->inputFrames_) + " is " +
                   SizeText(GST_VIDEO_INFO_WIDTH(&video), GST_VIDEO_INFO_HEIGHT(&video)) +
                   ", the pictures before it " + SizeText(self->firstWidth_, self->firstHeight_) +
                   ": one folder must hold pictures of one size");
        return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

// Pictures decode one at a time as they are read: a file read while the frames lag behind
// gave none.
GstPadProbeReturn TRun::FileProbe(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    if (self->firstUndecoded_ == 0 && self->inputFrames_ < self->filesRead_)
        self->firstUndecoded_ = self->pictures_->first + self->inputFrames_;
    ++self->filesRead_;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn TRun::CountProbe(GstPad*, GstPadProbeInfo*, gpointer data) {
    ++static_cast<TRun*>(data)->outputFrames_;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn TRun::ScoreProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    if (self->failed_) return GST_PAD_PROBE_DROP;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo video;
    const bool known = caps != nullptr && gst_video_info_from_caps(&video, caps);
    if (caps != nullptr) gst_caps_unref(caps);
    GstVideoFrame frame;
    if (!known ||
        !gst_video_frame_map(&frame, &video, GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ))
        return GST_PAD_PROBE_OK;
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

gboolean TRun::OnBus(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<TRun*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        if (self->error_.empty()) {
            self->error_ = error->message;
            // Pictures decode one by one ahead of the frame counter: the next is the bad one.
            if (self->pictureDecoder_ != nullptr &&
                message->src == GST_OBJECT(self->pictureDecoder_))
                self->error_ = self->pictures_->Path(self->pictures_->first + self->inputFrames_) +
                               ": " + self->error_;
            // GStreamer's details start with where the error was raised; a further line says
            // why (a system error, a cause), which the user needs.
            const std::string details = debug != nullptr ? debug : "";
            const size_t line = details.rfind('\n');
            if (line != std::string::npos && line + 1 < details.size())
                self->error_ += " (" + details.substr(line + 1) + ")";
        }
        self->failed_ = true;
        g_error_free(error);
        g_free(debug);
        g_main_loop_quit(self->loop_);
        break;
    }
    case GST_MESSAGE_EOS: g_main_loop_quit(self->loop_); break;
    case GST_MESSAGE_APPLICATION:
        if (!self->stopping_) {
            self->stopping_ = true;
            gst_element_send_event(self->pipeline_, gst_event_new_eos());
        }
        break;
    default: break;
    }
    return TRUE;
}

// The first interrupt ends the input so the outputs are finished; a second one gives up.
gboolean TRun::OnInterrupt(gpointer data) {
    auto* self = static_cast<TRun*>(data);
    if (self->interrupted_) {
        self->abandoned_ = true;
        g_main_loop_quit(self->loop_);
        return G_SOURCE_CONTINUE;
    }
    self->interrupted_ = true;
    self->stopping_ = true;
    gst_element_send_event(self->pipeline_, gst_event_new_eos());
    return G_SOURCE_CONTINUE;
}

void TRun::Report(const std::function<void(const TBatchProgress&)>& progress) {
    if (total_ == 0 && kind_ == TInputKind::File) {
        gint64 duration = 0;
        GstPad* pad = gst_element_get_static_pad(decoded_, "src");
        GstCaps* caps = gst_pad_get_current_caps(pad);
        GstVideoInfo video;
        if (caps != nullptr && gst_video_info_from_caps(&video, caps) && video.fps_n > 0 &&
            gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &duration) && duration > 0)
            total_ = static_cast<int>(gst_util_uint64_scale(
                duration, video.fps_n, static_cast<guint64>(video.fps_d) * GST_SECOND));
        if (caps != nullptr) gst_caps_unref(caps);
        gst_object_unref(pad);
    }
    if (!progress) return;
    TBatchProgress p;
    p.frames = outputFrames_;
    p.total = options_.maxFrames > 0 && (total_ == 0 || options_.maxFrames < total_)
                  ? options_.maxFrames
                  : total_;
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    progress(p);
}

TBatchResult TRun::Go(const std::function<void(const TBatchProgress&)>& progress) {
    Build();
    loop_ = g_main_loop_new(nullptr, FALSE);
    GstBus* bus = gst_element_get_bus(pipeline_);
    const guint busWatch = gst_bus_add_watch(bus, OnBus, this);
    gst_object_unref(bus);
    const guint interrupt = g_unix_signal_add(SIGINT, OnInterrupt, this);
    struct TTick {
        TRun* run;
        const std::function<void(const TBatchProgress&)>* progress;
    } tick{this, &progress};
    const guint timer = g_timeout_add(
        250,
        +[](gpointer data) -> gboolean {
            auto* t = static_cast<TTick*>(data);
            t->run->Report(*t->progress);
            return G_SOURCE_CONTINUE;
        },
        &tick);
    start_ = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    g_main_loop_run(loop_);
    g_source_remove(timer);
    g_source_remove(interrupt);
    g_source_remove(busWatch);
    g_main_loop_unref(loop_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    Report(progress);

    TBatchResult result;
    result.frames = outputFrames_;
    if (!error_.empty()) throw BatchError(error_);
    if (abandoned_ || (interrupted_ && kind_ != TInputKind::Camera))
        throw BatchError("interrupted after " + std::to_string(result.frames) + " frames");
    if (result.frames == 0) throw BatchError(options_.input + ": no video frames in it");
    if (pictures_ && options_.maxFrames < 0 && result.frames != pictures_->Count()) {
        const int bad = firstUndecoded_ != 0 ? firstUndecoded_ : pictures_->first + result.frames;
        throw BatchError(pictures_->Path(bad) + ": not a readable picture (" +
                         std::to_string(result.frames) + " of " +
                         std::to_string(pictures_->Count()) + " pictures were read)");
    }
    if (truth_) {
        if (options_.maxFrames < 0 && scoredFrames_ < truth_->Frames())
            throw BatchError("the input ended after " + std::to_string(scoredFrames_) +
                             " frames, the truth has " + std::to_string(truth_->Frames()));
        result.scored = true;
        result.counts = counts_;
    }
    for (const auto& [part, name] : finalNames_) {
        std::error_code error;
        fs::rename(part, name, error);
        if (error) throw BatchError(name + ": cannot write: " + error.message());
    }
    partFiles_.clear();
    return result;
}

} // namespace

bool IsVideoFileName(const std::string& path) {
    return VideoWriterFor(path) != nullptr;
}

TBatchResult RunBatch(const TBatchOptions& options,
                      const std::function<void(const TBatchProgress&)>& progress) {
    if (options.threads > 0) {
        vistrel::VXGlobalSettings().MaxWorkerThreads = options.threads;
        KeepToProcessors(options.threads);
    }
    if (!gst_ombrix_register_static()) throw BatchError("cannot register the element ombrixbgsub");
    TRun run(options);
    return run.Go(progress);
}

} // namespace mattecast
