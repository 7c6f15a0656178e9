// TVistrelView: zoom, placement, visible portion, coordinate maps, scroll limits and bars,
// and Update.
#include "view/vistrel_view.h"

#include <QCoreApplication>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <cmath>

namespace vistrel {
namespace {

// Under the default rounding mode halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4. The
// value must already lie within int range.
int RoundEven(double v) {
    return static_cast<int>(std::nearbyint(v));
}

// Truncated into int range: far outside the picture (a large margin, a low zoom) a client
// coordinate maps to bitmap coordinates beyond it.
int TruncToInt(double v) {
    // The clamp has to come before the cast, because converting a double outside int range is
    // undefined.
    return static_cast<int>(std::clamp(v, double{INT_MIN}, double{INT_MAX}));
}

// The largest zoom that keeps the zoomed size of `content` pixels within int range.
double ZoomCeiling(int content) {
    // At this zoom the content measures 1e11 / 100 = 1e9 zoomed pixels, under INT_MAX with room to
    // spare. Empty content counts as 1 to avoid dividing by zero.
    return 1e11 / std::max(content, 1);
}

} // namespace

bool TVistrelView::HasWindow() const {
    // Qt sets this attribute once the native window exists; testing it does not create the window,
    // as asking for winId() would.
    return !destroying_ && testAttribute(Qt::WA_WState_Created);
}

int TVistrelView::ClientWidth() const {
    if (HasWindow()) return ClientRect().width();
    return PaintsOffScreen() ? std::max(width(), 0) : 50;
}

int TVistrelView::ClientHeight() const {
    if (HasWindow()) return ClientRect().height();
    return PaintsOffScreen() ? std::max(height(), 0) : 50;
}

// Margins are summed in 64 bits: any int is a valid margin, and one larger than the view
// leaves an empty image area.
int TVistrelView::ImageAreaWidth() const {
    return static_cast<int>(std::max<int64_t>(ClientWidth() - 2 * int64_t{outerMargin_}, 0));
}

int TVistrelView::ImageAreaHeight() const {
    return static_cast<int>(std::max<int64_t>(ClientHeight() - 2 * int64_t{outerMargin_}, 0));
}

// Each side is the style's own edge plus the outer margin: vxbsCropShadow with a margin of 3 gives
// 8. Styles without an edge take the system border, or half of what the client area lacks of the
// outer size. The sums are 64-bit since the outer margin can be any int.
TVXFrameMargins TVistrelView::ComputeFrameMargins(bool systemBordersH, bool systemBordersV) const {
    int64_t b, c;
    switch (backgroundStyle_) {
    case vxbsCropped: b = c = 2; break; // the sunken edge
    case vxbsCropShadow: b = c = 5; break;
    case vxbsSoftShadow:
    case vxbsGlow: b = c = 9; break;
    default:
        b = systemBordersH ? BorderWidth() : (int64_t{width()} - ClientWidth()) / 2;
        c = systemBordersV ? BorderWidth() : (int64_t{height()} - ClientHeight()) / 2;
    }
    const int64_t m = outerMargin_;
    return TVXFrameMargins{b + m, c + m, b + m, c + m};
}

// The zoom in percent at which the picture fits the outer size less the frame. A `fill` of 0 shows
// it whole; a larger one moves towards the zoom that fills the other axis too. With zw = 50, zh =
// 80 and fill = 0.5 the result is 50 + 30 x 0.5 = 65.
double TVistrelView::ComputeFitZoom(double fill) const {
    const int w = contentRect_.width(), h = contentRect_.height();
    if (w == 0 || h == 0) return 0;
    TVXFrameMargins m = ComputeFrameMargins(true, true);
    if (fill != 0) {
        if (scrollBars_ == ssHorizontal || scrollBars_ == ssBoth) m.left += ScrollBarExtent();
        if (scrollBars_ == ssVertical || scrollBars_ == ssBoth) m.bottom += ScrollBarExtent();
    }
    const double zw = static_cast<double>(width() - m.left - m.right) / (w / 100.0);
    const double zh = static_cast<double>(height() - m.top - m.bottom) / (h / 100.0);
    double z = std::min(zw, zh);
    // The room set aside for scroll bars can bring the blend below the plain fit, so that fit is
    // the floor. The inner call passes 0 and so recurses no further.
    if (fill > 0) z = std::max(ComputeFitZoom(0), z + (std::max(zw, zh) - std::min(zw, zh)) * fill);
    return z;
}

// Decides which axis governs the fit, then whether fitting is allowed: a picture larger than the
// area on that axis changes only with `shrink`, any other only with `stretch`. A result of 100
// means the picture keeps its natural size, as it also does when the area is empty or a side is
// under 2 pixels.
double TVistrelView::ComputeAutoFitZoom(bool stretch, bool shrink, TVXFitAxis axis) const {
    const TVXFrameMargins m = ComputeFrameMargins(false, false);
    const int64_t aw = ClientWidth() - m.left - m.right, ah = ClientHeight() - m.top - m.bottom;
    const int w = contentRect_.width(), h = contentRect_.height();
    if (aw < 1 || ah < 1 || w < 2 || h < 2) return 100;
    // The zoom that fits one axis alone, from the outer size less the frame.
    const TVXFrameMargins f = ComputeFrameMargins(true, true);
    // The axis needing the stronger reduction governs. A picture of 1000 x 500 in an area of 500 x
    // 400 has ratios 2 and 1.25, so its width decides; equal ratios go to the height.
    const bool widthLimits = axis == faWidth || (axis == faBest && static_cast<double>(w) / aw >
                                                                       static_cast<double>(h) / ah);
    if (widthLimits) {
        const double z = axis == faWidth
                             ? static_cast<double>(width() - f.left - f.right) / (w / 100.0)
                             : ComputeFitZoom(FitFill);
        if (aw < w) {
            if (shrink) return z;
        } else if (stretch) {
            return z;
        }
        return 100;
    }
    if (axis != faBest && axis != faHeight) return 100;
    const double z = axis == faHeight
                         ? static_cast<double>(height() - f.top - f.bottom) / (h / 100.0)
                         : ComputeFitZoom(FitFill);
    if (h > ah) {
        if (shrink) return z;
    } else if (stretch) {
        return z;
    }
    return 100;
}

// Keeps both zooms above zero and under the ceiling, which the divisions and int casts in the
// layout rely on. One ceiling, taken from the longest side, serves both axes, so equal zooms stay
// equal after capping.
void TVistrelView::StoreZoom(double zoomH, double zoomV) {
    const double ceiling = ZoomCeiling(std::max(
        {contentRect_.width(), contentRect_.height(), bitmap_->Width(), bitmap_->Height()}));
    auto valid = [ceiling](double z) {
        if (!(z > 0)) return 100.0; // NaN included
        return std::min(z, ceiling);
    };
    zoomH_ = valid(zoomH);
    zoomV_ = valid(zoomV);
}

// Runs at the start of Update and of each painting of the back buffer, so a bitmap resized in
// between is noticed. An empty bitmap gives a rectangle of zero size, which the fitting and
// placement code handles.
void TVistrelView::RefreshContent() {
    contentRect_ = bitmap_->IsEmpty() ? QRect() : QRect(0, 0, bitmap_->Width(), bitmap_->Height());
    StoreZoom(zoomH_, zoomV_); // a grown picture may need a lower ceiling
}

// Finds the bitmap point at the middle of the image area under the old zoom, then scrolls so that
// it is there again under the new one. With an area of 400, scroll 100, no offset and 100 %, the
// point is 300; at 200 % the scroll becomes 300 x 2 - 200 = 400.
void TVistrelView::ZoomAroundCenter(double zoom) {
    const int halfW = ImageAreaWidth() / 2, halfH = ImageAreaHeight() / 2;
    const double cx =
        std::nearbyint(static_cast<double>(int64_t{halfW} + scrollH_ - imageLeft_ + outerMargin_) *
                       100.0 / zoomH_);
    const double cy = std::nearbyint(
        static_cast<double>(int64_t{halfH} + scrollV_ - imageTop_ + outerMargin_) * 100.0 / zoomV_);
    // The centre above needs the old zooms, so they are replaced only here. The lines below read
    // the stored zooms rather than `zoom`, as StoreZoom may have capped it.
    StoreZoom(zoom, zoom);
    const double newH = std::trunc(cx * zoomH_ / 100 - halfW);
    const double newV = std::trunc(cy * zoomV_ / 100 - halfH);
    const QPoint max = MaxScrollPos();
    // Clamped while still a double, so the cast cannot overflow.
    scrollH_ = static_cast<int>(std::clamp(newH, 0.0, static_cast<double>(max.x())));
    scrollV_ = static_cast<int>(std::clamp(newV, 0.0, static_cast<double>(max.y())));
}

void TVistrelView::SetZoomPercent(double value) {
    if (!(MinZoomPercent > 0)) MinZoomPercent = 0.01;
    if (std::isnan(value)) return;
    value = std::max(value, MinZoomPercent);
    // Raised before the comparison below, so a handler also hears of a request that turns out to
    // change nothing.
    RaiseViewChanging(kViewChangingZoom, value);
    if (!(value > 0) || (value == zoomH_ && value == zoomV_)) return;
    // Either branch keeps Update from replacing this zoom with a fitted one: the first turns
    // automatic fitting off, the second leaves its flags set but makes Update skip it while
    // ManualZoom holds.
    if (DisplayOptions & vxdoDisableAutoFitWhenZoom) {
        autoShrink_ = autoStretch_ = false;
    } else {
        ManualZoom = true;
    }
    // The zooms tested here are still the old ones. While filterDelayTicks_ is at least 1,
    // PaintIntoBackBuffer draws without the filter.
    if (DelayZoomFilter && zoomFilter_ != rfNone && (zoomH_ != 100 || zoomV_ != 100))
        filterDelayTicks_ = 4;
    zoomSettleTicks_ = 2;
    if (filterDelayTicks_ > 0 || zoomSettleTicks_ > 0) timer_.start();
    // Zoom, scroll position, bars and maps change one after another below; the lock spans them so
    // that no paint shows a mixture.
    LockPaint();
    ZoomAroundCenter(value);
    UpdateFor(ucZoom);
    UpdateFor(ucZoom);
    ComputeVisiblePortion();
    RebuildCoordinateMaps();
    ReleasePaintLock();
    update();
    // Comes last, so a handler finds the new layout complete and painting released.
    RaiseViewChange(kViewChangeZoom);
}

// The largest scroll position on each axis: the zoomed size less the image area, or 0 where there
// is nothing to scroll. It also consults the placement and maps of the last layout through
// ClientToBitmapX and ClientToBitmapY.
QPoint TVistrelView::MaxScrollPos() const {
    const int cw = contentRect_.width(), ch = contentRect_.height();
    const int areaW = ImageAreaWidth(), areaH = ImageAreaHeight();
    auto zoomed = [](int content, double zoom) {
        return static_cast<int64_t>(content * zoom / 100);
    };
    int64_t zw = zoomed(cw, zoomH_), zh = zoomed(ch, zoomV_);
    // One more source pixel becomes reachable once the picture overflows the area.
    if (zoomH_ == zoomV_) {
        // At 300 %, 1000 pixels in an area of 400 give 3003 - 400 = 2603 instead of 2600. With
        // equal zooms both axes must overflow by more than 10 pixels for this.
        if (zw > areaW + 10 && zh > areaH + 10 && scrollBars_ != ssNone)
            zw = zoomed(cw + 1, zoomH_), zh = zoomed(ch + 1, zoomV_);
    } else {
        if (zw > areaW + 10) zw = zoomed(cw + 1, zoomH_);
        if (zh > areaH + 10) zh = zoomed(ch + 1, zoomV_);
    }
    if (zw < 1 || zh < 1) return QPoint(0, 0);
    int maxH = static_cast<int>(std::max<int64_t>(zw - areaW, 0));
    int maxV = static_cast<int>(std::max<int64_t>(zh - areaH, 0));
    // An overflow that ends within the first source pixel is not scrolled: at 1000 % with the
    // image at 0 and unscrolled, an overflow of 6 still maps to bitmap column 0.
    if (maxH > 0 && ClientToBitmapX(maxH) == 0) maxH = 0;
    if (maxV > 0 && ClientToBitmapY(maxV) == 0) maxV = 0;
    // The picture fits the control even where scroll bars would stand.
    const int64_t margins = 2 * int64_t{outerMargin_};
    const bool fitsW = zw <= width() - margins, fitsH = zh <= height() - margins;
    if (zoomH_ == zoomV_) {
        if (fitsW && fitsH) maxH = maxV = 0;
    } else {
        if (fitsW) maxH = 0;
        if (fitsH) maxV = 0;
    }
    return QPoint(maxH, maxV);
}

// Moves one or both axes; kKeepScrollPos leaves an axis alone. Handlers hear the requested
// position, which is clamped only afterwards.
void TVistrelView::SetScrollPos(int x, int y) {
    const QPoint max = MaxScrollPos();
    int newH = scrollH_, newV = scrollV_;
    if (x != kKeepScrollPos && x != scrollH_) {
        RaiseViewChanging(kViewChangingH, x);
        newH = std::clamp(x, 0, max.x());
    }
    if (y != kKeepScrollPos && y != scrollV_) {
        RaiseViewChanging(kViewChangingV, y);
        newV = std::clamp(y, 0, max.y());
    }
    // A request past the end can clamp back to the present position: at a limit of 100, asking for
    // 150 from 100 raises the changing event but neither repaints nor raises the change event.
    if (newH == scrollH_ && newV == scrollV_) return;
    scrollH_ = newH, scrollV_ = newV;
    backBufferDirty_ = fullRepaintPending_ = true;
    // The maps take their length from the visible portion, so that is computed first.
    ComputeVisiblePortion();
    RebuildCoordinateMaps();
    update();
    if (ScrollBarShown(Qt::Horizontal))
        Bar(Qt::Horizontal)->setSliderPosition(static_cast<int>(scrollH_ / scaleH_));
    if (ScrollBarShown(Qt::Vertical))
        Bar(Qt::Vertical)->setSliderPosition(static_cast<int>(scrollV_ / scaleV_));
    RaiseViewChange(kViewChangeOrigin);
}

// Turns a scroll bar action into a target position for one axis. The target may lie outside the
// limits, as SetScrollPos clamps it.
void TVistrelView::ScrollAction(Qt::Orientation axis, int action) {
    const bool h = axis == Qt::Horizontal;
    QScrollBar* bar = Bar(axis);
    const int current = h ? scrollH_ : scrollV_;
    // A line step is about one source pixel, and at least one view pixel: 300 % gives 3, while 50
    // % rounds to 0 and is raised to 1.
    const int line = std::max(1, RoundEven((h ? zoomH_ : zoomV_) / 100));
    const int page = h ? ImageAreaWidth() : ImageAreaHeight();
    const QPoint max = MaxScrollPos();
    int target;
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: target = current + line; break;
    case QAbstractSlider::SliderSingleStepSub: target = current - line; break;
    case QAbstractSlider::SliderPageStepAdd: target = current + page; break;
    case QAbstractSlider::SliderPageStepSub: target = current - page; break;
    case QAbstractSlider::SliderToMinimum: target = 0; break;
    case QAbstractSlider::SliderToMaximum: target = h ? max.x() : max.y(); break;
    case QAbstractSlider::SliderMove:
        if (!bar->hasTracking()) return;
        target = RoundEven(bar->sliderPosition() * (h ? scaleH_ : scaleV_));
        break;
    default: return;
    }
    SetScrollPos(h ? target : kKeepScrollPos, h ? kKeepScrollPos : target);
    // The bar's thumb goes where the view put the origin.
    bar->setSliderPosition(static_cast<int>((h ? scrollH_ : scrollV_) / (h ? scaleH_ : scaleV_)));
}

