/*
 * Loads image files into a target bitmap, either the attached view's or one the component owns,
 * and reports start, progress and end to the view and the event handlers. OpenImageFile picks a
 * format by extension and then by content; ReadFileAs sends JPEG down its own path and other
 * formats to the read function of their registry entry. A background read runs the same method
 * again on a thread, where OnReadThread is true; its notifications travel as posted events and
 * come back through DeliverEvent. WorkAborted is shared with the reader and carries both
 * cancellation and failure.
 */
#include "io/vistrel_io.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "bitmaps/bitmap.h"
#include "io/format_detection.h"
#include "io/io_settings.h"
#include "io/jpeg_reader.h"
#include "io/vx_stream.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

namespace vistrel {

namespace {

// The component whose read thread this is, if any.
thread_local const TVistrelIO* tReadThreadOf = nullptr;

constexpr int kBufferedReaderSize = 65536;
constexpr int kWrapperSize = 12;

std::string Lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 127 go through
    // unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool EndsWithNoCase(const std::string& name, const char* ext) {
    // Only the name is lowered, so ext has to be passed in lower case.
    const std::string l = Lower(name), e = ext;
    return l.size() >= e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0;
}

// Restores AsyncRead on every exit of a read call.
class AsyncReadScope {
public:
    explicit AsyncReadScope(bool& flag)
        : flag_(flag)
        , saved_(flag) {}
    ~AsyncReadScope() { flag_ = saved_; }

private:
    bool& flag_;
    bool saved_;
};

} // namespace

QEvent::Type IOEventType(int message) {
    // Qt keeps the types below QEvent::User (1000) for itself, so message 5 becomes type 1005; the
    // sum must not pass QEvent::MaxUser (65535).
    return static_cast<QEvent::Type>(QEvent::User + message);
}

TVistrelIO::TVistrelIO()
    : ownBitmap_(std::make_unique<TVXBitmap>()) {
    params_ = std::make_unique<TIOParams>(this);
}

TVistrelIO::~TVistrelIO() {
    // Read threads use this object, so they have to end before its members go. Passing false lets
    // a running read finish instead of cancelling it.
    WaitForReads(false);
    params_.reset();
    CaptureEngine.reset();
    ownBitmap_.reset();
}

// --- target and attachment ---

TVXBitmap* TVistrelIO::TargetBitmap() {
    return view_ ? view_->IOViewBitmap() : ownBitmap_.get();
}

void TVistrelIO::SetAttachedVistrel(TVXIOView* view) {
    if (view == view_) return;
    if (view && view->IOViewIsMultiImage()) return;
    // From here on exactly one target source is in place: attaching drops the component's own
    // bitmap with its picture, and detaching creates a fresh one.
    view_ = view;
    if (view_)
        ownBitmap_.reset();
    else if (!ownBitmap_)
        ownBitmap_ = std::make_unique<TVXBitmap>();
}

void TVistrelIO::ViewDestroyed(TVXIOView* view) {
    if (view == view_) SetAttachedVistrel(nullptr);
}

TIOParams& TVistrelIO::Params() {
    if (TVXBitmap* target = TargetBitmap())
        if (TIOParams* own = target->ExistingParams()) return *own;
    // Reached when there is no target or the target has no parameters yet. Because the answer can
    // change with the target, callers ask again rather than keep the reference across a change of
    // view.
    return *params_;
}

TVXColor TVistrelIO::Background() const {
    return view_ ? view_->IOViewBackground() : kVXWhite;
}

void TVistrelIO::SetBackground(TVXColor color) {
    if (view_) view_->SetIOViewBackground(color);
}

// --- formats ---

int TVistrelIO::DetectFileFormat(const std::string& fileName, int mode) {
    return vistrel::DetectFileFormat(fileName, mode);
}
int TVistrelIO::DetectStreamFormat(TVXStream& stream) {
    return vistrel::DetectStreamFormat(stream);
}
int TVistrelIO::FormatFromExtension(const std::string& fileName) {
    return vistrel::FormatFromExtension(fileName);
}
std::optional<TVXFileFormatInfo> TVistrelIO::FormatInfoById(int id) {
    return vistrel::FormatInfoById(id);
}
std::optional<TVXFileFormatInfo> TVistrelIO::FormatInfoByExtension(const std::string& extension) {
    return vistrel::FormatInfoByExtension(extension);
}

