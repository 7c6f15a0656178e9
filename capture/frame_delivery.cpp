// Frame delivery: posting frame and graph events to the notify receiver, copying the newest
// sample into a bitmap, taking graph events, and measuring the frame duration.
#include "capture/graph.h"

#include "bitmaps/bitmap.h"
#include "bitmaps/camera_rows.h"
#include "capture/capture_events.h"
#include "settings/errors.h"
#include "settings/thread_handover.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <QCoreApplication>

#include <chrono>
#include <cmath>
#include <thread>

namespace vistrel {

namespace {

// What the graph's threads post to the engine's receiver object: a frame or a graph event.
// A frame event clears the engine's pending mark when Qt deletes it, after delivery or when
// it is dropped with the engine, so at most one frame event waits at any time. Qt's queue
// hands the event from the posting thread to the receiver's.
class TVXPostedEvent : public QEvent {
public:
    explicit TVXPostedEvent(std::shared_ptr<std::atomic<bool>> framePending)
        : QEvent(QEvent::User)
        , pending_(std::move(framePending)) {
        HandOver(this);
    }
    ~TVXPostedEvent() override {
        TakeOver(this);
        if (pending_) pending_->store(false);
    }
    bool IsFrame() const { return pending_ != nullptr; }

private:
    std::shared_ptr<std::atomic<bool>> pending_;
};

} // namespace

TGstCapsPtr ActiveCaps(TVXGraph& graph) {
    if (graph.StreamConfig) {
        TGstPtr<GstPad> pad(gst_element_get_static_pad(graph.Source, "src"));
        TGstCapsPtr caps(pad ? gst_pad_get_current_caps(pad.get()) : nullptr);
        if (!caps && graph.StreamCaps) caps.reset(gst_caps_ref(graph.StreamCaps.get()));
        return caps;
    }
    if (graph.Grabber) {
        TGstPtr<GstPad> pad(gst_element_get_static_pad(graph.Grabber, "sink"));
        TGstCapsPtr caps(gst_pad_get_current_caps(pad.get()));
        if (!caps && graph.PrerolledCaps) caps.reset(gst_caps_ref(graph.PrerolledCaps.get()));
        return caps;
    }
    return nullptr;
}

int64_t FrameTimeFromSampleTimes(const double* times, int count) {
    const int n = std::min(count, 8);
    double smallest = 0;
    for (int i = 1; i < n; ++i) {
        const double d = times[i] - times[i - 1]; // NaN next to a sample without a time
        if (d > 0.0001 && (smallest == 0 || d < smallest)) smallest = d;
    }
    return smallest > 0 ? static_cast<int64_t>(std::nearbyint(smallest * 1e7)) : 0;
}

void TVXDirectShow::AttachNotifyWindow(QObject* receiver, int frameMessage, int eventMessage) {
    std::lock_guard lock(receiver_->Mutex);
    receiver_->Target = receiver;
    receiver_->Attached = receiver != nullptr;
    frameMessage_ = frameMessage;
    eventMessage_ = eventMessage;
}

QObject* TVXDirectShow::NotifyWindow() const {
    std::lock_guard lock(receiver_->Mutex);
    return receiver_->Target.data();
}

void TVXDirectShow::PostToReceiver(int which) {
    std::lock_guard lock(receiver_->Mutex);
    if (!receiver_->Attached) return;
    if (which == VM_CAPTURE_FRAME) {
        if (receiver_->FramePending->exchange(true)) return;
        QCoreApplication::postEvent(receiver_.get(), new TVXPostedEvent(receiver_->FramePending));
    } else {
        QCoreApplication::postEvent(receiver_.get(), new TVXPostedEvent(nullptr));
    }
}

bool TVXDirectShow::TVXReceiver::event(QEvent* e) {
    auto* posted = dynamic_cast<TVXPostedEvent*>(e);
    if (!posted) return QObject::event(e);
    TakeOver(posted);
    QObject* target = nullptr;
    int message = 0;
    {
        std::lock_guard lock(Mutex);
        target = Target.data();
        message = posted->IsFrame() ? Engine.frameMessage_ : Engine.eventMessage_;
    }
    // A receiver lives on the engine's thread; a receiver elsewhere is not handed events.
    if (target && target->thread() == thread()) {
        TVXCaptureEvent event(message, &Engine);
        QCoreApplication::sendEvent(target, &event);
    }
    return true; // the handler may have destroyed the engine and this object with it
}

int64_t TVXDirectShow::LatestSampleArrival() const {
    return graph_ ? graph_->LatestArrival.load(std::memory_order_acquire) : 0;
}

namespace {

TVXCameraFormat CameraFormatOf(GstVideoFormat format) {
    switch (format) {
    case GST_VIDEO_FORMAT_BGRx: return TVXCameraFormat::BGRx;
    case GST_VIDEO_FORMAT_BGR: return TVXCameraFormat::BGR;
    case GST_VIDEO_FORMAT_GRAY8: return TVXCameraFormat::GRAY8;
    case GST_VIDEO_FORMAT_YUY2: return TVXCameraFormat::YUY2;
    case GST_VIDEO_FORMAT_UYVY: return TVXCameraFormat::UYVY;
    case GST_VIDEO_FORMAT_NV12: return TVXCameraFormat::NV12;
    case GST_VIDEO_FORMAT_I420: return TVXCameraFormat::I420;
    case GST_VIDEO_FORMAT_YV12: return TVXCameraFormat::YV12;
    default: return TVXCameraFormat::Unknown;
    }
}

// The YUV matrix the caps declare (GStreamer's default for the size when they declare
// none), as the colour converter would use it.
TVXYuvMatrix MatrixOf(const GstVideoInfo& info) {
    const GstVideoColorimetry& c = GST_VIDEO_INFO_COLORIMETRY(&info);
    const bool full = c.range == GST_VIDEO_COLOR_RANGE_0_255;
    gdouble kr = 0.299, kb = 0.114;
    if (c.matrix != GST_VIDEO_COLOR_MATRIX_RGB && c.matrix != GST_VIDEO_COLOR_MATRIX_UNKNOWN)
        (void)gst_video_color_matrix_get_Kr_Kb(c.matrix, &kr, &kb);
    return YuvMatrix(kr, kb, full);
}

} // namespace

void TVXDirectShow::CopyFrameTo(TVXBitmap* target, bool /*keepSize*/) {
    if (!target) throw EVXException(vxmInvalidDestination);
    if (!graph_ || !graph_->Grabber) return;
    TGstSamplePtr sample;
    {
        std::lock_guard lock(graph_->SampleMutex);
        if (graph_->Latest) sample.reset(gst_sample_ref(graph_->Latest.get()));
    }
    if (!sample) return;
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample.get());
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return;
    TVXCameraFrame frame;
    frame.format = CameraFormatOf(GST_VIDEO_INFO_FORMAT(&info));
    frame.width = GST_VIDEO_INFO_WIDTH(&info);
    frame.height = GST_VIDEO_INFO_HEIGHT(&info);
    if (frame.width <= 0 || frame.height <= 0 || frame.format == TVXCameraFormat::Unknown) return;
    frame.matrix = MatrixOf(info);

