// TVistrelIO: the non-visual component that reads image files into a bitmap: its own, or
// the bitmap of the view it is attached to. It chooses the format (extension, then
// content), opens the file, hands the stream to the format's reader, reports progress and
// the start and end of the work, and makes the attached view show the new image.
//
// Reads run on the calling thread, or, when the attached view asks for asynchronous
// loading, on a background read thread; a read thread writes only the target bitmap and
// the parameters, and reaches the view through events posted to its receiver object
// (QCoreApplication::postEvent), numbered as the view messages 8024, 8026, 8046, 8047.
//
// Failures: a file that cannot be opened raises EVXFileOpenError ("Cannot open file
// \"%s\". %s") out of the read call; an unknown format or bad data ends in WorkAborted
// (result false) with EndWork(vxftAborted) for the unknown format.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QEvent>

#include "bitmaps/pixel_types.h"
#include "io/format_registry.h"
#include "io/io_params.h"
#include "io/progress.h"

class QObject;

namespace vistrel {

class TVXBitmap;
class TVXStream;
class TVistrelIO;

// View messages, posted as QEvent types QEvent::User + the number.
inline constexpr int VM_IMAGE_LOADED = 8024;
inline constexpr int VM_IO_WORK = 8026;
inline constexpr int VM_IO_PROGRESS = 8046;
inline constexpr int VM_IO_FINISHED = 8047;

QEvent::Type IOEventType(int message);

// An event posted to the attached view's receiver by a read thread. The view hands it
// back to `io->DeliverEvent` on the GUI thread (the component may be gone only after the
// view dropped it, so the pointer stays valid while the view holds the component).
class TVXIOEvent : public QEvent {
public:
    TVXIOEvent(int message, TVistrelIO* io, intptr_t wParam, intptr_t lParam)
        : QEvent(IOEventType(message))
        , Message(message)
        , IO(io)
        , WParam(wParam)
        , LParam(lParam) {}
    const int Message;
    TVistrelIO* const IO;
    const intptr_t WParam, LParam;
};

// What an I/O component needs from the view it is attached to; the view layer implements
// it. Every call is made on the GUI thread, except IOViewReceiver.
class TVXIOView {
public:
    // The bitmap of the view's current layer, or none when that layer holds no bitmap.
    virtual TVXBitmap* IOViewBitmap() = 0;
    // Multi-image views do not accept an I/O component.
    virtual bool IOViewIsMultiImage() const = 0;
    virtual bool IOViewHasParent() const = 0;
    // The object posted events go to (its event handler calls TVistrelIO::DeliverEvent).
    virtual QObject* IOViewReceiver() = 0;
    // The view asks for asynchronous loading and its current layer is layer 0.
    virtual bool IOViewWantsAsyncLoad() const = 0;
    // The view's work handler (raises OnBeforeLoadImage, OnImageLoaded, OnIONotify).
    virtual void IOViewWork(TVistrelIO& io, int kind) = 0;
    // Shows a newly read image: cause ucNewImage, Update, NotifyImageChanged(0).
    virtual void IOViewImageLoaded(TVistrelIO& io) = 0;
    virtual void IOViewSetModified(bool modified) = 0;
    virtual TVXColor IOViewBackground() const = 0;
    virtual void SetIOViewBackground(TVXColor color) = 0;

protected:
    ~TVXIOView() = default;
};

// Objects a component owns for layers above it (the capture engine).
class TVXIOExtension {
public:
    virtual ~TVXIOExtension() = default;
};

class TVistrelIO final : public TIOParamsHost {
public:
    TVistrelIO();
    ~TVistrelIO();
    TVistrelIO(const TVistrelIO&) = delete;
    TVistrelIO& operator=(const TVistrelIO&) = delete;

    // --- target and attachment ---
    // The bitmap reads go into: the attached view's current bitmap, else the own bitmap.
    TVXBitmap* TargetBitmap();
    bool OwnsTargetBitmap() const { return view_ == nullptr; }
    TVXIOView* AttachedVistrel() const { return view_; }
    // Attaches to a view (none: detaches, creating an own bitmap again). A multi-image
    // view is refused and leaves the attachment unchanged.
    void SetAttachedVistrel(TVXIOView* view);
    // Called by the view when it goes away.
    void ViewDestroyed(TVXIOView* view);