// --- reading ---

std::string TVistrelIO::TakeImageIndex(const std::string& fileName) {
    // "scan.tif::3" stores index 3 and returns "scan.tif". A name without "::" leaves the stored
    // index alone, so ReadFileAs can parse the already stripped name again without losing what
    // OpenImageFile found.
    const size_t at = fileName.find("::");
    if (at == std::string::npos) return fileName;
    const std::string index = fileName.substr(at + 2);
    int value = 0;
    bool digits = !index.empty();
    for (char c : index) digits = digits && c >= '0' && c <= '9';
    // At most nine digits are converted, which keeps the value within int and std::stoi from
    // throwing. An empty, longer or non-numeric index gives 0.
    if (digits && index.size() < 10) value = std::stoi(index);
    Params().SetImageIndex(value);
    return fileName.substr(0, at);
}

bool TVistrelIO::IsRemoteOrDeviceName(const std::string& name) const {
    const std::string l = Lower(name);
    if (l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0 || l.rfind("ftp://", 0) == 0)
        return true;
    if (name.rfind("WPD:", 0) == 0) return true;
    return name.rfind("\\\\?\\", 0) == 0 && (name.size() < 6 || name[5] != ':');
}

// Downloads, portable devices, video and archives have no reader in this library: they
// end like an unknown format.
bool TVistrelIO::AbortRead() {
    WorkAborted = true;
    EndWork(vxftAborted);
    return false;
}

bool TVistrelIO::OpenImageFile(const std::string& fileName, bool contentFallback) {
    // The flag starts as failed and is cleared only once a read really begins, so early exits
    // leave it set.
    WorkAborted = true;
    const std::string name = TakeImageIndex(fileName);
    if (IsRemoteOrDeviceName(name)) return AbortRead();
    const int id =
        EndsWithNoCase(name, ".avi") ? static_cast<int>(ioAVI) : FormatFromExtension(name);
    bool result = false;
    if (id != 0) result = ReadFileAs(name, id);
    int id2 = 0;
    if (!result && contentFallback) {
        id2 = DetectFileFormat(name, dmContent);
        // The content is tried only if it points to another format than the extension did, so the
        // same reader does not fail twice on one file.
        if (id2 != id) result = ReadFileAs(name, id2);
    }
    // In this case no ReadFileAs call was made that could have reported the end, so it is reported
    // here.
    if (id == 0 && (!contentFallback || id2 == 0)) EndWork(vxftAborted);
    return result;
}

bool TVistrelIO::ReadFileAs(const std::string& fileName, int formatId) {
    // An attached view without a bitmap in its current layer is CheckTarget's to report.
    if (!view_ && !ownBitmap_) return false;
    // AsyncRead may be switched on below for this one call; the scope puts the caller's setting
    // back on return or exception.
    AsyncReadScope asyncScope(AsyncRead);
    const std::string name = TakeImageIndex(fileName);
    if (IsRemoteOrDeviceName(name)) return AbortRead();
    if (name.empty()) return AbortRead();
    int id = formatId;
    if (id == 0) id = DetectFileFormat(name, dmContent);
    if (id == 0) return AbortRead();
    if (id != ioLYR) CheckTarget();
    if (id == ioAVI) return AbortRead();

    const std::optional<TVXFileFormatInfo> entry = FormatInfoById(id);
    if (!entry) return AbortRead(); // includes video files: no video reader here

    // Earlier background reads write to the same bitmap and parameters, so they are cancelled and
    // joined before a new one starts. On a read thread this is skipped, since the thread would
    // wait for itself.
    if (view_ && view_->IOViewWantsAsyncLoad() && !OnReadThread()) {
        WaitForReads(true);
        AsyncRead = true;
    }
    if (entry->BuiltIn && id == ioJPEG) return ReadJpegFile(name);

    // Application formats, and built-in formats without a reader of their own here.
    WorkAborted = true;
    Params().ResetMetadata();
    Params().FileName.clear();
    Params().FileType = 0;
    if (!entry->ReadFunction) {
        EndWork(vxftAborted);
        return false;
    }
    // The thread enters ReadFileAs again with the resolved name and id and gets past this test
    // because OnReadThread is then true. The true returned here means that the read has started,
    // not that it succeeded.
    if (AsyncRead && !OnReadThread()) {
        StartReadThread([this, name, id] { ReadFileAs(name, id); });
        return true;
    }
    if (!PrepareTarget()) return false;
    BeginWork(vxftBeforeLoad);
    TVXFileStream file(name);
    // Cleared after the file is opened, so an exception from opening it leaves the read marked as
    // aborted.
    WorkAborted = false;
    Params().FileName = name;
    Params().FileType = id;
    TProgressRecord progress = MakeProgressRecord();
    try {
        entry->ReadFunction(file, *TargetBitmap(), Params(), false, progress);
    } catch (...) {
        // The start was already announced, so the end is announced too before the exception goes
        // on to the caller or to the catch of the read thread.
        EndWork(vxftAfterLoad);
        throw;
    }
    if (AutoAdjustDPI) AdjustToResolution();
    ShowReadResult();
    EndWork(vxftAfterLoad);
    return !WorkAborted;
}

