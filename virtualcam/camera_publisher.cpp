#include "virtualcam/camera_publisher.h"

#include <gst/app/gstappsrc.h>

#include <emmintrin.h>

#include <chrono>
#include <cstring>

#include "bitmaps/bitmap.h"
#include "bitmaps/row_converters.h"
#include "virtualcam/pipewire_daemon.h"

namespace vistrel {

namespace {

// How long the thread waits for a picture before it looks at the daemon and the bus again,
// and sends the last picture once more.
constexpr auto kIdleWake = std::chrono::milliseconds(100);

// BGR rows to BGRx rows by the library's row converter; `upsideDown` when the source holds
// its last row first.
void ExpandRows(const uint8_t* source, bool upsideDown, int width, int height, uint8_t* target,
                int stride) {
    const TVXRowConverter convert = ConversionCell(vx24RGB, vx32RGB).convert;
    TVXRowContext context;
    for (int y = 0; y < height; ++y) {
        const int from = upsideDown ? height - 1 - y : y;
        convert(source + static_cast<size_t>(from) * width * 3,
                target + static_cast<size_t>(y) * stride, width, context);
    }
}

// Copies `bytes` with stores that go to memory without first reading the target into this
// processor's cache: the publishing thread on another core reads the copy next, and the
// lines it read last time need no round trip.
void StreamCopy(uint8_t* target, const uint8_t* source, size_t bytes) {
    size_t head = (16 - reinterpret_cast<uintptr_t>(target) % 16) % 16;
    if (bytes < head + 64) return (void)std::memcpy(target, source, bytes);
    std::memcpy(target, source, head);
    size_t i = head;
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + i + 48), d);
    }
    _mm_sfence();
    std::memcpy(target + i, source + i, bytes - i);
}

} // namespace

TCameraPublisher::TCameraPublisher(TCameraTarget target, TFailure onFailure)
    : target_(std::move(target))
    , onFailure_(std::move(onFailure)) {}

TCameraPublisher::~TCameraPublisher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::string TCameraPublisher::Start() {
    if (thread_.joinable()) return {};
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    if (std::string why = CheckCameraTarget(target_); !why.empty()) return why;
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        failure_.clear();
    }
    thread_ = std::thread([this] { Run(); });
    return {};
}

template <class Row>
bool TCameraPublisher::Hand(int width, int height, int rateN, int rateD, Row row) {
    if (width <= 0 || height <= 0 || !Running()) return false;
    const size_t bytes = static_cast<size_t>(width) * 3;
    {
        // The buffer the thread has just sent is written next, so that at a camera's pace
        // the same buffer is written each time rather than three in turn (measured faster).
        std::lock_guard lock(mutex_);
        if (hasReturned_) std::swap(spare_, returned_);
        hasReturned_ = false;
    }
    spare_.resize(bytes * height);
    // Rows that follow one another without padding are one block, in either order (a
    // bottom-up bitmap is copied as it lies and turned over on the publishing thread).
    bool upsideDown = false;
    if (height > 1 && row(1) == row(0) + bytes) {
        StreamCopy(spare_.data(), row(0), bytes * height);
    } else if (height > 1 && row(0) == row(1) + bytes) {
        StreamCopy(spare_.data(), row(height - 1), bytes * height);
        upsideDown = true;
    } else {
        for (int y = 0; y < height; ++y) StreamCopy(spare_.data() + bytes * y, row(y), bytes);
    }
    {
        std::lock_guard lock(mutex_);
        std::swap(spare_, pending_);
        pendingUpsideDown_ = upsideDown;
        pendingFormat_ = {width, height, rateN > 0 ? rateN : 30,
                          rateN > 0 && rateD > 0 ? rateD : 1};
        hasPending_ = true;
    }
    wake_.notify_one();
    return true;
}

bool TCameraPublisher::Publish(TVXBitmap& frame, int rateN, int rateD) {
    if (frame.PixelLayout() != vx24RGB || frame.IsEmpty()) return false;
    return Hand(frame.Width(), frame.Height(), rateN, rateD,
                [&frame](int y) { return frame.RowPointer(y); });
}

bool TCameraPublisher::PublishRows(const uint8_t* pixels, int64_t stride, int width, int height,
                                   int rateN, int rateD) {
    if (!pixels || stride < int64_t{width} * 3) return false;
    return Hand(width, height, rateN, rateD, [&](int y) { return pixels + y * stride; });
}

bool TCameraPublisher::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::string TCameraPublisher::Failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

