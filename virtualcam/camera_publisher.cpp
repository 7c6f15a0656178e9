#include "virtualcam/camera_publisher.h"

#include <gst/app/gstappsrc.h>

#include <emmintrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "bitmaps/bitmap.h"
#include "bitmaps/row_converters.h"
#include "settings/thread_handover.h"
#include "virtualcam/pipewire_daemon.h"

namespace vistrel {

namespace {

using TClock = std::chrono::steady_clock;

// How long the thread waits for a picture before it looks at the daemon and the bus again,
// and sends the last picture once more.
constexpr auto kIdleWake = std::chrono::milliseconds(100);
// How long a new sink may take to let its first frame in before publishing is given up (a
// daemon that takes the connection and never answers holds the sink's thread), and how
// long the publisher's end waits for its thread.
constexpr auto kAnswerWait = std::chrono::seconds(10);
constexpr auto kEndWait = std::chrono::seconds(1);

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

struct TCameraPublisher::TRows {
    const uint8_t* first = nullptr; // row y at first + y * stride
    int64_t stride = 0;
};

struct TCameraPublisher::TState {
    struct TFormat {
        int width = 0, height = 0, rateN = 0, rateD = 1;
        bool operator==(const TFormat&) const = default;
    };

    TState(TCameraTarget target, TFailure onFailure)
        : target(std::move(target))
        , onFailure(std::move(onFailure)) {}

    // Copies `height` rows of `width` BGR pixels into `into`, resized to fit; where they now
    // lie. Rows that follow one another without padding are one block, in either order
    // (bottom-up rows are copied as they lie and read from the last).
    static TRows CopyRows(std::vector<uint8_t>& into, const TRows& rows, int width, int height);

    void Run();
    bool Running() const;
    // Sends the pending picture: false when publishing has stopped.
    bool SendPending(const TFormat& format);
    void Fail(const std::string& message);
    // False when a new sink has let no frame in for too long.
    bool Answering() const;
    std::string Rebuild(const TFormat& wanted);
    void TearDown();
    std::string BusError();
    bool Push(GstBuffer* buffer);

    const TCameraTarget target;
    const TFailure onFailure;

    // Guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable wake;     // a picture, or the end, for the thread
    std::condition_variable released; // the thread has put down a lent picture, or ended
    std::vector<uint8_t> pending;     // the pending picture's pixels unless it is lent
    TRows pendingRows;
    TFormat pendingFormat;
    bool hasPending = false, pendingLent = false, readingLent = false;
    std::vector<uint8_t> returned; // the last buffer the thread sent, for the next hand-over
    bool hasReturned = false;
    bool stop = false, running = false, ended = false;
    std::string failure;
    uint64_t sent = 0;

    // Held while onFailure runs; `closing` set under it ends the calls.
    std::mutex callbackMutex;
    bool closing = false;