bool TVistrelIO::ReadJpegFile(const std::string& fileName) {
    CheckTarget();
    // As in ReadFileAs, true only tells that the thread was started; the second entry on that
    // thread does the reading.
    if (AsyncRead && view_ && !OnReadThread()) {
        StartReadThread([this, fileName] { ReadJpegFile(fileName); });
        return true;
    }
    WorkAborted = true;
    TVXFileStream file(fileName);
    TVXBufferedStream buffered(file, kBufferedReaderSize);
    const bool result = ReadJpegStreamInto(buffered, false);
    Params().FileName = fileName;
    return result;
}

bool TVistrelIO::ReadJpegStreamInto(TVXStream& stream, bool skipWrapper) {
    WorkAborted = !PrepareTarget();
    if (WorkAborted) return false;
    BeginWork(vxftBeforeLoad);
    TIOParams& params = Params();
    params.ResetMetadata();

    bool wrapped = false;
    int64_t wrappedLength = 0, wrapperStart = 0;
    if (skipWrapper) {
        wrapperStart = stream.Position();
        uint8_t header[kWrapperSize];
        // The 12-byte wrapper starts with "JFIF" and a zero byte and holds the data length in
        // bytes 8 to 11, low byte first: 10 27 00 00 is 10000. If the marker is absent, the
        // position goes back so that the decoder sees these bytes.
        if (stream.Read(header, kWrapperSize) < kWrapperSize) {
            WorkAborted = true;
            EndWork(vxftAfterLoad);
            return false;
        }
        wrapped = std::memcmp(header, "JFIF\0", 5) == 0;
        if (wrapped)
            wrappedLength =
                static_cast<int32_t>(uint32_t{header[8]} | uint32_t{header[9]} << 8 |
                                     uint32_t{header[10]} << 16 | uint32_t{header[11]} << 24);
        else
            stream.SetPosition(wrapperStart);
    }
    // A wrapper declaring a length the stream cannot hold is refused before decoding.
    if (wrapped &&
        (wrappedLength < 0 || wrapperStart + kWrapperSize + wrappedLength > stream.Size()))
        throw EVXException(vxmReadError);

    TVXBitmap& target = *TargetBitmap();
    target.RemoveAlpha(false, kVXWhite);
    TProgressRecord progress = MakeProgressRecord();
    ReadJpegStream(stream, nullptr, target, params, progress, false, false, true, false, true, true,
                   -1, params.NativePixelFormat);

    // A resolution of 1 x 1 is taken as no real resolution, and the EXIF data is asked instead.
    if (params.ResolutionX == 1 && params.ResolutionY == 1) params.SetResolutionFromExif();
    params.SetResolution(-1, -1);
    // Leaves the stream right behind the wrapped data, however far the decoder read: start 0 and
    // length 10000 give position 10012.
    if (wrapped) stream.SetPosition(wrapperStart + kWrapperSize + wrappedLength);
    if (AutoAdjustDPI) AdjustToResolution();

    params.FileType = ioJPEG;
    ShowReadResult();
    target.SetModified(false);
    if (view_ && !OnReadThread()) view_->IOViewSetModified(false);
    // Taken before EndWork, because the handlers called there may start another read that changes
    // WorkAborted.
    const bool result = !WorkAborted;
    EndWork(vxftAfterLoad);
    return result;
}