    // The parameters: the target bitmap's own, when it has them, else the component's.
    TIOParams& Params();

    std::atomic<bool> WorkAborted{false};
    bool AsyncRead = false;

    // Published settings.
    bool AutoAdjustDPI = false;
    bool AutoConvertFormat = true;
    bool WicFastLoading = false;
    bool FilteredAdjustDPI = true;
    bool StreamHeaders = false;
    bool NativePixelFormat() { return Params().NativePixelFormat; }
    void SetNativePixelFormat(bool on) { Params().NativePixelFormat = on; }
    TVXColor Background() const;
    void SetBackground(TVXColor color);

    // Events.
    TVXProgressEvent OnProgress;                   // (sender, percent)
    std::function<void(TVistrelIO&)> OnFinishWork; // (sender)

    // The capture engine slot (created by the capture layer on first use).
    std::unique_ptr<TVXIOExtension> CaptureEngine;

    // --- reading ---
    // A name with "::" reads the image index behind it. Returns not WorkAborted.
    bool OpenImageFile(const std::string& fileName, bool contentFallback);
    bool ReadFileAs(const std::string& fileName, int formatId);
    bool ReadJpegFile(const std::string& fileName);
    // Reads a JPEG stream; with `skipWrapper` a leading 12-byte "JFIF" wrapper (the
    // library's own: "JFIF", a zero byte, the data length in bytes 8 to 11) is passed
    // over, and a length the stream cannot hold raises "Read Error".
    bool ReadJpegStreamInto(TVXStream& stream, bool skipWrapper);

    // --- formats ---
    int DetectFileFormat(const std::string& fileName, int mode);
    int DetectStreamFormat(TVXStream& stream);
    int FormatFromExtension(const std::string& fileName);
    std::optional<TVXFileFormatInfo> FormatInfoById(int id);
    std::optional<TVXFileFormatInfo> FormatInfoByExtension(const std::string& extension);

    // --- notifications ---
    // Raises "Active layer does not contain a bitmap" (attached) or "Bitmap is invalid".
    void CheckTarget();
    [[nodiscard]] bool PrepareTarget();
    // `kind` must be a "before" kind (else "Unexpected Error (#11021)").
    void BeginWork(TVXIOWorkType kind);
    // `kind` must be an "after" kind or vxftAborted (else "Unexpected Error (#11022)").
    void EndWork(TVXIOWorkType kind);
    void DoProgress(void* sender, int percent);
    void ShowReadResult();
    // The work in progress (-1 for none).
    int WorkInProgress() const { return work_; }

    // Handles an event this component posted, on the GUI thread.
    void DeliverEvent(const TVXIOEvent& event);

    // Waits for running background reads; with `abort` asks them to stop first.
    void WaitForReads(bool abort);
    // Background reads running now.
    int RunningReads();

    // TIOParamsHost
    TVXBitmap* OwnerBitmap() override { return TargetBitmap(); }
    bool OwnerIsIOComponent() const override { return true; }

private:
    // AutoAdjustDPI after a read.
    void AdjustToResolution();
    bool OnReadThread() const;
    void Post(int message, intptr_t wParam, intptr_t lParam = 0);
    bool PostsToView() const;
    void StartReadThread(std::function<void()> work);
    TProgressRecord MakeProgressRecord();
    // Splits "name::index": stores the index, returns the name.
    std::string TakeImageIndex(const std::string& fileName);
    bool IsRemoteOrDeviceName(const std::string& name) const;
    bool AbortRead();

    TVXIOView* view_ = nullptr;
    std::unique_ptr<TVXBitmap> ownBitmap_;
    std::unique_ptr<TIOParams> params_;
    int work_ = -1;

    std::mutex threadsMutex_;
    std::condition_variable threadFinished_;
    int finishedSignals_ = 0;
    std::vector<std::thread> threads_;
    int running_ = 0;
};

} // namespace vistrel
