// Building and releasing the graph: the pipeline from the bound device (or the input file)
// through the colour converter to the grabber (appsink, the raw formats the frame copy
// converts itself, newest sample only) or the null renderer, and the bus thread that turns
// end of stream and errors into graph events.
#include "capture/graph.h"

#include "capture/capture_events.h"
#include "settings/errors.h"
#include "settings/thread_handover.h"

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <unistd.h>

namespace vistrel {

namespace {

constexpr size_t kMaxQueuedEvents = 64;
constexpr const char* kConnectMessage =
    "Unable to connect video capture stream (check the video codec supports the input format)";

GstFlowReturn OnNewSample(GstAppSink* sink, gpointer data) {
    auto* graph = static_cast<TVXGraph*>(data);
    TTakeOverScope call(graph);
    TGstSamplePtr pulled(gst_app_sink_pull_sample(sink));
    if (!pulled) return GST_FLOW_OK;
    // The appsink reuses its sample object and must find it unshared at the next caps
    // change, so the engine keeps a sample of its own over the same buffer (no pixel copy).
    TGstSamplePtr sample(gst_sample_new(gst_sample_get_buffer(pulled.get()),
                                        gst_sample_get_caps(pulled.get()), nullptr, nullptr));
    pulled.reset();
    if (graph->Measuring.load(std::memory_order_acquire)) {
        const int index = graph->MeasureCount.fetch_add(1);
        const GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        if (index < 8)
            graph->MeasureTimes[index] =
                buffer && GST_BUFFER_PTS_IS_VALID(buffer)
                    ? static_cast<double>(GST_BUFFER_PTS(buffer)) / GST_SECOND
                    : kNoSampleTime;
    }
    {
        std::lock_guard lock(graph->SampleMutex);
        std::swap(graph->Latest, sample);
        graph->LatestArrival.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                   std::memory_order_release);
    }
    sample.reset(); // the older sample is released outside the lock
    if (graph->Owner.FrameNotifyArmed.load(std::memory_order_relaxed))
        graph->Owner.PostToReceiver(VM_CAPTURE_FRAME);
    return GST_FLOW_OK;
}

GstElement* AddElement(GstElement* pipeline, const char* factory, const char* name) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (element) gst_bin_add(GST_BIN(pipeline), element);
    return element;
}

GstElement* AddRequired(GstElement* pipeline, const char* factory, const char* name,
                        const std::string& message) {
    GstElement* element = AddElement(pipeline, factory, name);
    if (!element) RaiseConnectionFailed(message, kREGDB_E_CLASSNOTREG);
    return element;
}

struct TDecodedLink {
    TVXGraph* Graph;
    GstElement* Next;
};

// A decoder's new pad: the first raw video stream goes on to `Next`.
void OnDecoderPad(GstElement*, GstPad* pad, gpointer data) {
    auto* link = static_cast<TDecodedLink*>(data);
    TTakeOverScope call(link->Graph);
    if (!IsRawVideoPad(pad)) return;
    TGstPtr<GstPad> sink(gst_element_get_static_pad(link->Next, "sink"));
    if (sink && !gst_pad_is_linked(sink.get()) && gst_pad_link(pad, sink.get()) == GST_PAD_LINK_OK)
        link->Graph->VideoLinked = true;
}

void OnNoMorePads(GstElement*, gpointer data) {
    TVXGraph* graph = static_cast<TDecodedLink*>(data)->Graph;
    TTakeOverScope call(graph);
    graph->NoMorePads = true;
}

// A decodebin from `from` to `next`, linked when the video pad appears.
void AddDecodeBin(TVXGraph& graph, GstElement* from, GstElement* next, const std::string& message) {
    GstElement* decoder = AddRequired(graph.Pipeline, "decodebin", "Decoder", message);
    if (!gst_element_link(from, decoder)) RaiseConnectionFailed(message, kVFW_E_CANNOT_CONNECT);
    auto* link = new TDecodedLink{&graph, next};
    g_signal_connect_data(
        decoder, "pad-added", G_CALLBACK(OnDecoderPad), link,
        [](gpointer data, GClosure*) { delete static_cast<TDecodedLink*>(data); },
        GConnectFlags(0));
    g_signal_connect(decoder, "no-more-pads", G_CALLBACK(OnNoMorePads), link);
}

// Runs on the thread that posts: notes a busy device before the state change returns.
GstBusSyncReply NoteBusyDevice(GstBus*, GstMessage* message, gpointer data) {
    TTakeOverScope call(static_cast<TVXGraph*>(data));
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        if (error && g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY))
            static_cast<TVXGraph*>(data)->Busy = true;
        if (error) g_error_free(error);
    }
    return GST_BUS_PASS;
}