// The bars work on a fixed scale of 65535 units whatever the zoomed size, and `scale` holds the
// view pixels per unit. For an area of 500 and a limit of 1500 it is 2000 / 65535, the page 16383
// units and the range 0 to 49152. SetScrollPos and ScrollAction convert with the same scales.
void TVistrelView::UpdateScrollBars(QPoint max) {
    auto configure = [this](Qt::Orientation axis, bool allowed, int limit, int area, int pos,
                            double& scale) {
        if (!allowed) return;
        // The scale keeps its last value here, since a limit of 0 needs none.
        if (limit <= 0) {
            ShowScrollBar(axis, false);
            return;
        }
        scale = (area + static_cast<double>(limit)) / 65535;
        QScrollBar* bar = Bar(axis);
        const int page = static_cast<int>(area / scale);
        // The range is set before the value, because Qt limits a value to the range in force when
        // it is set.
        bar->setRange(0, std::max(0, 65535 - page));
        bar->setPageStep(page);
        bar->setSingleStep(std::max(1, page / 20));
        bar->setValue(static_cast<int>(pos / scale));
        bar->setEnabled(true);
        ShowScrollBar(axis, true);
    };
    configure(Qt::Horizontal, scrollBars_ == ssHorizontal || scrollBars_ == ssBoth, max.x(),
              ImageAreaWidth(), scrollH_, scaleH_);
    configure(Qt::Vertical, scrollBars_ == ssVertical || scrollBars_ == ssBoth, max.y(),
              ImageAreaHeight(), scrollV_, scaleV_);
}

