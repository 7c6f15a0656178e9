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

// BGR rows (row y at first + y * stride) to BGRx rows by the library's row converter.
void ExpandRows(const uint8_t* first, int64_t stride, int width, int height, uint8_t* target,
                int targetStride) {
    const TVXRowConverter convert = ConversionCell(vx24RGB, vx32RGB).convert;
    TVXRowContext context;
    for (int y = 0; y < height; ++y)
        convert(first + y * stride, target + static_cast<size_t>(y) * targetStride, width, context);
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

TCameraPublisher::TRows TCameraPublisher::CopyRows(std::vector<uint8_t>& into, TRows rows,
                                                   int width, int height) {
    const int64_t bytes = int64_t{width} * 3;
    into.resize(static_cast<size_t>(bytes) * height);
    // Rows that follow one another without padding are one block, in either order (bottom-up
    // rows are copied as they lie and read from the last).
    if (height > 1 && rows.stride == bytes) {
        StreamCopy(into.data(), rows.first, into.size());
        return {into.data(), bytes};
    }
    if (height > 1 && rows.stride == -bytes) {
        StreamCopy(into.data(), rows.first + (height - 1) * rows.stride, into.size());
        return {into.data() + (height - 1) * bytes, -bytes};
    }
    for (int y = 0; y < height; ++y)
        StreamCopy(into.data() + bytes * y, rows.first + y * rows.stride, bytes);
    return {into.data(), bytes};
}

bool TCameraPublisher::Hand(TRows rows, int width, int height, int rateN, int rateD, bool lend) {
    if (width <= 0 || height <= 0 || !Running()) return false;
    if (!lend) {
        {
            // The buffer the thread has just sent is written next, so that at a camera's pace
            // the same buffer is written each time rather than three in turn (measured
            // faster).
            std::lock_guard lock(mutex_);
            if (hasReturned_) std::swap(spare_, returned_);
            hasReturned_ = false;
        }
        rows = CopyRows(spare_, rows, width, height);
    }
    {
        std::lock_guard lock(mutex_);
        if (!lend) std::swap(spare_, pending_); // the rows move with the buffer
        pendingRows_ = rows;
        pendingLent_ = lend;
        pendingFormat_ = {width, height, rateN > 0 ? rateN : 30,
                          rateN > 0 && rateD > 0 ? rateD : 1};
        hasPending_ = true;
    }
    wake_.notify_one();
    return true;
}

bool TCameraPublisher::Publish(TVXBitmap& frame, int rateN, int rateD) {
    if (frame.PixelLayout() != vx24RGB || frame.IsEmpty()) return false;
    const int width = frame.Width(), height = frame.Height();
    if (frame.IsContiguous())
        return Hand({frame.RowPointer(0), frame.RowStride()}, width, height, rateN, rateD, false);
    // Rows kept elsewhere (a temporary file) are gathered into one block first.
    const int64_t bytes = int64_t{width} * 3;
    gathered_.resize(static_cast<size_t>(bytes) * height);
    for (int y = 0; y < height; ++y)
        std::memcpy(gathered_.data() + bytes * y, frame.RowPointer(y), static_cast<size_t>(bytes));
    return Hand({gathered_.data(), bytes}, width, height, rateN, rateD, false);
}

bool TCameraPublisher::PublishRows(const uint8_t* pixels, int64_t stride, int width, int height,
                                   int rateN, int rateD) {
    if (!pixels || stride < int64_t{width} * 3) return false;
    return Hand({pixels, stride}, width, height, rateN, rateD, false);
}

bool TCameraPublisher::Lend(TVXBitmap& frame, int rateN, int rateD) {
    if (frame.PixelLayout() != vx24RGB || frame.IsEmpty()) return false;
    if (!frame.IsContiguous()) return Publish(frame, rateN, rateD);
    return Hand({frame.RowPointer(0), frame.RowStride()}, frame.Width(), frame.Height(), rateN,
                rateD, true);
}

void TCameraPublisher::Reclaim() {
    std::unique_lock lock(mutex_);
    if (hasPending_ && pendingLent_) {
        // Not begun with: copied now, under the lock, so the thread takes the copy.
        pendingRows_ =
            CopyRows(pending_, pendingRows_, pendingFormat_.width, pendingFormat_.height);
        pendingLent_ = false;
    }
    released_.wait(lock, [this] { return !readingLent_; });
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
    // A lent picture taken below is given back on every way out of a round.
    struct TGiveBack {
        TCameraPublisher* self;
        bool lent = false;
        void Now() {
            if (!lent) return;
            lent = false;
            {
                std::lock_guard lock(self->mutex_);
                self->readingLent_ = false;
            }
            self->released_.notify_all();
        }
        ~TGiveBack() { Now(); }
    };
    for (;;) {
        TGiveBack giveBack{this};
        bool fresh = false;
        TFormat format;
        TRows rows;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, kIdleWake, [this] { return stop_ || hasPending_; });
            if (stop_) break;
            if (hasPending_) {
                if (pendingLent_) {
                    readingLent_ = giveBack.lent = true;
                } else {
                    std::swap(pending_, working_); // the rows move with the buffer
                }
                rows = pendingRows_;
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
            ExpandRows(rows.first, rows.stride, format.width, format.height, map.data, stride);
            gst_buffer_unmap(buffer, &map);
            if (giveBack.lent) {
                giveBack.Now(); // before the frame is pushed
            } else {
                std::lock_guard lock(mutex_);
                std::swap(working_, returned_);
                hasReturned_ = true;
            }
            if (last_) gst_buffer_unref(last_);
            last_ = gst_buffer_ref(buffer);
            (void)Push(buffer);
        } else if (last_) {
            // appsrc stamps the repeat afresh on a copy that shares the pixels.
            (void)Push(gst_buffer_copy(last_));
        }
    }
    TearDown();
}

} // namespace vistrel