std::string LowerExtension(const std::string& fileName) {
    std::string ext = std::filesystem::path(fileName).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// The file must be a readable regular file; the codes are the platform's file errors.
void CheckInputFile(const std::string& fileName) {
    const std::string message = "Unable to open the input file \"" + fileName + "\"";
    std::error_code ec;
    if (!std::filesystem::exists(fileName, ec)) RaiseConnectionFailed(message, kWin32FileNotFound);
    if (!std::filesystem::is_regular_file(fileName, ec)) RaiseConnectionFailed(message, kE_FAIL);
    if (access(fileName.c_str(), R_OK) != 0) RaiseConnectionFailed(message, kWin32AccessDenied);
}

// Caps a device's stream is linked with, and whether they need a decoder (and which).
enum class TDecode { None, Jpeg, Any };
TDecode DecoderFor(const GstCaps* caps) {
    if (!caps || gst_caps_is_any(caps) || gst_caps_is_empty(caps)) return TDecode::None;
    bool raw = false, jpeg = false;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const char* name = gst_structure_get_name(gst_caps_get_structure(caps, i));
        raw |= g_str_equal(name, "video/x-raw");
        jpeg |= g_str_equal(name, "image/jpeg");
    }
    return raw ? TDecode::None : jpeg ? TDecode::Jpeg : TDecode::Any;
}

// Waits for the file pipeline to preroll; false on an error, when it holds no video, or when
// it does not settle within 10 s.
bool Preroll(TVXGraph& graph) {
    if (graph.SetState(GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) return false;
    TGstPtr<GstBus> bus(gst_element_get_bus(graph.Pipeline));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Every stream was found and none of them is video: nothing will reach the sink.
        if (graph.NoMorePads && !graph.VideoLinked) return false;
        GstMessage* message =
            gst_bus_timed_pop_filtered(bus.get(), 100 * GST_MSECOND,
                                       GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE));
        if (!message) continue;
        const bool done = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE;
        gst_message_unref(message);
        return done;
    }
    return false;
}

} // namespace

// --- the graph ---

TVXGraph::TVXGraph(TVXDirectShow& owner)
    : Owner(owner) {}

TVXGraph::~TVXGraph() {
    StopBusThread();
    if (Pipeline) {
        SetState(GST_STATE_NULL);
        gst_object_unref(Pipeline);
    }
}

GstStateChangeReturn TVXGraph::SetState(GstState state) {
    HandOver(this);
    const GstStateChangeReturn result = gst_element_set_state(Pipeline, state);
    TakeOver(this);
    return result;
}

void TVXGraph::QueueEvent(int code) {
    {
        std::lock_guard lock(EventMutex);
        if (Events.size() >= kMaxQueuedEvents) Events.pop_front();
        Events.push_back(code);
    }
    Owner.PostToReceiver(VM_CAPTURE_EVENT);
}

void TVXGraph::StartBusThread() {
    BusThread = std::thread([this] { RunBus(); });
}

void TVXGraph::StopBusThread() {
    if (!BusThread.joinable()) return;
    TGstPtr<GstBus> bus(gst_element_get_bus(Pipeline));
    gst_bus_post(bus.get(),
                 gst_message_new_application(nullptr, gst_structure_new_empty("vistrel-stop-bus")));
    BusThread.join();
}

void TVXGraph::RunBus() {
    TGstPtr<GstBus> bus(gst_element_get_bus(Pipeline));
    for (;;) {
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus.get(), GST_CLOCK_TIME_NONE,
            GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION));
        if (!message) continue;
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_APPLICATION) {
            const bool stop = gst_message_has_name(message, "vistrel-stop-bus");
            gst_message_unref(message);
            if (stop) return;
            continue;
        }
        if (type == GST_MESSAGE_EOS) {
            gst_message_unref(message);
            // A demo device plays its file again from the start.
            if (Loops && gst_element_seek_simple(Pipeline, GST_FORMAT_TIME,
                                                 GstSeekFlags(GST_SEEK_FLAG_FLUSH), 0))
                continue;
            QueueEvent(vxdsEventComplete);
            continue;
        }
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        // A resource error of the device's own element: the camera is gone or unusable.
        const bool lost =
            error && error->domain == GST_RESOURCE_ERROR && Source && GST_MESSAGE_SRC(message) &&
            (GST_MESSAGE_SRC(message) == GST_OBJECT(Source) ||
             gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(Source)));
        if (error) g_error_free(error);
        gst_message_unref(message);
        QueueEvent(lost ? vxdsEventDeviceLost : vxdsEventErrorAbort);
    }
}

// --- building ---

