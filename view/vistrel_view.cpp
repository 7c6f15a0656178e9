/*
 * Builds and tears down the view, creates its I/O and processing components on demand, and turns
 * events and property changes into layout updates. Work posted by the I/O component and the
 * capture engine enters through event, which hands it on by event class. Bitmap changes, resizes
 * and setters mostly end in Update or UpdateFor, and image changes then reach the program's
 * handlers. The components, listeners and bitmap hold links back to the view, so the destructor
 * has to undo them in order.
 */
#include "view/vistrel_view.h"

#include "capture/capture_events.h"

#include <QCoreApplication>

namespace vistrel {

TVistrelView::TVistrelView(QWidget* parent)
    : TVXView(parent)
    // Black, not whatever the allocator handed out: until a picture arrives this pixel is
    // shown, and a processing step may take it as its picture.
    , bitmap_(std::make_unique<TVXBitmap>(1, 1, vx24RGB, static_cast<double>(kVXBlack))) {
    // Lets the bitmap reach the view through TVXBitmapOwner; the destructor takes the link back.
    bitmap_->OwnerView = this;
    // The back buffer is drawn row by row and shown as it is: it stays in memory.
    backBuffer_.SetFileThreshold(INT64_MAX);
    filterTemp_.SetFileThreshold(INT64_MAX);
    setMouseTracking(false);
    timer_.setInterval(210);
    connect(&timer_, &QTimer::timeout, this, [this] { SelectionStep(true); });
    // Started without any work pending: the first step on a visible view stops it again if there
    // is no selection and no countdown.
    timer_.start();
}

// Sources of new calls are shut off first, then those holding a pointer to the view are told while
// it is still whole. The bitmap is a member and outlives this body, so its owner link is cleared
// last.
TVistrelView::~TVistrelView() {
    destroying_ = true;
    DetachCaptureEngine();
    timer_.stop();
    // Runs over a copy, because a listener may call RemoveListener from ViewDestroyed and change
    // the list during the loop.
    for (TVXProcViewListener* l : std::vector<TVXProcViewListener*>(listeners_)) l->ViewDestroyed();
    proc_.reset();
    if (io_) io_->ViewDestroyed(this);
    io_.reset();
    bitmap_->OwnerView = nullptr;
}

TVistrelIO& TVistrelView::IO() {
    if (!io_) {
        io_ = std::make_unique<TVistrelIO>();
        io_->SetAttachedVistrel(this);
        // Copied once, at creation: a handler assigned to the view later does not reach an
        // existing component.
        if (OnProgress) io_->OnProgress = OnProgress;
        if (OnFinishWork) io_->OnFinishWork = OnFinishWork;
    }
    return *io_;
}

TVistrelProc& TVistrelView::Proc() {
    if (!proc_) {
        proc_ = std::make_unique<TVistrelProc>(this);
        proc_->SetAttachedVistrel(this);
        if (OnProgress)
            proc_->OnProgress = [this](TVistrelProc& p, int percent) {
                if (OnProgress) OnProgress(&p, percent);
            };
    }
    return *proc_;
}

int TVistrelView::ParamsResolutionX() const {
    // Reads io_ directly, since calling IO() would create the component just to answer a query.
    return io_ ? io_->Params().ResolutionX : 0;
}

// --- events -------------------------------------------------------------------------------

bool TVistrelView::event(QEvent* e) {
    if (auto* io = dynamic_cast<TVXIOEvent*>(e)) {
        // Only this view's own component posts here; it lives as long as the view holds it.
        if (io_ && io->IO == io_.get()) io_->DeliverEvent(*io);
        return true;
    }
    // Consumed with no action; event filters on the view get to see it before this point.
    if (e->type() == ViewEventType(VM_AFTER_UPDATE)) return true;
    if (auto* capture = dynamic_cast<TVXCaptureEvent*>(e)) {
        HandleCaptureEvent(*capture);
        return true;
    }
    return TVXView::event(e);
}

void TVistrelView::IOViewWork(TVistrelIO&, int kind) {
    if (kind == vxftBeforeLoad && OnBeforeLoadImage) OnBeforeLoadImage(*this);
    if (kind == vxftAfterLoad && OnImageLoaded) OnImageLoaded(*this);
    if (OnIONotify) OnIONotify(*this, kind);
}

void TVistrelView::IOViewImageLoaded(TVistrelIO&) {
    // The layout comes first, so the image-change handlers find the new picture already laid out.
    UpdateFor(ucNewImage);
    NotifyImageChanged(0);
}

void TVistrelView::NotifyImageChanged(int kind) {
    // Cleared before the handlers run, so a zoom they set themselves stays in force. Other kinds
    // keep the user's zoom.
    if (kind == 0) ManualZoom = false;
    if (OnImageChange) OnImageChange(*this);
    if (OnImageChangeEx) OnImageChangeEx(*this, kind);
}

void TVistrelView::BitmapChanged(int) {
    Update();
}

void TVistrelView::BitmapReplaced(TVXBitmap&) {
    Update();
}

// Adding a listener twice has no effect, so it is told of the view's end once. The view does not
// own listeners; they must remove themselves before they are deleted.
void TVistrelView::AddListener(TVXProcViewListener* listener) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void TVistrelView::RemoveListener(TVXProcViewListener* listener) {
    std::erase(listeners_, listener);
}

void TVistrelView::resizeEvent(QResizeEvent* e) {
    TVXView::resizeEvent(e);
    // A new size is handled like a changed bitmap, unless Update itself moved a bar.
    if (inUpdate_) return;
    BackgroundChanged();
    UpdateFor(ucAppearance);
}

void TVistrelView::focusInEvent(QFocusEvent* e) {
    TVXView::focusInEvent(e);
    // Posted, not sent, so it is delivered from the event loop after the focus change; the queue
    // takes ownership of the event.
    QCoreApplication::postEvent(this, new QEvent(ViewEventType(VM_AFTER_UPDATE)));
    update();
}

void TVistrelView::focusOutEvent(QFocusEvent* e) {
    TVXView::focusOutEvent(e);
    QCoreApplication::postEvent(this, new QEvent(ViewEventType(VM_AFTER_UPDATE)));
    update();
}

// --- setters ------------------------------------------------------------------------------

void TVistrelView::SetAutoStretch(bool on) {
    // Setting the same value again still counts after a manual zoom: it clears ManualZoom and so
    // resumes fitting.
    if (on == autoStretch_ && !ManualZoom) return;
    autoStretch_ = on;
    ManualZoom = false;
    if (DisplayOptions & vxdoDisableAutoFitWhenZoom) {
        if (on)
            Update();
        else if (zoomH_ > 100)
            SetZoomPercent(100);
    }
}

void TVistrelView::SetAutoShrink(bool on) {
    if (on == autoShrink_ && !ManualZoom) return;
    autoShrink_ = on;
    ManualZoom = false;
    if (DisplayOptions & vxdoDisableAutoFitWhenZoom) {
        if (on)
            Update();
        else if (zoomH_ < 100)
            SetZoomPercent(100);
    }
}

// Switching off means left and top, not the alignment that was set before.
void TVistrelView::SetCenter(bool on) {
    SetHorzAlign(on ? haCenter : haLeft);
    SetVertAlign(on ? vaCenter : vaTop);
}

void TVistrelView::SetHorzAlign(TVXHorzAlign align) {
    if (align == horzAlign_) return;
    horzAlign_ = align;
    UpdateFor(ucAlignment);
}

void TVistrelView::SetVertAlign(TVXVertAlign align) {
    if (align == vertAlign_) return;
    vertAlign_ = align;
    UpdateFor(ucAlignment);
}

void TVistrelView::SetZoomFilter(TResampleFilter filter) {
    // No early return for an equal value, because the active filter may differ from the chosen one
    // and is brought into line here.
    zoomFilter_ = activeZoomFilter_ = filter;
    Update();
}

void TVistrelView::SetEnableAlphaChannel(bool on) {
    if (on == enableAlpha_) return;
    enableAlpha_ = on;
    Update();
}

void TVistrelView::SetBackgroundOuter(TVXColor color) {
    if (color == backgroundOuter_) return;
    // This only schedules a paint, which runs later and so already uses the new colour.
    update();
    backgroundOuter_ = color;
    BackgroundChanged();
    UpdateFor(ucAppearance);
}

} // namespace vistrel