    // The thread's own.
    std::vector<uint8_t> working;
    TFormat format;
    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;
    GstBufferPool* pool = nullptr;
    GstBuffer* last = nullptr;
    TClock::time_point builtAt;
    std::atomic<uint64_t> intoSink{0}; // frames the sink has let in since it was built
};

TCameraPublisher::TRows TCameraPublisher::TState::CopyRows(std::vector<uint8_t>& into,
                                                           const TRows& rows, int width,
                                                           int height) {
    const int64_t bytes = int64_t{width} * 3;
    into.resize(static_cast<size_t>(bytes) * height);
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

TCameraPublisher::TCameraPublisher(TCameraTarget target, TFailure onFailure)
    : state_(std::make_shared<TState>(std::move(target), std::move(onFailure))) {}

TCameraPublisher::~TCameraPublisher() {
    {
        std::lock_guard call(state_->callbackMutex);
        state_->closing = true;
    }
    if (!thread_.joinable()) return;
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_all();
    if (state_->released.wait_for(lock, kEndWait, [this] { return state_->ended; })) {
        lock.unlock();
        thread_.join();
    } else {
        // Held up inside GStreamer by a daemon that does not answer: the thread keeps its
        // state alive and tears its pipeline down when it gets back.
        lock.unlock();
        thread_.detach();
    }
}

std::string TCameraPublisher::Start() {
    if (thread_.joinable()) return {};
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    if (std::string why = CheckCameraTarget(state_->target); !why.empty()) return why;
    {
        std::lock_guard lock(state_->mutex);
        state_->running = true;
        state_->failure.clear();
    }
    thread_ = std::thread([state = state_] { state->Run(); });
    return {};
}

bool TCameraPublisher::Hand(const TRows& rows, int width, int height, int rateN, int rateD,
                            bool lend) {
    if (width <= 0 || height <= 0 || !Running()) return false;
    TState& s = *state_;
    TRows handed = rows;
    if (!lend) {
        {
            // The buffer the thread has just sent is written next, so that at a camera's pace
            // the same buffer is written each time rather than three in turn (measured
            // faster).
            std::lock_guard lock(s.mutex);
            if (s.hasReturned) std::swap(spare_, s.returned);
            s.hasReturned = false;
        }
        handed = TState::CopyRows(spare_, rows, width, height);
    }
    {
        std::lock_guard lock(s.mutex);
        if (!lend) std::swap(spare_, s.pending); // the rows move with the buffer
        s.pendingRows = handed;
        s.pendingLent = lend;
        s.pendingFormat = {width, height, rateN > 0 ? rateN : 30,
                           rateN > 0 && rateD > 0 ? rateD : 1};
        s.hasPending = true;
    }
    s.wake.notify_one();
    return true;
}

bool TCameraPublisher::HandBitmap(TVXBitmap& frame, int rateN, int rateD, bool lend) {
    if (frame.PixelLayout() != vx24RGB || frame.IsEmpty()) return false;
    const int width = frame.Width(), height = frame.Height();
    if (frame.IsContiguous())
        return Hand({frame.RowPointer(0), frame.RowStride()}, width, height, rateN, rateD, lend);
    // Rows kept elsewhere (a temporary file) are gathered into one block and copied.
    const int64_t bytes = int64_t{width} * 3;
    gathered_.resize(static_cast<size_t>(bytes) * height);
    for (int y = 0; y < height; ++y)
        std::memcpy(gathered_.data() + bytes * y, frame.RowPointer(y), static_cast<size_t>(bytes));
    return Hand({gathered_.data(), bytes}, width, height, rateN, rateD, false);
}

bool TCameraPublisher::Publish(TVXBitmap& frame, int rateN, int rateD) {
    return HandBitmap(frame, rateN, rateD, false);
}

bool TCameraPublisher::PublishRows(const uint8_t* pixels, int64_t stride, int width, int height,
                                   int rateN, int rateD) {
    if (!pixels || stride < int64_t{width} * 3) return false;
    return Hand({pixels, stride}, width, height, rateN, rateD, false);
}

bool TCameraPublisher::Lend(TVXBitmap& frame, int rateN, int rateD) {
    return HandBitmap(frame, rateN, rateD, true);
}

void TCameraPublisher::Reclaim() {
    TState& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.hasPending && s.pendingLent) {
        // Not begun with: copied now, under the lock, so the thread takes the copy.
        s.pendingRows = TState::CopyRows(s.pending, s.pendingRows, s.pendingFormat.width,
                                         s.pendingFormat.height);
        s.pendingLent = false;
    }
    s.released.wait(lock, [&s] { return !s.readingLent; });
}

bool TCameraPublisher::Running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

const TCameraTarget& TCameraPublisher::Target() const {
    return state_->target;
}

std::string TCameraPublisher::Failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

uint64_t TCameraPublisher::FramesSent() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
}

void TCameraPublisher::TState::Fail(const std::string& message) {
    {
        std::lock_guard lock(mutex);
        if (!running) return;
        running = false;
        failure = message;
    }
    std::lock_guard call(callbackMutex);
    if (!closing && onFailure) onFailure(message);
}

bool TCameraPublisher::TState::Answering() const {
    return !pipeline || intoSink.load(std::memory_order_relaxed) > 0 ||
           TClock::now() - builtAt < kAnswerWait;
}

void TCameraPublisher::TState::TearDown() {
    if (last) gst_buffer_unref(last);
    last = nullptr;
    if (pipeline) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        TakeOver(&intoSink); // the sink's streaming thread has stopped
        gst_object_unref(pipeline);
    }
    pipeline = nullptr;
    source = nullptr;
    if (pool) {
        gst_buffer_pool_set_active(pool, FALSE);
        gst_object_unref(pool);
    }
    pool = nullptr;
    format = {};
}