// Derives the zoomed size, the part of it that fits the image area and the client position of its
// top left corner. It needs current zooms and content, and ComputeVisiblePortion builds on its
// results.
void TVistrelView::ComputePlacement() {
    const int cw = contentRect_.width(), ch = contentRect_.height();
    const int areaW = ImageAreaWidth(), areaH = ImageAreaHeight();
    // Rounded, whereas MaxScrollPos truncates, so the two may differ by one: 103 pixels at 50 %
    // are 52 here and 51 there.
    zoomedWidth_ = static_cast<int>(std::nearbyint(cw * zoomH_ / 100));
    zoomedHeight_ = static_cast<int>(std::nearbyint(ch * zoomV_ / 100));
    shownWidth_ = std::min(zoomedWidth_, areaW);
    shownHeight_ = std::min(zoomedHeight_, areaH);
    auto place = [this](uint8_t align, int area, int shown, int zoomed, int contentStart) {
        const int64_t m = outerMargin_;
        int64_t at = 0;
        // With an area of 500, 300 pixels shown and a margin of 10, alignment 1 centres the
        // picture at 110 and alignment 2 puts it at the far edge, at 210. A picture that overflows
        // starts at the margin, and the scroll position selects the part shown.
        if (align == 1) at = (area > shown ? (area - shown) / 2 : 0) - int64_t{contentStart};
        if (align == 2 && area > shown) at = std::min<int64_t>(area - zoomed, area - m);
        return static_cast<int>(std::clamp<int64_t>(at + m, INT_MIN, INT_MAX));
    };
    imageLeft_ = place(horzAlign_, areaW, shownWidth_, zoomedWidth_, contentRect_.left());
    imageTop_ = place(vertAlign_, areaH, shownHeight_, zoomedHeight_, contentRect_.top());
}

