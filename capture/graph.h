// The capture engine's GStreamer side, shared by the engine's source files (and by tests that
// need to reach the pipeline): references with automatic release, the open pipeline with its
// elements, the newest sample, the graph event queue and the bus thread.
#pragma once

#include <gst/gst.h>

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/direct_show.h"

namespace vistrel {

struct TGstObjectUnref {
    void operator()(void* object) const {
        if (object) gst_object_unref(object);
    }
};
struct TGstCapsUnref {
    void operator()(GstCaps* caps) const {
        if (caps) gst_caps_unref(caps);
    }
};
struct TGstSampleUnref {
    void operator()(GstSample* sample) const {
        if (sample) gst_sample_unref(sample);
    }
};
struct TGstStructureFree {
    void operator()(GstStructure* s) const {
        if (s) gst_structure_free(s);
    }
};
template <class T> using TGstPtr = std::unique_ptr<T, TGstObjectUnref>;
using TGstCapsPtr = std::unique_ptr<GstCaps, TGstCapsUnref>;
using TGstSamplePtr = std::unique_ptr<GstSample, TGstSampleUnref>;
using TGstStructurePtr = std::unique_ptr<GstStructure, TGstStructureFree>;

// HRESULT-style codes of the build messages.
inline constexpr uint32_t kE_FAIL = 0x80004005;
inline constexpr uint32_t kE_NOINTERFACE = 0x80004002;
inline constexpr uint32_t kREGDB_E_CLASSNOTREG = 0x80040154; // a GStreamer element is missing
inline constexpr uint32_t kVFW_E_CANNOT_CONNECT = 0x80040217;
inline constexpr uint32_t kWin32FileNotFound = 0x80070002;
inline constexpr uint32_t kWin32AccessDenied = 0x80070005;

// Raises "DirectShow connection failed: %s (HRESULT $%.8x)".
[[noreturn]] void RaiseConnectionFailed(const std::string& message, uint32_t code);

// Starts GStreamer once per process.
void EnsureGStreamer();

// The devices in enumeration order: the test and demo devices of VISTREL_TEST_DEVICES, then
// the "Video/Source" devices of every device provider but PipeWire's, by the providers' rank.
std::vector<TGstPtr<GstDevice>> EnumerateVideoDevices();
// The display name of a device (empty when it has none).
std::string DeviceName(GstDevice* device);
// True for a demo device backed by a video file, which plays in a loop.
bool DeviceLoops(GstDevice* device);

// One capability: a caps structure with one media subtype.
struct TVXCapability {
    TGstStructurePtr Structure;
    TVXGuid Subtype;
    bool HasSubtype = false;
    TVXVideoFormat Format;
};
// The capabilities of a caps, a structure per subtype (format lists are split), in order.
std::vector<TVXCapability> CapabilitiesOf(const GstCaps* caps);
// The subtype name of a fixed caps structure ("" when it has none).
std::string SubtypeNameOf(const GstStructure* structure);
// True when a pad carries raw video (its current caps, else what it can carry).
bool IsRawVideoPad(GstPad* pad);
// Width, height and frame duration (100-ns units, 0 unknown) of fixed caps.
bool VideoCapsGeometry(const GstCaps* caps, int& width, int& height, int64_t& frameTime);

// The index of the capability a request chooses among `caps` (-1 none): the candidates
// offer the size (within their range, on their steps, matching a fixed size) and, when
// `requested` is given, that subtype. A bit rate above 0 must match, the last match winning;
// otherwise the first with the strictly highest rate wins. Candidates of the `preferred`
// subtype (only without `requested`) win over the others if there are any.
int ChooseCapability(const std::vector<TVXCapability>& caps, int width, int height,
                     const TVXGuid* requested, const TVXGuid* preferred, uint32_t bitRate);
// The caps a device runs with: the chosen capability, else its own first capability made
// fixed; null when the device declares none.
TGstCapsPtr StreamCapsFor(GstDevice* device, const GstStructure* chosen);

struct TVXGraph;
// The format the graph runs with: a device's negotiated caps, else the capability it was
// opened with; without a device, the caps the grabber has seen (also while opening a file).
TGstCapsPtr ActiveCaps(TVXGraph& graph);
// The frame duration (100-ns units) from the times (seconds) of the first samples: the
// smallest difference between neighbours above 0.0001 s; 0 when there is none. A sample
// without a time (kNoSampleTime) gives no difference with either neighbour.
inline constexpr double kNoSampleTime = std::numeric_limits<double>::quiet_NaN();
int64_t FrameTimeFromSampleTimes(const double* times, int count);

// The open pipeline and what the engine reaches in it.
struct TVXGraph {
    explicit TVXGraph(TVXDirectShow& owner);
    ~TVXGraph();