    // Plane offsets and strides as the buffer's video meta says, else as the caps imply.
    // A meta that describes another format than the caps is a sample that does not match.
    const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
    if (meta && (meta->format != GST_VIDEO_INFO_FORMAT(&info) ||
                 static_cast<int>(meta->width) != frame.width ||
                 static_cast<int>(meta->height) != frame.height ||
                 static_cast<int>(meta->n_planes) < CameraPlaneCount(frame.format)))
        throw EVXException(vxmInvalidSource);
    for (int p = 0; p < CameraPlaneCount(frame.format); ++p) {
        frame.stride[p] = meta ? meta->stride[p] : GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
        frame.offset[p] =
            static_cast<int64_t>(meta ? meta->offset[p] : GST_VIDEO_INFO_PLANE_OFFSET(&info, p));
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    frame.data = map.data;
    frame.size = static_cast<int64_t>(map.size);
    // A sample whose rows would reach past its bytes is refused before anything is read or
    // the target changes.
    if (!CameraFrameFits(frame)) {
        gst_buffer_unmap(buffer, &map);
        throw EVXException(vxmInvalidSource);
    }
    if (target->Location() == vxTempFile) target->SetLocation(vxHeap);
    if (target->PixelLayout() != vx24RGB || target->Width() != frame.width ||
        target->Height() != frame.height)
        if (!target->PrepareForOverwrite(frame.width, frame.height, vx24RGB)) {
            gst_buffer_unmap(buffer, &map);
            return;
        }
    // GStreamer rows run top-down like the bitmap's logical rows: row r goes to row r,
    // converted once, straight from the mapped sample.
    ConvertCameraFrame(frame, *target);
    gst_buffer_unmap(buffer, &map);
}

bool TVXDirectShow::StepFrameTo(TVXBitmap* target, int timeoutMs) {
    if (!target) throw EVXException(vxmInvalidDestination);
    if (!graph_ || !graph_->Grabber || !StepFrames) return false;
    GstAppSink* sink = GST_APP_SINK(graph_->Grabber);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TGstSamplePtr sample;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        TGstSamplePtr pulled(
            gst_app_sink_try_pull_sample(sink, static_cast<GstClockTime>(left.count())));
        if (pulled) {
            // The grabber reuses its sample object: keep one of our own over the same buffer.
            sample.reset(gst_sample_new(gst_sample_get_buffer(pulled.get()),
                                        gst_sample_get_caps(pulled.get()), nullptr, nullptr));
            break;
        }
        // At the end of the file the bus thread seeks back to the start; until then the
        // grabber answers at once, so wait a little before asking again.
        if (!gst_app_sink_is_eos(sink)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        std::lock_guard lock(graph_->SampleMutex);
        std::swap(graph_->Latest, sample);
        graph_->LatestArrival.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                    std::memory_order_release);
    }
    sample.reset();
    CopyFrameTo(target);
    return true;
}

