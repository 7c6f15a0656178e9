// TCameraPublisher: finished pictures published as a camera. The caller hands over each
// composite, newest wins (a frame not yet sent is replaced), either as a copy or lent: a
// lent picture is read in place until the caller takes it back. A thread of the
// publisher's own converts it to BGRx and pushes it through appsrc into the camera sink
// (camera_sink.h). A change of size or rate rebuilds the pipeline, so the node
// renegotiates. While no new picture comes the last one is sent again a few times a second,
// so a consumer that connects late sees it. The PipeWire node exists from Start until the
// publisher is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "virtualcam/camera_sink.h"

namespace vistrel {

class TVXBitmap;

class TCameraPublisher {
public:
    // `onFailure` is called once, on the publisher's thread, when publishing stops for good
    // (the daemon went away, the sink failed); the message is a sentence for the user.
    using TFailure = std::function<void(const std::string& message)>;

    explicit TCameraPublisher(TCameraTarget target, TFailure onFailure = {});
    ~TCameraPublisher();
    TCameraPublisher(const TCameraPublisher&) = delete;
    TCameraPublisher& operator=(const TCameraPublisher&) = delete;

    // Checks the target and starts the thread; empty on success, else why not (nothing runs).
    std::string Start();

    // Hands over a copy of `frame` (vx24RGB) to be published at `rateN`/`rateD` frames per
    // second. Never waits for the thread. False when the frame is not 24-bit colour or the
    // publisher is not running.
    bool Publish(TVXBitmap& frame, int rateN = 30, int rateD = 1);
    // The same for BGR rows `stride` bytes apart (a GStreamer frame's). Calls of Publish and
    // PublishRows come from one thread at a time.
    bool PublishRows(const uint8_t* pixels, int64_t stride, int width, int height, int rateN = 30,
                     int rateD = 1);
    // Lends `frame` (vx24RGB) to be published: the thread converts straight from its pixels,
    // so the caller's thread copies nothing. The caller calls Reclaim before it next changes,
    // resizes or frees `frame`. A frame not in one block of memory is copied as by Publish.
    bool Lend(TVXBitmap& frame, int rateN = 30, int rateD = 1);
    // Takes a lent picture back: one the thread has not begun with is copied now (it still
    // goes out), one the thread is converting is waited for (one conversion at most).
    // Returns at once when nothing is lent.
    void Reclaim();

    bool Running() const;
    // Why publishing stopped; empty while it runs.
    std::string Failure() const;
    // Frames pushed into the sink so far (repeats of the last one included).
    uint64_t FramesSent() const;
    const TCameraTarget& Target() const { return target_; }

private:
    struct TFormat {
        int width = 0, height = 0, rateN = 0, rateD = 1;
        bool operator==(const TFormat&) const = default;
    };
    // BGR rows: row y at first + y * stride.
    struct TRows {
        const uint8_t* first = nullptr;
        int64_t stride = 0;
    };

    // Copies `height` rows of `width` pixels into `into`; where they lie there.
    static TRows CopyRows(std::vector<uint8_t>& into, TRows rows, int width, int height);
    // Hands over `rows` of a picture `width` x `height`, a copy unless `lend`.
    bool Hand(TRows rows, int width, int height, int rateN, int rateD, bool lend);
    void Run();
    void Fail(const std::string& message);
    std::string Rebuild(const TFormat& format);
    void TearDown();
    std::string BusError();
    bool Push(GstBuffer* buffer);

    const TCameraTarget target_;
    const TFailure onFailure_;

    // Owned by the caller's side between hand-overs.
    std::vector<uint8_t> spare_;
    std::vector<uint8_t> gathered_; // rows of a bitmap not in one block
    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable released_; // the thread has finished reading a lent picture
    std::vector<uint8_t> pending_;     // the pending picture's pixels unless it is lent
    TRows pendingRows_;
    TFormat pendingFormat_;
    bool hasPending_ = false;
    bool pendingLent_ = false;
    bool readingLent_ = false;
    std::vector<uint8_t> returned_; // the last buffer the thread sent, for the next hand-over
    bool hasReturned_ = false;
    bool stop_ = false;
    bool running_ = false;
    std::string failure_;
    uint64_t sent_ = 0;

    // The thread's own.
    std::thread thread_;
    std::vector<uint8_t> working_;
    TFormat format_;
    GstElement* pipeline_ = nullptr;
    GstElement* source_ = nullptr;
    GstBufferPool* pool_ = nullptr;
    GstBuffer* last_ = nullptr;
};

} // namespace vistrel