// Works out which bitmap pixels are on view and how many client pixels they cover, from the sizes
// ComputePlacement left and the scroll position.
void TVistrelView::ComputeVisiblePortion() {
    auto axis = [](int content, int zoomed, int shown, int scroll, double zoom, int& sourceStart,
                   int& sourceSize, int& dest) {
        sourceStart = sourceSize = dest = 0;
        // Also guards the division below; content zoomed away to nothing leaves an empty portion.
        if (zoomed <= 0) return;
        const double r = static_cast<double>(content) / zoomed;
        sourceStart = std::min(RoundEven(std::max(scroll, 0) * r), content);
        sourceSize = RoundEven(shown * r);
        if (sourceStart + sourceSize > content) sourceSize = std::max(content - sourceStart, 0);
        if (zoom > 100) {
            dest = static_cast<int>(sourceSize * zoom / 100);
            // Rounding can leave a gap at the far edge. For 1000 pixels at 250 % with 401 shown,
            // 160 source pixels cover only 400, so a 161st is added and the resulting 402 is cut
            // to 401.
            if (dest < shown && sourceStart + sourceSize < content) {
                ++sourceSize;
                dest = static_cast<int>(sourceSize * zoom / 100);
            }
            dest = std::min(dest, shown);
        } else {
            dest = std::max(0, shown);
        }
    };
    axis(contentRect_.width(), zoomedWidth_, shownWidth_, scrollH_, zoomH_, visible_.sourceLeft,
         visible_.sourceWidth, visible_.destWidth);
    axis(contentRect_.height(), zoomedHeight_, shownHeight_, scrollV_, zoomV_, visible_.sourceTop,
         visible_.sourceHeight, visible_.destHeight);
}