bool TVXDirectShow::TakeGraphEvent(int& code) {
    if (!graph_) return false;
    {
        std::lock_guard lock(graph_->EventMutex);
        if (graph_->Events.empty()) return false;
        code = graph_->Events.front();
        graph_->Events.pop_front();
    }
    // The stream is dead after an error: the engine closes and can be opened again.
    if (code == vxdsEventDeviceLost || code == vxdsEventErrorAbort) CloseGraph();
    return true;
}

int64_t TVXDirectShow::MeasureFrameTime() {
    if (!graph_) return 0;
    TVXFPExceptionsDisabler guard;
    int64_t result = 0;
    if (graph_->StreamConfig || graph_->Grabber) {
        // What the stream declares; a format that cannot be read ends here.
        int width = 0, height = 0;
        TGstCapsPtr caps = ActiveCaps(*graph_);
        if (!VideoCapsGeometry(caps.get(), width, height, result)) return 0;
    }
    if (result != 0 || !graph_->FileSource) return result;

    const TVXGraphState state = GraphState();
    const TVXTimeUnit unit = TimeUnit();
    SetTimeUnit(tuMediaTime);
    const int64_t position = StreamPosition();
    const auto start = std::chrono::steady_clock::now();
    const auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    if (graph_->Grabber) {
        TVXGraph& g = *graph_;
        g.MeasureCount = 0;
        for (auto& time : g.MeasureTimes) time = kNoSampleTime;
        g.Measuring = true;
        struct TStopMeasuring {
            TVXDirectShow& engine;
            TVXGraph& graph;
            ~TStopMeasuring() {
                graph.Measuring = false;
                engine.PauseGraph();
            }
        } stop{*this, g};
        StartGraph();
        for (;;) {
            const int count = g.MeasureCount.load();
            const auto ms = elapsedMs();
            if (count >= 8 || ms >= 10000) break;
            if (count >= 2 && ms > 2000) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        StartGraph();
        int64_t p0 = 0;
        while (elapsedMs() < 10000) {
            const int64_t p = StreamPosition();
            if (p0 == 0) {
                p0 = p;
            } else if (p != p0) {
                result = p - p0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (graph_->Grabber) {
        double times[8];
        for (int i = 0; i < 8; ++i) times[i] = graph_->MeasureTimes[i];
        result = FrameTimeFromSampleTimes(times, graph_->MeasureCount.load());
    }
    if (state == grStopped) {
        StopGraph();
        SeekTo(position);
    } else if (state == grPaused) {
        PauseGraph();
        SeekTo(position);
    }
    SetTimeUnit(unit);
    return result;
}

} // namespace vistrel
