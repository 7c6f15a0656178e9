// TCameraPublisher: finished pictures published as a camera. The caller hands over each
// composite, newest wins (a frame not yet sent is replaced), either as a copy or lent: a
// lent picture is read in place until the caller takes it back. A thread of the
// publisher's own converts it to BGRx and pushes it through appsrc into the camera sink
// (camera_sink.h). A change of size or rate rebuilds the pipeline, so the node
// renegotiates. While no new picture comes the last one is sent again a few times a second,
// so a consumer that connects late sees it. The PipeWire node exists from Start until the
// publisher is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "virtualcam/camera_sink.h"

namespace vistrel {

class TVXBitmap;

class TCameraPublisher {
public:
    // `onFailure` is called once, on the publisher's thread, when publishing stops for good
    // (the daemon went away or does not answer, the sink failed); the message is a sentence
    // for the user. It is not called once the publisher is being destroyed.
    using TFailure = std::function<void(const std::string& message)>;

    explicit TCameraPublisher(TCameraTarget target, TFailure onFailure = {});
    // Stops the thread. One held up by a daemon that does not answer is not waited for
    // beyond a moment: it ends on its own when the daemon lets go.
    ~TCameraPublisher();
    TCameraPublisher(const TCameraPublisher&) = delete;
    TCameraPublisher& operator=(const TCameraPublisher&) = delete;

    // Checks the target and starts the thread; empty on success, else why not (nothing runs).
    std::string Start();

    // Hands over a copy of `frame` (vx24RGB) to be published at `rateN`/`rateD` frames per
    // second. Never waits for the thread. False when the frame is not 24-bit colour or the
    // publisher is not running.
    bool Publish(TVXBitmap& frame, int rateN = 30, int rateD = 1);
    // The same for BGR rows `stride` bytes apart (a GStreamer frame's). Calls of Publish,
    // PublishRows, Lend and Reclaim come from one thread at a time.
    bool PublishRows(const uint8_t* pixels, int64_t stride, int width, int height, int rateN = 30,
                     int rateD = 1);
    // Lends `frame` (vx24RGB) to be published: the thread converts straight from its pixels,
    // so the caller's thread copies nothing. The caller calls Reclaim before it next changes,
    // resizes or frees `frame`. A frame not in one block of memory is copied as by Publish.
    bool Lend(TVXBitmap& frame, int rateN = 30, int rateD = 1);
    // Takes a lent picture back: one the thread has not begun converting is copied now (it
    // still goes out), one it is converting is waited for (one conversion at most, never
    // the daemon). Returns at once when nothing is lent.
    void Reclaim();

    bool Running() const;
    // Why publishing stopped; empty while it runs.
    std::string Failure() const;
    // Frames pushed into the sink so far (repeats of the last one included).
    uint64_t FramesSent() const;
    const TCameraTarget& Target() const;

private:
    struct TState; // shared with the thread, which may outlive the publisher
    struct TRows;

    bool Hand(const TRows& rows, int width, int height, int rateN, int rateD, bool lend);
    // The same for a 24-bit bitmap (lent only when its rows are one block).
    bool HandBitmap(TVXBitmap& frame, int rateN, int rateD, bool lend);

    const std::shared_ptr<TState> state_;
    std::thread thread_;
    // The caller's side: the buffer written next, and rows of a bitmap not in one block.
    std::vector<uint8_t> spare_;
    std::vector<uint8_t> gathered_;
};

} // namespace vistrel