// Call after ComputeVisiblePortion and after any change of zoom or scroll position. Repeated calls
// cost little, as Rebuild returns early when its inputs are unchanged.
void TVistrelView::RebuildCoordinateMaps() {
    // One spare entry past the destination, as a partly shown last pixel may need it.
    columnMap_.Rebuild(zoomH_, scrollH_, visible_.destWidth + 1, contentRect_.width());
    rowMap_.Rebuild(zoomV_, scrollV_, visible_.destHeight + 1, contentRect_.height());
}

// Inside the tabulated window the map gives the same column that painting samples. Elsewhere the
// position is extrapolated and may be negative or past the bitmap: at 200 % with sourceLeft 10, a
// point 30 pixels left of the image gives -15 + 10 = -5.
int TVistrelView::ClientToBitmapX(int x) const {
    const int64_t d = int64_t{x} - imageLeft_;
    if (!columnMap_.Empty() && d >= 0 && d < columnMap_.Length()) return columnMap_.Entry()[d];
    return TruncToInt(d * 100.0 / zoomH_ + visible_.sourceLeft);
}

int TVistrelView::ClientToBitmapY(int y) const {
    const int64_t d = int64_t{y} - imageTop_;
    if (!rowMap_.Empty() && d >= 0 && d < rowMap_.Length()) return rowMap_.Entry()[d];
    return TruncToInt(d * 100.0 / zoomV_ + visible_.sourceTop);
}