// Pixels that are not square on paper (different horizontal and vertical resolutions, as
// in fax pages) are made square: the axis with the lower resolution is stretched to the
// higher one, filtered or by nearest neighbour as FilteredAdjustDPI says, and both
// resolutions become the higher. A stretch that would pass the largest picture area the
// readers accept is not done.
void TVistrelIO::AdjustToResolution() {
    TVXBitmap* target = TargetBitmap();
    TIOParams& params = Params();
    const int rx = params.ResolutionX, ry = params.ResolutionY;
    if (WorkAborted || target == nullptr || target->IsEmpty() || rx <= 0 || ry <= 0 || rx == ry)
        return;
    const int high = std::max(rx, ry);
    const double w = target->Width(), h = target->Height();
    // At 200 x 100 dpi a picture of 1000 x 500 keeps its width and gets the height 500 * 200 / 100
    // = 1000, with both resolutions 200.
    const double width = rx < ry ? std::round(w * ry / rx) : w;
    const double height = ry < rx ? std::round(h * rx / ry) : h;
    // The size is compared as double, so neither the product nor the later casts to int can
    // overflow.
    if (width > INT32_MAX || height > INT32_MAX ||
        width * height > static_cast<double>(IOSettings().MaxJpegPixels))
        return;
    target->Resample(static_cast<int>(width), static_cast<int>(height),
                     FilteredAdjustDPI ? VXGlobalSettings().DefaultResampleFilter : rfNone);
    params.SetResolution(high, high);
    params.SetWidth(target->Width());
    params.SetHeight(target->Height());
}

// --- notifications ---

void TVistrelIO::CheckTarget() {
    if (view_) {
        bool hasBitmap = false;
        // The view is asked on its receiver's thread. The blocking call allows the lambda to write
        // to a local variable, but it needs that thread to process events, which WaitForReads does
        // while it waits on the GUI thread.
        if (OnReadThread() && view_->IOViewReceiver())
            QMetaObject::invokeMethod(
                view_->IOViewReceiver(),
                [this, &hasBitmap] { hasBitmap = view_->IOViewBitmap() != nullptr; },
                Qt::BlockingQueuedConnection);
        else
            hasBitmap = view_->IOViewBitmap() != nullptr;
        if (!hasBitmap) throw EVXException("Active layer does not contain a bitmap");
        return;
    }
    if (!ownBitmap_) throw EVXException(vxmBitmapInvalid);
}

bool TVistrelIO::PrepareTarget() {
    CheckTarget();
    TVXBitmap* target = TargetBitmap();
    // The readers prepare the pixel format they write; a bitmap fed by a row source
    // cannot take pixels.
    return target && !target->HasRowSource();
}

bool TVistrelIO::OnReadThread() const {
    // The marker is thread-local and names the component, so a read thread of another TVistrelIO
    // does not count.
    return tReadThreadOf == this;
}

bool TVistrelIO::PostsToView() const {
    return view_ && view_->IOViewHasParent() && OnReadThread() && view_->IOViewReceiver();
}

void TVistrelIO::Post(int message, intptr_t wParam, intptr_t lParam) {
    // postEvent takes ownership of the event and deletes it after delivery, so it must come from
    // new and not be touched afterwards.
    QCoreApplication::postEvent(view_->IOViewReceiver(),
                                new TVXIOEvent(message, this, wParam, lParam));
}

void TVistrelIO::BeginWork(TVXIOWorkType kind) {
    if (kind != vxftBeforeLoad && kind != vxftBeforeSave && kind != vxftBeforeAcquire &&
        kind != vxftBeforeOther)
        throw EVXException(0, 11021);
    // work_ holds the running kind until EndWork sets it to -1.
    work_ = kind;
    if (view_ && view_->IOViewHasParent()) {
        if (OnReadThread()) {
            if (view_->IOViewReceiver()) Post(VM_IO_WORK, kind);
        } else {
            view_->IOViewWork(*this, kind);
        }
    }
}

void TVistrelIO::EndWork(TVXIOWorkType kind) {
    if (kind != vxftAfterLoad && kind != vxftAfterSave && kind != vxftAfterAcquire &&
        kind != vxftAfterOther && kind != vxftAborted)
        throw EVXException(0, 11022);
    if (view_ && view_->IOViewHasParent()) {
        if (OnReadThread()) {
            if (view_->IOViewReceiver()) Post(VM_IO_WORK, kind);
        } else {
            view_->IOViewWork(*this, kind);
        }
    }
    // Handlers get 100 percent for aborted work too, and before OnFinishWork, so a progress
    // display can be closed in either case.
    DoProgress(this, 100);
    if (OnFinishWork) {
        if (PostsToView())
            Post(VM_IO_FINISHED, 0);
        else
            OnFinishWork(*this);
    }
    work_ = -1;
}