uint64_t TCameraPublisher::FramesSent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void TCameraPublisher::Fail(const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        failure_ = message;
    }
    if (onFailure_) onFailure_(message);
}

void TCameraPublisher::TearDown() {
    if (last_) gst_buffer_unref(last_);
    last_ = nullptr;
    if (pipeline_) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    pipeline_ = nullptr;
    source_ = nullptr;
    if (pool_) {
        gst_buffer_pool_set_active(pool_, FALSE);
        gst_object_unref(pool_);
    }
    pool_ = nullptr;
    format_ = {};
}

std::string TCameraPublisher::Rebuild(const TFormat& format) {
    TearDown();
    std::string why;
    GstElement* sink = MakeCameraSink(target_, why);
    if (!sink) return why;
    GstElement* source = gst_element_factory_make("appsrc", "composite");
    if (!source) {
        gst_object_unref(sink);
        return "The GStreamer element appsrc is not installed (gstreamer1.0-plugins-base)";
    }
    GstCaps* caps =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT,
                            format.width, "height", G_TYPE_INT, format.height, "framerate",
                            GST_TYPE_FRACTION, format.rateN, format.rateD, nullptr);
    // A live source stamped on arrival; at most two frames wait, the oldest is dropped.
    g_object_set(source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
                 TRUE, "block", FALSE, "max-buffers", guint64{2}, nullptr);
    gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
    pipeline_ = gst_pipeline_new("virtual-camera");
    gst_bin_add_many(GST_BIN(pipeline_), source, sink, nullptr);
    source_ = source;
    // Frames are written into buffers used again and again, not into fresh memory each time.
    pool_ = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool_);
    gst_buffer_pool_config_set_params(config, caps, guint(format.width) * 4 * guint(format.height),
                                      2, 0);
    gst_caps_unref(caps);
    if (!gst_buffer_pool_set_config(pool_, config) || !gst_buffer_pool_set_active(pool_, TRUE)) {
        TearDown();
        return "The virtual camera cannot have buffers for its frames";
    }
    if (!gst_element_link(source, sink)) {
        TearDown();
        return "The virtual camera's pipeline cannot be built";
    }
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::string error = BusError();
        TearDown();
        return error.empty() ? "The virtual camera cannot start (" + target_.Name() + ")" : error;
    }
    format_ = format;
    return {};
}

std::string TCameraPublisher::BusError() {
    if (!pipeline_) return {};
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message) return {};
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = "The virtual camera stopped (" + target_.Name() +
                       "): " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    gst_message_unref(message);
    return text;
}

bool TCameraPublisher::Push(GstBuffer* buffer) {
    if (gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) != GST_FLOW_OK) return false;
    std::lock_guard lock(mutex_);
    ++sent_;
    return true;
}

void TCameraPublisher::Run() {
    TPipeWireWatch watch;
    if (target_.IsPipeWire()) {
        if (std::string why = watch.Connect(); !why.empty()) return Fail(why);
    }
    for (;;) {
        bool fresh = false;
        TFormat format;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, kIdleWake, [this] { return stop_ || hasPending_; });
            if (stop_) break;
            if (hasPending_) {
                std::swap(pending_, working_);
                workingUpsideDown_ = pendingUpsideDown_;
                format = pendingFormat_;
                hasPending_ = false;
                fresh = true;
            }
        }
        if (target_.IsPipeWire() && watch.Lost()) {
            Fail("The virtual camera stopped: the PipeWire daemon went away");
            break;
        }
        if (std::string error = BusError(); !error.empty()) {
            Fail(error);
            break;
        }
        if (fresh) {
            if (!(format == format_)) {
                if (std::string why = Rebuild(format); !why.empty()) {
                    Fail(why);
                    break;
                }
            }
            const gint stride = format.width * 4;
            GstBuffer* buffer = nullptr;
            if (gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) != GST_FLOW_OK) {
                Fail("The virtual camera stopped: no memory for a frame");
                break;
            }
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_WRITE);
            ExpandRows(working_.data(), workingUpsideDown_, format.width, format.height, map.data,
                       stride);
            gst_buffer_unmap(buffer, &map);
            if (last_) gst_buffer_unref(last_);
            last_ = gst_buffer_ref(buffer);
            {
                std::lock_guard lock(mutex_);
                std::swap(working_, returned_);
                hasReturned_ = true;
            }
            (void)Push(buffer);
        } else if (last_) {
            // appsrc stamps the repeat afresh on a copy that shares the pixels.
            (void)Push(gst_buffer_copy(last_));
        }
    }
    TearDown();
}

} // namespace vistrel
