// TVXDirectShow: the video capture engine. It lists the video sources of the machine (and
// the test and demo devices of VISTREL_TEST_DEVICES), binds one, picks one of its formats,
// builds one GStreamer pipeline ("the graph") that ends in a grabber, runs, pauses and stops
// it, and delivers frames: the streaming thread only posts VM_CAPTURE_FRAME to the notify
// receiver while FrameNotifyArmed; the GUI thread copies the newest sample with CopyFrameTo.
// The same engine plays a media file instead of a device (InputFileName).
//
// Threads: every operation runs on the thread that created the engine (the GUI thread),
// except that the streaming thread reads FrameNotifyArmed and posts frame events, and a bus
// thread per open graph posts graph events. They post to an object of the engine's own,
// which hands each event on the engine's thread to the receiver attached at that moment:
// nothing reaches a receiver after it was detached or replaced, nothing reaches one after
// the engine was destroyed, and a receiver may be destroyed at any time (it reads as none).
//
// Failures: the build raises EVXException "DirectShow connection failed: %s (HRESULT $%.8x)"
// with the step's message and a code (E_FAIL, E_NOINTERFACE, REGDB_E_CLASSNOTREG for a
// missing GStreamer element, VFW_E_CANNOT_CONNECT for caps that do not link, the Win32 form
// of the file error for files); the engine is closed afterwards. A device that vanishes or
// fails while running posts VM_CAPTURE_EVENT; TakeGraphEvent then yields vxdsEventDeviceLost
// (or vxdsEventErrorAbort) and leaves the engine closed and reusable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/vistrel_io.h"
#include "settings/fp_exceptions.h"

class QObject;

namespace vistrel {

class TVXBitmap;

// A media subtype identifier in the platform's GUID form. FOURCC subtypes have the form
// XXXXXXXX-0000-0010-8000-00AA00389B71 with the code's four characters in Data1, first
// character in the lowest byte.
struct TVXGuid {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0, Data3 = 0;
    uint8_t Data4[8] = {};
    friend bool operator==(const TVXGuid&, const TVXGuid&) = default;
};

// The FOURCC-form GUID of a four-character code.
TVXGuid FourCCSubtype(uint32_t fourcc);
// The subtype's name: a row of the subtype table, else the FOURCC characters when all four
// are printable (32..126), else empty.
std::string SubtypeToName(const TVXGuid& subtype);
// The subtype of a name: the table's row (any letter case), else a four-character name as a
// FOURCC; false for anything else.
bool NameToSubtype(const std::string& name, TVXGuid& subtype);
// Equal GUIDs, or two FOURCC subtypes whose codes agree with "a".."z" read as upper case.
bool SameSubtype(const TVXGuid& a, const TVXGuid& b);
// The analog standard names of a mask in table order, separated by one blank.
std::string AnalogStandardNames(uint32_t mask);

// One usable stream capability of the open device.
struct TVXVideoFormat {
    std::string SubtypeName;
    uint32_t BitsPerSecond = 0;
    std::string AnalogStandards;
    int SmallestWidth = 0, SmallestHeight = 0;
    int LargestWidth = 0, LargestHeight = 0;
    int WidthStep = 0, HeightStep = 0;
    int DefaultWidth = 0, DefaultHeight = 0; // 0: any
};

enum TVXStartResult { srFailed, srStarted, srNoResources };
enum TVXGraphState { grStopped, grPaused, grRunning };
enum TVXTimeUnit { tuNone, tuFrame, tuSample, tuField, tuByte, tuMediaTime };
enum TVXDeviceDialogKind { ddVideoSource = 0, ddFileSource = 1, ddCrossbar = 4, ddTuner = 5 };
enum TVXDialogTarget { dtFilter = 0, dtInputPin = 1, dtOutputPin = 2 };

// Graph event codes TakeGraphEvent yields.
inline constexpr int vxdsEventComplete = 1;   // end of stream
inline constexpr int vxdsEventErrorAbort = 3; // the stream stopped on an error
inline constexpr int vxdsEventDeviceLost = 0x1F;

struct TVXGraph;
class TVXDirectShow;

// Shows the modal dialog of ShowDeviceDialog: the controls of `kind`'s object (dtFilter) or
// the stream format (dtOutputPin); true when it closed normally. The capture dialogs
// library installs it (InstallDeviceDialogs, capture/dialogs); without a presenter the
// engine shows nothing and ShowDeviceDialog returns false unless asked in query-only mode.
using TVXDeviceDialogPresenter = bool (*)(TVXDirectShow& engine, TVXDeviceDialogKind kind,
                                          TVXDialogTarget target);
void SetDeviceDialogPresenter(TVXDeviceDialogPresenter presenter);

class TVXDirectShow : public TVXIOExtension {
public:
    TVXDirectShow();
    ~TVXDirectShow() override;
    TVXDirectShow(const TVXDirectShow&) = delete;
    TVXDirectShow& operator=(const TVXDirectShow&) = delete;

    // --- devices and formats ---
    // The device names in enumeration order; filled when empty, never refreshed otherwise.
    const std::vector<std::string>& ListVideoDevices();
    // Binds the `instance`-th device named like entry `index` (index < 0 unbinds; an index
    // beyond the list changes nothing) and applies the format: width or height 0 keeps the
    // device's own; an unknown subtype name raises "Unknown video format: \"%s\"".
    void SelectVideoDevice(int index, int instance = 0, int width = 0, int height = 0,
                           const std::string& subtypeName = {}, uint32_t bitRate = 0);
    bool HasVideoDevice() const;
    // The bound device's capabilities, refilled by OpenGraph.
    int FormatCount() const { return static_cast<int>(formats_.size()); }
    // Raises "Index out of bounds (%d)".
    const TVXVideoFormat& FormatEntry(int index) const;
    // The format the graph runs with (0, 0, "" when unknown).
    bool QueryActiveFormat(int& width, int& height, std::string& formatName);

