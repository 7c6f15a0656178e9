// TVistrelView: the image view. It shows one TVXBitmap (VXBitmap) in its client area:
// it decides the zoom (explicit, or fitted with AutoStretch/AutoShrink), the view origin,
// where the image lands, which part of the bitmap is visible and the tables that sample
// it, keeps the scroll bars, and paints through a client-sized 24-bit back buffer that is
// repainted only when something changed and shown with one drawImage.
//
// Update is what the rest of the system calls after changing the bitmap: it recomputes
// the layout and asks for a repaint, which Qt coalesces, so several Updates before a
// paint cost one paint. The view is also the receiver of the events other threads post:
// the I/O component's (8024, 8026, 8046, 8047) and the capture engine's (8044, 8045).
// Everything here runs on the GUI thread.
#pragma once

#include "bitmaps/bitmap.h"
#include "io/vistrel_io.h"
#include "proc/proc_view_link.h"
#include "proc/vistrel_proc.h"
#include "settings/resample_filter.h"
#include "view/coordinate_maps.h"
#include "view/vx_view.h"

#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QPainter;

namespace vistrel {

class TVXCaptureEvent;
class TVXDirectShow;

// The part of the bitmap that is visible: source rectangle in bitmap pixels and the
// destination size in client pixels.
struct TVXVisiblePortion {
    int sourceLeft = 0, sourceTop = 0, sourceWidth = 0, sourceHeight = 0;
    int destWidth = 0, destHeight = 0;
};

// 64 bits: the outer margin may be any int.
struct TVXFrameMargins {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
};

class TVistrelView : public TVXView,
                     public TVXIOView,
                     public TVXProcViewLink,
                     public TVXBitmapOwner {
public:
    explicit TVistrelView(QWidget* parent = nullptr);
    ~TVistrelView() override;

    // --- the bitmap and the components ----------------------------------------------------
    TVXBitmap* VXBitmap() { return bitmap_.get(); }
    // Created on first use, owned by the view and attached to it; the view's OnProgress and
    // OnFinishWork are handed on.
    TVistrelIO& IO();
    TVistrelProc& Proc();
    TVistrelIO* ExistingIO() const { return io_.get(); }

    // --- layout ---------------------------------------------------------------------------
    void Update() override;
    double ZoomPercent() const { return zoomH_ < 0.01 ? 0.01 : zoomH_; }
    double ZoomPercentH() const { return zoomH_; }
    double ZoomPercentV() const { return zoomV_; }
    // Explicit zoom around the centre of the image area (suspends fitting: ManualZoom).
    void SetZoomPercent(double value);
    int ScrollPosH() const { return scrollH_; }
    int ScrollPosV() const { return scrollV_; }
    // Moves the view origin; kKeepScrollPos leaves an axis unchanged.
    void SetScrollPos(int x, int y);

    bool AutoStretch() const { return autoStretch_; }
    bool AutoShrink() const { return autoShrink_; }
    void SetAutoStretch(bool on);
    void SetAutoShrink(bool on);
    bool Center() const { return horzAlign_ == haCenter && vertAlign_ == vaCenter; }
    void SetCenter(bool on);
    TVXHorzAlign HorzAlign() const { return horzAlign_; }
    TVXVertAlign VertAlign() const { return vertAlign_; }
    void SetHorzAlign(TVXHorzAlign align);
    void SetVertAlign(TVXVertAlign align);
    TVXFitAxis FitAxis = faBest;
    double FitFill = 0;
    bool ManualZoom = false;
    uint8_t DisplayOptions = vxdoMaintainAROnZoomSelect;
    double MinZoomPercent = 0.01;

    TResampleFilter ZoomFilter() const { return zoomFilter_; }
    TResampleFilter ActiveZoomFilter() const { return activeZoomFilter_; }
    void SetZoomFilter(TResampleFilter filter);
    bool DelayZoomFilter = false;
    int FilterDelayTicks() const { return filterDelayTicks_; }
    bool EnableAlphaChannel() const { return enableAlpha_; }
    void SetEnableAlphaChannel(bool on);
    TVXColor BackgroundOuter() const { return backgroundOuter_; }
    void SetBackgroundOuter(TVXColor color);

    // Layout results of the last Update.
    QRect ContentRect() const { return contentRect_; }
    int ImageLeft() const { return imageLeft_; }
    int ImageTop() const { return imageTop_; }
    int ZoomedWidth() const { return zoomedWidth_; }
    int ZoomedHeight() const { return zoomedHeight_; }
    int ShownWidth() const { return shownWidth_; }
    int ShownHeight() const { return shownHeight_; }
    const TVXVisiblePortion& VisiblePortion() const { return visible_; }
    bool InUpdate() const { return inUpdate_; }

    // The client size used by the layout: the client area while the window exists,
    // otherwise Width/Height with vxdoPaintWhenOffScreen and 50 without.
    int ClientWidth() const;
    int ClientHeight() const;
    int ImageAreaWidth() const;
    int ImageAreaHeight() const;
    TVXFrameMargins ComputeFrameMargins(bool systemBordersH, bool systemBordersV) const;
    double ComputeFitZoom(double fill) const;
    double ComputeAutoFitZoom(bool stretch, bool shrink, TVXFitAxis axis) const;
    // Scroll limits (maxH, maxV) for the current zoom.
    QPoint MaxScrollPos() const;

    // Client to bitmap coordinates and back.
    int ClientToBitmapX(int x) const;
    int ClientToBitmapY(int y) const;
    int BitmapToClientX(int x) const;
    int BitmapToClientY(int y) const;

    // Raises OnImageChange and OnImageChangeEx; kind 0 (a new image) clears ManualZoom.
    void NotifyImageChanged(int kind);

    // --- selection ------------------------------------------------------------------------
    uint16_t MouseInteractGeneral = 0;
    TVXSelectionBase SelectionBase = vxsbClientArea;
    // Selects a rectangle, corners read per SelectionBase (right and bottom inclusive);
    // it is held in bitmap pixels, cut to the bitmap. Ends with Update (ucSelection).
    void SelectRect(int x1, int y1, int x2, int y2);
    void Deselect();
    bool HasSelection() const { return selection_.active; }
    // Bitmap pixels, right and bottom exclusive.
    TVXRect SelectedRect() const { return selection_.bounds; }
    TVXBitmap& SelectionMask() { return selectionMask_; }

    // --- painting -------------------------------------------------------------------------
    TVXBitmap& BackBuffer() { return backBuffer_; }
    bool BackBufferDirty() const { return backBufferDirty_; }
    bool FullRepaintPending() const { return fullRepaintPending_; }
    // Brings the back buffer to the client size and repaints it when it is stale, without
    // showing it (a paint does this before it draws the buffer to the window).
    void RenderBackBuffer();
    // Marks the buffer stale and asks for a repaint of `rect` (client coordinates).
    void RepaintRect(const QRect& rect);

    // --- events ---------------------------------------------------------------------------
    std::function<void(TVistrelView&, QPainter& canvas, const QRect& rect, bool& handled)>
        OnDrawBackground;
    std::function<void(TVistrelView&)> OnDrawBackBuffer;
    std::function<void(TVistrelView&, QPainter& canvas, const QRect& rect)> OnDrawCanvas;
    std::function<void(TVistrelView&)> OnPaint;
    std::function<void(TVistrelView&)> OnImageChange;
    std::function<void(TVistrelView&, int changeSource)> OnImageChangeEx;
    std::function<void(TVistrelView&)> OnDShowNewFrame;
    std::function<void(TVistrelView&)> OnDShowEvent;
    std::function<void(void* sender, int percent)> OnProgress;
    std::function<void(TVistrelIO&)> OnFinishWork;
    std::function<void(TVistrelView&)> OnSelectionChange;

    // --- TVXIOView ------------------------------------------------------------------------
    TVXBitmap* IOViewBitmap() override { return bitmap_.get(); }
    bool IOViewIsMultiImage() const override { return false; }
    bool IOViewHasParent() const override { return HasWindow(); }
    QObject* IOViewReceiver() override { return this; }
    bool IOViewWantsAsyncLoad() const override { return AsyncLoad; }
    void IOViewWork(TVistrelIO& io, int kind) override;
    void IOViewImageLoaded(TVistrelIO& io) override;
    void IOViewSetModified(bool modified) override { bitmap_->SetModified(modified); }
    TVXColor IOViewBackground() const override { return background_; }
    void SetIOViewBackground(TVXColor color) override { SetBackground(color); }
    bool AsyncLoad = false;
    // The I/O work handler's events: a read starts, a read ended, any work kind.
    std::function<void(TVistrelView&)> OnBeforeLoadImage;
    std::function<void(TVistrelView&)> OnImageLoaded;
    std::function<void(TVistrelView&, int kind)> OnIONotify;

    // --- TVXProcViewLink ------------------------------------------------------------------
    TVXBitmap* EditingBitmap() override { return bitmap_.get(); }
    bool PrepareActiveLayer() override { return true; }
    int CurrentLayerIndex() override { return 0; }
    TVXViewSelection Selection() override;
    void SetBusyState(uint8_t state) override { busyState_ = state; }
    uint8_t BusyState() const { return busyState_; }
    void BitmapChanged(int reason) override;
    TVXColor BackgroundColor() override { return background_; }
    void SetBackgroundColor(TVXColor color) override { SetBackground(color); }
    void AddListener(TVXProcViewListener* listener) override;
    void RemoveListener(TVXProcViewListener* listener) override;

    // --- TVXBitmapOwner -------------------------------------------------------------------
    void BitmapReplaced(TVXBitmap& bitmap) override;
    void BitmapDestroyed(TVXBitmap&) override {}
    int ParamsResolutionX() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void ScrollAction(Qt::Orientation axis, int action) override;
    void BackgroundChanged() override { backBufferDirty_ = true; }

private:
    bool HasWindow() const;
    bool PaintsOffScreen() const { return DisplayOptions & vxdoPaintWhenOffScreen; }
    // ContentRect from the bitmap, and the zoom held below the ceiling of its size.
    void RefreshContent();
    void StoreZoom(double zoomH, double zoomV);
    void ZoomAroundCenter(double zoom);
    void UpdateScrollBars(QPoint max);
    void ComputePlacement();
    void ComputeVisiblePortion();
    void RebuildCoordinateMaps();
    void RaiseViewChange(int change);
    void RaiseViewChanging(int change, double value);
    void AfterBitmapResize();
    void HandleCaptureEvent(TVXCaptureEvent& event);
    // The capture engine stops posting to this view.
    void DetachCaptureEngine();

    void RefreshBackBuffer(const QRect& rect, QPainter& window);
    const QImage& DisplayImage(const QRect& rect);
    [[nodiscard]] bool RenderBackBuffer(const QRect& clip);
    void PaintIntoBackBuffer(const QRect& clip);
    // Fills rect with the background style, within the paint rectangle `clip` and except
    // `overwritten`, which the caller is about to cover with opaque pixels.
    void PaintBackground(const QRect& rect, TVXColor solid, const QRect& clip,
                         const QRect& overwritten = {});
    void SelectionStep(bool fromTimer);
    void DrawSelectionOutline(QPainter& painter);
    void StoreSelection(TVXRect bounds);

    std::unique_ptr<TVXBitmap> bitmap_;
    std::unique_ptr<TVistrelIO> io_;
    std::unique_ptr<TVistrelProc> proc_;
    std::vector<TVXProcViewListener*> listeners_;

    double zoomH_ = 100, zoomV_ = 100;
    int scrollH_ = 0, scrollV_ = 0;
    bool autoStretch_ = false, autoShrink_ = false;
    TVXHorzAlign horzAlign_ = haCenter;
    TVXVertAlign vertAlign_ = vaCenter;
    TResampleFilter zoomFilter_ = rfNone, activeZoomFilter_ = rfNone;
    int filterDelayTicks_ = 0, zoomSettleTicks_ = 0;
    bool enableAlpha_ = true;
    TVXColor backgroundOuter_ = clNone;

    QRect contentRect_;
    int imageLeft_ = 0, imageTop_ = 0;
    int zoomedWidth_ = 0, zoomedHeight_ = 0, shownWidth_ = 0, shownHeight_ = 0;
    TVXVisiblePortion visible_;
    TVXAxisMap columnMap_, rowMap_;
    double scaleH_ = 1, scaleV_ = 1; // zoomed pixels per scroll bar unit
    bool inUpdate_ = false, nestedUpdate_ = false, destroying_ = false;
    int lastBitmapWidth_ = 0, lastBitmapHeight_ = 0;
    uint8_t busyState_ = 0;

    // Painting.
    TVXBitmap backBuffer_;
    QImage backImage_; // the back buffer's memory
    // The back buffer's rows in the format window surfaces use (Format_RGB32), so that
    // showing them is a plain copy: Qt draws a 24-bit BGR image pixel by pixel.
    QImage displayImage_;
    TVXBitmap filterTemp_;
    bool backBufferDirty_ = true, fullRepaintPending_ = true;
    QTimer timer_;

    // Selection.
    TVXViewSelection selection_;
    TVXBitmap selectionMask_;
    bool dragging_ = false;
    QPoint dragStart_, dragEnd_; // client coordinates
    int animationPhase_ = 0;
};

} // namespace vistrel