// Gives the first client column that shows bitmap column x, on screen or not. At 250 % with scroll
// 2 and the image at 0, column 1 starts at zoomed column 3 and so lands on 1.
int TVistrelView::BitmapToClientX(int x) const {
    return static_cast<int>(TVXAxisMap::ZoomedOf(x, zoomH_) - scrollH_ + imageLeft_);
}

int TVistrelView::BitmapToClientY(int y) const {
    return static_cast<int>(TVXAxisMap::ZoomedOf(y, zoomV_) - scrollV_ + imageTop_);
}

void TVistrelView::RaiseViewChange(int change) {
    if (OnViewChange) OnViewChange(*this, change);
}

// The value is passed as a copy, so a handler cannot alter the one its caller goes on to use.
void TVistrelView::RaiseViewChanging(int change, double value) {
    if (OnViewChanging) OnViewChanging(*this, change, value);
}

void TVistrelView::AfterBitmapResize() {
    const int w = bitmap_->Width(), h = bitmap_->Height();
    // An empty bitmap leaves the remembered size alone, so a later picture of that same size does
    // not count as a resize.
    if (w > 0 && (w != lastBitmapWidth_ || h != lastBitmapHeight_)) {
        lastBitmapWidth_ = w, lastBitmapHeight_ = h;
        if (selection_.active)
            StoreSelection(selection_.bounds);
        else
            selectionMask_.FreeImage();
    }
    // Checked on every call, not just after a resize, because the separate alpha channel has a
    // size of its own.
    TVXBitmap* alpha = bitmap_->ExistingAlphaChannel();
    if (alpha && bitmap_->AlphaStorage() == vxasSeparate &&
        (alpha->Width() != w || alpha->Height() != h))
        (void)alpha->Prepare(w, h, vx8g, 255);
}