    // The pipeline's state change. The graph is handed to the streaming threads before it
    // and taken back after it: a change to NULL or READY returns once they have stopped.
    GstStateChangeReturn SetState(GstState state);

    TVXDirectShow& Owner;
    GstElement* Pipeline = nullptr; // owned
    GstElement* Source = nullptr;   // the device's element, in the pipeline
    GstElement* FileSource = nullptr;
    GstElement* Converter = nullptr;
    GstElement* Grabber = nullptr; // appsink, when GrabFrames
    GstElement* Renderer = nullptr;
    bool Loops = false;             // a demo device: end of stream seeks back to the start
    bool StreamConfig = false;      // a device source whose format is known
    TGstCapsPtr StreamCaps;         // device input: the fixed capability it runs with, if any
    TGstCapsPtr PrerolledCaps;      // file input: the caps the grabber saw while opening
    int64_t PrerolledDuration = -1; // file input: nanoseconds, -1 unknown
    // The unit of positions and durations; a new graph counts in media time.
    TVXTimeUnit TimeUnit = tuMediaTime;
    std::atomic<bool> VideoLinked{false};
    std::atomic<bool> NoMorePads{false};
    std::atomic<bool> Busy{false}; // the device reported that it is in use elsewhere

    // The newest sample (the grabber keeps nothing else).
    std::mutex SampleMutex;
    TGstSamplePtr Latest;
    std::atomic<int64_t> LatestArrival{0}; // steady clock, nanoseconds

    // Frame-time measuring: sample times (seconds) of the first 8 samples of one measurement.
    std::atomic<bool> Measuring{false};
    std::atomic<int> MeasureCount{0};
    std::atomic<double> MeasureTimes[8] = {};

    // Graph events, bounded.
    std::mutex EventMutex;
    std::deque<int> Events;
    void QueueEvent(int code);

    // The bus thread turns end of stream and errors into graph events.
    std::thread BusThread;
    void StartBusThread();
    void StopBusThread();
    void RunBus();
};

} // namespace vistrel

namespace vistrel {

// The bound device and the capability chosen for it.
struct TVXDirectShow::TVXBinding {
    TGstPtr<GstDevice> Device;
    TGstStructurePtr Chosen; // null: the device's own format
};

// The engine's own object on its thread, through which frame and graph events reach the
// notify receiver. The streaming and bus threads post only to it; it lives as long as the
// engine, which stops those threads before it goes, so they never name an object another
// thread may destroy. On the engine's thread it hands each event to the receiver attached
// at that moment (none: the event is dropped). No event waits at a receiver: re-attaching
// leaves nothing queued at the old one, and events still waiting when the engine is
// destroyed go with it. FramePending bounds the frame events in flight to one: it is set
// when one is posted and cleared when Qt deletes it (after delivery or when dropped).
struct TVXDirectShow::TVXReceiver : public QObject {
    explicit TVXReceiver(TVXDirectShow& engine)
        : Engine(engine) {}
    bool event(QEvent* e) override;

    TVXDirectShow& Engine;
    std::mutex Mutex;         // guards Target and Attached
    QPointer<QObject> Target; // set and read on the engine's thread
    bool Attached = false;    // read by the posting threads
    std::shared_ptr<std::atomic<bool>> FramePending = std::make_shared<std::atomic<bool>>(false);
};

} // namespace vistrel