    // --- graph ---
    void OpenGraph();
    void CloseGraph();
    bool IsConnected() const;
    TVXStartResult StartGraph();
    void PauseGraph();
    void StopGraph();
    TVXGraphState GraphState();
    // The unit of positions and durations: media time (100 ns, what a new graph counts in) or
    // frames; other units leave it unchanged. A closed engine has none.
    void SetTimeUnit(TVXTimeUnit unit);
    TVXTimeUnit TimeUnit() const;
    int64_t StreamDuration();
    int64_t StreamPosition();
    // Seeks and waits up to 10 s for the graph to settle.
    void SeekTo(int64_t position);
    // Settings read by the next OpenGraph.
    bool GrabFrames = false;
    std::string InputFileName;
    // Frames one by one (with GrabFrames): the grabber keeps every frame in order, up to a
    // few ahead, instead of the newest at the clock's pace, and posts no frame events;
    // StepFrameTo takes them. An input file plays in a loop. With StepWidth and StepHeight
    // both above 0 the frames are scaled to that size on the streaming thread.
    bool StepFrames = false;
    int StepWidth = 0, StepHeight = 0;

    // --- frame delivery ---
    // The receiver of VM_CAPTURE_FRAME / VM_CAPTURE_EVENT (null detaches); it lives on the
    // engine's thread and is handed each event there with QCoreApplication::sendEvent.
    void AttachNotifyWindow(QObject* receiver, int frameMessage, int eventMessage);
    QObject* NotifyWindow() const;
    int FrameMessage() const { return frameMessage_; }
    int EventMessage() const { return eventMessage_; }
    // Frame events are posted only while set; the view clears it while its handler runs.
    std::atomic<bool> FrameNotifyArmed{true};
    // Copies the newest sample into `target` as an upright vx24RGB picture at the frame's
    // size (`keepSize` has no effect). Raises "Invalid Destination" for no target and
    // "Invalid Source" for a sample too small for its frame; without a sample it returns
    // leaving the pixels alone.
    void CopyFrameTo(TVXBitmap* target, bool keepSize = false);
    // With StepFrames: waits up to `timeoutMs` for the next frame and copies it into `target`
    // as CopyFrameTo does; at the end of an input file it starts again from the beginning.
    // False when no frame came in time (the stream failed or ended for good), or no graph.
    bool StepFrameTo(TVXBitmap* target, int timeoutMs);
    // Takes one graph event; false when none is queued.
    bool TakeGraphEvent(int& code);
    // The frame duration in 100-ns units: the stream's declared rate, else measured by
    // running the graph (files only); 0 when unknown.
    int64_t MeasureFrameTime();

    // --- device controls ---
    // The V4L2 video inputs of the device, refilled by OpenGraph.
    const std::vector<std::string>& CrossbarInputNames() const { return crossbarInputs_; }
    int CrossbarInput();
    void SetCrossbarInput(int index);
    void TuneChannel(int channel);
    bool HasSignal();
    bool ShowDeviceDialog(TVXDeviceDialogKind kind, TVXDialogTarget target, bool queryOnly);

    // For the dialogs: the source element's controls, as (name, minimum, maximum, value).
    struct TVXControl {
        std::string Name;
        int Minimum = 0, Maximum = 0, Value = 0;
    };
    std::vector<TVXControl> DeviceControls(TVXDeviceDialogKind kind);
    void SetDeviceControl(TVXDeviceDialogKind kind, const std::string& name, int value);
    // The bound device's list position and instance (-1 when none).
    int BoundDeviceIndex() const { return boundIndex_; }
    int BoundDeviceInstance() const { return boundInstance_; }

    // When the newest sample reached the grabber (steady clock, nanoseconds; 0 none).
    int64_t LatestSampleArrival() const;

    // Internal: the graph's streaming and bus threads post through this (to the engine's own
    // receiver object, never to the receiver itself).
    void PostToReceiver(int which);
    // Internal: the open pipeline (null when closed), for the capture layer and its tests.
    TVXGraph* Graph() const { return graph_.get(); }

private:
    friend struct TVXGraph;
    void ApplyFormat(int width, int height, const std::string& subtypeName, uint32_t bitRate);
    void RefillFormats();
    void RefillCrossbarInputs();

    std::vector<std::string> deviceNames_;
    std::vector<TVXVideoFormat> formats_;
    std::vector<std::string> crossbarInputs_;
    std::unique_ptr<TVXGraph> graph_;
    struct TVXBinding;
    std::unique_ptr<TVXBinding> binding_;
    int boundIndex_ = -1, boundInstance_ = -1;

    struct TVXReceiver;
    std::unique_ptr<TVXReceiver> receiver_;
    int frameMessage_ = 0, eventMessage_ = 0;
};

// The capture engine of an I/O component, created on first use. Each access attaches the
// engine to the receiver of the view the component is attached to (messages 8044, 8045)
// when the engine has no notify receiver yet.
TVXDirectShow& CaptureEngine(TVistrelIO& io);

} // namespace vistrel