// Brings the layout in line with the bitmap, the zoom and the widget's size: fits the zoom if
// asked to, limits the scroll position, sets the bars, then recomputes placement and maps. A call
// made while updates are locked is dropped, not queued.
void TVistrelView::Update() {
    if (updateLockCount_ > 0 || destroying_) return;
    // The former value is kept because Update can call itself further down; the inner call must
    // not clear the flag for the outer one.
    const bool wasInUpdate = inUpdate_;
    inUpdate_ = true;
    struct Guard {
        TVistrelView& v;
        bool was;
        ~Guard() {
            if (v.HasWindow())
                QCoreApplication::postEvent(&v, new QEvent(ViewEventType(VM_AFTER_UPDATE)));
            v.UpdateCause = ucGeneral;
            v.inUpdate_ = was;
        }
    } guard{*this, wasInUpdate};

    RefreshContent();
    if (!(MinZoomPercent > 0)) MinZoomPercent = 0.01;

    if ((autoStretch_ || autoShrink_) && !ManualZoom && contentRect_.width() != 0 &&
        contentRect_.height() != 0) {
        RaiseViewChanging(kViewChangingZoom, ZoomPercent());
        double z = ComputeAutoFitZoom(autoStretch_, autoShrink_, FitAxis);
        // The fit can come out zero or negative when the frame exceeds the outer size. Without
        // this floor StoreZoom would turn such a value into 100 %. The negated test catches NaN
        // too.
        if (!(z >= 0.01)) z = 0.01;
        ZoomAroundCenter(z);
        ComputePlacement();
        ComputeVisiblePortion();
        RebuildCoordinateMaps();
        RaiseViewChange(kViewChangeOrigin);
        // A fitted zoom is final, so the filter applies at the next paint without waiting.
        filterDelayTicks_ = zoomSettleTicks_ = 0;
    }

    AfterBitmapResize();
    // Without a window there are no bars to set; PaintIntoBackBuffer computes the placement itself
    // when it draws.
    if (!HasWindow()) return;

    const int clientW = ClientWidth(), clientH = ClientHeight();
    const QPoint max = MaxScrollPos();
    bool moved = false;
    // A smaller picture, a lower zoom or a larger view can leave the old position beyond the new
    // limit.
    if (scrollH_ > max.x()) {
        RaiseViewChanging(kViewChangingH, max.x());
        scrollH_ = max.x(), moved = true;
    }
    if (scrollV_ > max.y()) {
        RaiseViewChanging(kViewChangingV, max.y());
        scrollV_ = max.y(), moved = true;
    }
    if (moved) RaiseViewChange(kViewChangeOrigin);
    try {
        UpdateScrollBars(max);
    } catch (...) {
        // Scroll bar trouble leaves the layout to go on.
    }
    // A bar that appeared or vanished changed the client area, and with it the fit and the limits,
    // so the layout is done once more. The flag stops a bar that toggles each time from recursing
    // without end.
    if ((ClientWidth() != clientW || ClientHeight() != clientH) && !nestedUpdate_) {
        nestedUpdate_ = true;
        struct Unnest {
            bool& flag;
            ~Unnest() { flag = false; }
        } unnest{nestedUpdate_};
        Update();
    }

    // Each step reads what the one before it stored: shown size, then visible portion, then maps.
    ComputePlacement();
    ComputeVisiblePortion();
    RebuildCoordinateMaps();

    // Set even when widget updates are disabled, so the next paint redraws the whole buffer.
    backBufferDirty_ = fullRepaintPending_ = true;
    if (updatesEnabled()) update();
}

} // namespace vistrel