void TVistrelIO::DoProgress(void* sender, int percent) {
    if (!OnProgress) return;
    if (PostsToView())
        Post(VM_IO_PROGRESS, percent);
    else
        OnProgress(sender, percent);
}

void TVistrelIO::ShowReadResult() {
    if (!view_) return;
    if (OnReadThread()) {
        if (view_->IOViewHasParent() && view_->IOViewReceiver()) Post(VM_IMAGE_LOADED, 1000, 0);
    } else {
        // Off the read thread the view is told directly, and has handled the new picture before
        // EndWork runs.
        view_->IOViewImageLoaded(*this);
    }
}

// Receiving side of Post: the handlers skipped on the read thread are called here. View and
// handlers are tested again because they may have changed while the event was queued.
void TVistrelIO::DeliverEvent(const TVXIOEvent& event) {
    switch (event.Message) {
    case VM_IO_WORK:
        if (view_) view_->IOViewWork(*this, static_cast<int>(event.WParam));
        break;
    case VM_IO_PROGRESS:
        // The event carries no sender, so the component itself is named as one.
        if (OnProgress) OnProgress(this, static_cast<int>(event.WParam));
        break;
    case VM_IO_FINISHED:
        if (OnFinishWork) OnFinishWork(*this);
        break;
    case VM_IMAGE_LOADED:
        if (view_) view_->IOViewImageLoaded(*this);
        break;
    }
}

TProgressRecord TVistrelIO::MakeProgressRecord() {
    TProgressRecord progress;
    progress.handler = [this](void* sender, int percent) { DoProgress(sender, percent); };
    progress.sender = this;
    // The record points at the component's own flag, so setting WorkAborted from another thread
    // reaches the running reader. The record must not outlive the component.
    progress.aborting = &WorkAborted;
    return progress;
}

// --- background reads ---

void TVistrelIO::StartReadThread(std::function<void()> work) {
    std::lock_guard lock(threadsMutex_);
    // Counted before the thread exists and under the lock, so WaitForReads cannot see 0 while a
    // read is starting.
    ++running_;
    threads_.emplace_back([this, work = std::move(work)] {
        tReadThreadOf = this;
        try {
            work();
        } catch (...) {
            // A failed background read ends as an aborted one; nobody is there to catch.
            WorkAborted = true;
        }
        tReadThreadOf = nullptr;
        // The lock makes the lower count and the signal appear together to a waiting thread. The
        // finished std::thread stays in threads_ until WaitForReads joins it.
        std::lock_guard done(threadsMutex_);
        --running_;
        ++finishedSignals_;
        threadFinished_.notify_all();
    });
}

int TVistrelIO::RunningReads() {
    std::lock_guard lock(threadsMutex_);
    return running_;
}

void TVistrelIO::WaitForReads(bool abort) {
    for (;;) {
        std::unique_lock lock(threadsMutex_);
        // Set again on each round, because a read that is just starting clears the flag and would
        // otherwise miss the cancellation.
        if (abort) WorkAborted = true;
        if (running_ == 0) break;
        // The wait is cut into 50 ms slices so that the GUI thread gets to its events between
        // them; a signal only leads back to the check of running_.
        const bool signalled = threadFinished_.wait_for(lock, std::chrono::milliseconds(50),
                                                        [this] { return finishedSignals_ > 0; });
        if (signalled) {
            finishedSignals_ = 0; // auto-reset
            continue;
        }
        // Event handlers run below may call RunningReads or start a read, both of which take this
        // mutex.
        lock.unlock();
        // Read threads may be waiting for the GUI thread: let it process its events.
        if (QCoreApplication::instance() &&
            QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents();
    }
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(threadsMutex_);
        // The threads are moved out first so that the joins run without the lock. Each must be
        // joined, since destroying a joinable std::thread ends the program.
        finished.swap(threads_);
    }
    for (std::thread& t : finished)
        if (t.joinable()) t.join();
}

} // namespace vistrel