// The capability a device runs with: the chosen one, else its first capability made fixed
// (first list entries, lowest range values), so the format is known as soon as the graph is
// open rather than only once a live source has negotiated. A device that declares no caps
// gives null and negotiates freely.
TGstCapsPtr StreamCapsFor(GstDevice* device, const GstStructure* chosen) {
    if (chosen) return TGstCapsPtr(gst_caps_new_full(gst_structure_copy(chosen), nullptr));
    TGstCapsPtr all(gst_device_get_caps(device));
    if (!all || gst_caps_is_any(all.get()) || gst_caps_is_empty(all.get())) return nullptr;
    return TGstCapsPtr(gst_caps_fixate(gst_caps_copy_nth(all.get(), 0)));
}

namespace {

// The device's capability as a caps filter, then a decoder when the stream is compressed,
// then the converter. The graph stops in READY.
void LinkDevice(TVXGraph& g, GstDevice* device, const GstStructure* chosen) {
    if (!g.Converter) RaiseConnectionFailed(kConnectMessage, kREGDB_E_CLASSNOTREG);
    g.StreamCaps = StreamCapsFor(device, chosen);
    GstElement* filter = AddRequired(g.Pipeline, "capsfilter", "StreamFormat", kConnectMessage);
    if (g.StreamCaps) g_object_set(filter, "caps", g.StreamCaps.get(), nullptr);
    if (!gst_element_link(g.Source, filter))
        RaiseConnectionFailed(kConnectMessage, kVFW_E_CANNOT_CONNECT);
    switch (DecoderFor(g.StreamCaps.get())) {
    case TDecode::None:
        if (!gst_element_link(filter, g.Converter))
            RaiseConnectionFailed(kConnectMessage, kVFW_E_CANNOT_CONNECT);
        break;
    case TDecode::Jpeg: {
        GstElement* jpeg = AddRequired(g.Pipeline, "jpegdec", "Decoder", kConnectMessage);
        if (!gst_element_link_many(filter, jpeg, g.Converter, nullptr))
            RaiseConnectionFailed(kConnectMessage, kVFW_E_CANNOT_CONNECT);
        break;
    }
    case TDecode::Any: AddDecodeBin(g, filter, g.Converter, kConnectMessage); break;
    }
    g.StreamConfig = true;
    if (g.SetState(GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
        RaiseConnectionFailed(kConnectMessage, kE_FAIL);
}

// The file through a decoder to the converter. The file must preroll with a video stream
// to count as rendered; what it declared is kept and the graph stops in READY.
void LinkFile(TVXGraph& g, const std::string& extension, GstElement* end) {
    const char* renderMessage = "Unable to render video from input file";
    if (extension == ".mov" || extension == ".mp4")
        renderMessage = "Unable to render input file";
    else if (extension == ".mpeg" || extension == ".mpg")
        renderMessage = "Unable to render MPEG input file";
    if (!g.Converter) RaiseConnectionFailed(renderMessage, kE_FAIL);
    AddDecodeBin(g, g.FileSource, g.Converter, renderMessage);
    const bool prerolled = Preroll(g);
    if (!g.VideoLinked) {
        if (g.NoMorePads)
            RaiseConnectionFailed("No video stream could be rendered from the input file", kE_FAIL);
        RaiseConnectionFailed(renderMessage, kE_FAIL);
    }
    if (!prerolled) RaiseConnectionFailed(renderMessage, kE_FAIL);
    TGstPtr<GstPad> pad(gst_element_get_static_pad(end, "sink"));
    g.PrerolledCaps.reset(gst_pad_get_current_caps(pad.get()));
    gint64 duration = 0;
    if (gst_element_query_duration(g.Pipeline, GST_FORMAT_TIME, &duration))
        g.PrerolledDuration = duration;
    g.SetState(GST_STATE_READY);
    gst_element_get_state(g.Pipeline, nullptr, nullptr, GST_SECOND);
    g.VideoLinked = false; // the decoder exposes its pads again on the next start
    std::lock_guard lock(g.SampleMutex);
    g.Latest.reset();
}

// The raw formats the grabber takes: those the frame copy converts itself (over both cores,
// straight into the bitmap), so the colour converter before it passes a camera's own format
// through and converts only formats outside this list.
constexpr const char* kGrabberFormats = "{ YUY2, UYVY, NV12, I420, YV12, BGRx, BGR, GRAY8 }";

TGstCapsPtr GrabberCaps(int width = 0, int height = 0) {
    std::string text = std::string("video/x-raw,format=") + kGrabberFormats;
    if (width > 0 && height > 0)
        text += ",width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                ",pixel-aspect-ratio=1/1";
    return TGstCapsPtr(gst_caps_from_string(text.c_str()));
}

// The grabber: an appsink taking the formats above that keeps only the newest sample; or,
// stepping, one that keeps every frame (a few ahead) for StepFrameTo, behind a scaler when a
// size is set. Returns the element the converter feeds.
GstElement* AddGrabber(TVXGraph& g, const TVXDirectShow& engine) {
    g.Grabber = AddElement(g.Pipeline, "appsink", "SampleGrabber");
    if (!g.Grabber) RaiseConnectionFailed("Unable to create Sample Grabber", kE_NOINTERFACE);
    GstAppSink* sink = GST_APP_SINK(g.Grabber);
    if (engine.StepFrames) {
        const bool scaled = engine.StepWidth > 0 && engine.StepHeight > 0;
        TGstCapsPtr caps =
            scaled ? GrabberCaps(engine.StepWidth, engine.StepHeight) : GrabberCaps();
        gst_app_sink_set_caps(sink, caps.get());
        gst_app_sink_set_max_buffers(sink, 3);
        gst_app_sink_set_drop(sink, FALSE);
        g_object_set(g.Grabber, "sync", FALSE, nullptr);
        g.Loops = true;
        if (!scaled) return g.Grabber;
        GstElement* scaler = AddElement(g.Pipeline, "videoscale", "Scaler");
        if (!scaler || !gst_element_link(scaler, g.Grabber))
            RaiseConnectionFailed(kConnectMessage, kVFW_E_CANNOT_CONNECT);
        return scaler;
    }
    gst_app_sink_set_caps(sink, GrabberCaps().get());
    // Older samples are dropped on purpose.
    gst_app_sink_set_max_buffers(sink, 1);
    gst_app_sink_set_drop(sink, TRUE);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = OnNewSample;
    gst_app_sink_set_callbacks(sink, &callbacks, &g, nullptr);
    return g.Grabber;
}

} // namespace

void TVXDirectShow::OpenGraph() {
    TVXFPExceptionsDisabler guard;
    FrameNotifyArmed = true;
    if (graph_) CloseGraph();
    try {
        graph_ = std::make_unique<TVXGraph>(*this);
        TVXGraph& g = *graph_;
        g.Pipeline = gst_pipeline_new("FilterGraph");
        if (!g.Pipeline) RaiseConnectionFailed("Unable to create the filter graph", kE_FAIL);
        gst_object_ref_sink(g.Pipeline);
        {
            TGstPtr<GstBus> bus(gst_element_get_bus(g.Pipeline));
            gst_bus_set_sync_handler(bus.get(), NoteBusyDevice, &g, nullptr);
        }
        if (binding_) {
            g.Source = gst_device_create_element(binding_->Device.get(), "VideoCapture");
            if (!g.Source) RaiseConnectionFailed(kConnectMessage, kREGDB_E_CLASSNOTREG);
            gst_bin_add(GST_BIN(g.Pipeline), g.Source);
            g.Loops = DeviceLoops(binding_->Device.get());
        } else if (!InputFileName.empty()) {
            // A file plays only when no device is bound: one graph has one source.
            CheckInputFile(InputFileName);
            g.FileSource = AddRequired(g.Pipeline, "filesrc", "FileFilter",
                                       "Unable to open the input file \"" + InputFileName + "\"");
            g_object_set(g.FileSource, "location", InputFileName.c_str(), nullptr);
        }
        g.Converter = AddElement(g.Pipeline, "videoconvert", "ColorConverter");
        GstElement* end = nullptr;
        if (GrabFrames) {
            end = AddGrabber(g, *this);
        } else {
            g.Renderer = AddElement(g.Pipeline, "fakesink", "NullRenderer");
            if (g.Renderer) g_object_set(g.Renderer, "sync", TRUE, nullptr); // at the clock's pace
            end = g.Renderer;
        }
        if (g.Converter && end && !gst_element_link(g.Converter, end))
            RaiseConnectionFailed(kConnectMessage, kVFW_E_CANNOT_CONNECT);
        if (g.Source)
            LinkDevice(g, binding_->Device.get(), binding_->Chosen.get());
        else if (g.FileSource)
            LinkFile(g, LowerExtension(InputFileName), end);
        RefillFormats();
        RefillCrossbarInputs();
        // Messages of the build are done with; the bus thread takes what follows.
        TGstPtr<GstBus> bus(gst_element_get_bus(g.Pipeline));
        gst_bus_set_flushing(bus.get(), TRUE);
        gst_bus_set_flushing(bus.get(), FALSE);
        g.StartBusThread();
    } catch (...) {
        CloseGraph();
        throw;
    }
}

void TVXDirectShow::CloseGraph() {
    if (!graph_) return;
    TVXFPExceptionsDisabler guard;
    graph_.reset();
}

bool TVXDirectShow::IsConnected() const {
    return graph_ != nullptr;
}

} // namespace vistrel