std::string TCameraPublisher::TState::Rebuild(const TFormat& wanted) {
    TearDown();
    std::string why;
    GstElement* sink = MakeCameraSink(target, why);
    if (!sink) return why;
    GstElement* appsrc = gst_element_factory_make("appsrc", "composite");
    if (!appsrc) {
        gst_object_unref(sink);
        return "The GStreamer element appsrc is not installed (gstreamer1.0-plugins-base)";
    }
    GstCaps* caps =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT,
                            wanted.width, "height", G_TYPE_INT, wanted.height, "framerate",
                            GST_TYPE_FRACTION, wanted.rateN, wanted.rateD, nullptr);
    // A live source stamped on arrival; at most two frames wait, the oldest is dropped.
    g_object_set(appsrc, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
                 TRUE, "block", FALSE, "max-buffers", guint64{2}, nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
    pipeline = gst_pipeline_new("virtual-camera");
    gst_bin_add_many(GST_BIN(pipeline), appsrc, sink, nullptr);
    source = appsrc;
    // Frames are written into buffers used again and again, not into fresh memory each time.
    pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, guint(wanted.width) * 4 * guint(wanted.height),
                                      2, 0);
    gst_caps_unref(caps);
    if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
        TearDown();
        return "The virtual camera cannot have buffers for its frames";
    }
    if (!gst_element_link(appsrc, sink)) {
        TearDown();
        return "The virtual camera's pipeline cannot be built";
    }
    GstPad* input = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        input, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer count) {
            TTakeOverScope scope(count);
            static_cast<std::atomic<uint64_t>*>(count)->fetch_add(1, std::memory_order_relaxed);
            return GST_PAD_PROBE_OK;
        },
        &intoSink, nullptr);
    gst_object_unref(input);
    intoSink = 0;
    builtAt = TClock::now();
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::string error = BusError();
        TearDown();
        return error.empty() ? "The virtual camera cannot start (" + target.Name() + ")" : error;
    }
    format = wanted;
    return {};
}

std::string TCameraPublisher::TState::BusError() {
    if (!pipeline) return {};
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message) return {};
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = "The virtual camera stopped (" + target.Name() +
                       "): " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    gst_message_unref(message);
    return text;
}

bool TCameraPublisher::TState::Push(GstBuffer* buffer) {
    if (gst_app_src_push_buffer(GST_APP_SRC(source), buffer) != GST_FLOW_OK) return false;
    std::lock_guard lock(mutex);
    ++sent;
    return true;
}

void TCameraPublisher::TState::Run() {
    TPipeWireWatch watch;
    if (target.IsPipeWire()) {
        if (std::string why = watch.Connect(); !why.empty()) Fail(why);
    }
    while (Running()) {
        bool fresh = false;
        TFormat next;
        {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, kIdleWake, [this] { return stop || hasPending; });
            if (stop) break;
            fresh = hasPending;
            next = pendingFormat;
        }
        if (target.IsPipeWire() && watch.Lost()) {
            Fail("The virtual camera stopped: the PipeWire daemon went away");
            break;
        }
        if (std::string error = BusError(); !error.empty()) {
            Fail(error);
            break;
        }
        if (!Answering()) {
            Fail("The virtual camera stopped: " +
                 (target.IsPipeWire() ? std::string("the PipeWire daemon does not answer")
                                      : target.Name() + " takes no frames"));
            break;
        }
        if (fresh) {
            if (!SendPending(next)) break;
        } else if (last) {
            // appsrc stamps the repeat afresh on a copy that shares the pixels.
            (void)Push(gst_buffer_copy(last));
        }
    }
    TearDown();
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    released.notify_all();
}

bool TCameraPublisher::TState::SendPending(const TFormat& next) {
    // The sink is rebuilt and a buffer taken before the picture is: a lent picture is held
    // only while it is converted, never while GStreamer or the daemon is waited on.
    if (!(next == format)) {
        if (std::string why = Rebuild(next); !why.empty()) {
            Fail(why);
            return false;
        }
    }
    GstBuffer* buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr) != GST_FLOW_OK) {
        Fail("The virtual camera stopped: no memory for a frame");
        return false;
    }
    TRows rows;
    bool lent = false;
    {
        std::lock_guard lock(mutex);
        if (!hasPending || !(pendingFormat == format)) {
            // Replaced meanwhile by a picture of another size: the next round takes it.
            gst_buffer_unref(buffer);
            return true;
        }
        lent = readingLent = pendingLent;
        if (!lent) std::swap(pending, working); // the rows move with the buffer
        rows = pendingRows;
        hasPending = false;
    }
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    ExpandRows(rows.first, rows.stride, format.width, format.height, map.data, format.width * 4);
    gst_buffer_unmap(buffer, &map);
    {
        std::lock_guard lock(mutex);
        if (lent) {
            readingLent = false;
        } else {
            std::swap(working, returned);
            hasReturned = true;
        }
    }
    if (lent) released.notify_all();
    if (last) gst_buffer_unref(last);
    last = gst_buffer_ref(buffer);
    (void)Push(buffer);
    return true;
}

bool TCameraPublisher::TState::Running() const {
    std::lock_guard lock(mutex);
    return running && !stop;
}

} // namespace vistrel
