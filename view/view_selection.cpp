// TVistrelView: the rectangular selection, its outline, and the timer-driven selection step
// (outline animation and the filter delay countdown).
#include "view/vistrel_view.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace vistrel {

// Corners may come in any order. Both are inclusive while TVXRect is right-exclusive, so 1 is
// added to the larger one: x from 10 to 4 gives left 4, right 11, width 7. A rectangle wholly
// outside the bitmap clamps to zero width or height and clears the selection instead.
void TVistrelView::SelectRect(int x1, int y1, int x2, int y2) {
    if (SelectionBase == vxsbClientArea) {
        x1 = ClientToBitmapX(x1), x2 = ClientToBitmapX(x2);
        y1 = ClientToBitmapY(y1), y2 = ClientToBitmapY(y2);
    }
    const int w = bitmap_->Width(), h = bitmap_->Height();
    TVXRect r{std::clamp(std::min(x1, x2), 0, w), std::clamp(std::min(y1, y2), 0, h),
              std::clamp(std::max(x1, x2) + 1, 0, w), std::clamp(std::max(y1, y2) + 1, 0, h)};
    if (r.Width() <= 0 || r.Height() <= 0) {
        Deselect();
        return;
    }
    StoreSelection(r);
    // Also raised when StoreSelection could not prepare its mask and left no selection, so a
    // handler has to ask HasSelection.
    if (OnSelectionChange) OnSelectionChange(*this);
    UpdateFor(ucSelection);
}

// The state is reset before the event, so handlers already see no selection. Without a previous
// selection neither event nor update follows.
void TVistrelView::Deselect() {
    const bool had = selection_.active;
    selection_ = TVXViewSelection{};
    selectionMask_.FreeImage();
    if (!had) return;
    if (OnSelectionChange) OnSelectionChange(*this);
    UpdateFor(ucSelection);
}

void TVistrelView::StoreSelection(TVXRect bounds) {
    const int w = bitmap_->Width(), h = bitmap_->Height();
    bounds.left = std::clamp(bounds.left, 0, w), bounds.right = std::clamp(bounds.right, 0, w);
    bounds.top = std::clamp(bounds.top, 0, h), bounds.bottom = std::clamp(bounds.bottom, 0, h);
    // Bounds and mask stand or fall together: if the mask cannot be prepared, the selection is
    // dropped too.
    if (bounds.Width() <= 0 || bounds.Height() <= 0 || !selectionMask_.Prepare(w, h, vx8g, 0)) {
        selection_ = TVXViewSelection{};
        selectionMask_.FreeImage();
        return;
    }
    // The mask has the size of the whole bitmap, with 255 marking selected pixels.
    for (int y = bounds.top; y < bounds.bottom; ++y)
        std::fill_n(selectionMask_.RowPointer(y) + bounds.left, bounds.Width(), uint8_t{255});
    selection_.active = true;
    selection_.bounds = bounds;
    selection_.mask = &selectionMask_;
    // The mask limits are inclusive, unlike bounds: left 4 and right 11 become maskLeft 4 and
    // maskRight 10.
    selection_.maskLeft = bounds.left, selection_.maskRight = bounds.right - 1;
    selection_.maskTop = bounds.top, selection_.maskBottom = bounds.bottom - 1;
    // SelectionStep stops the timer when it has nothing left to do, so a new selection must start
    // it again or its outline would stand still.
    timer_.start();
}

// The returned copy still points to the view's own mask, so a later selection change shows through
// it.
TVXViewSelection TVistrelView::Selection() {
    return selection_;
}

void TVistrelView::mousePressEvent(QMouseEvent* e) {
    if (!(MouseInteractGeneral & miSelect) || e->button() != Qt::LeftButton) {
        TVXView::mousePressEvent(e);
        return;
    }
    dragging_ = true;
    // Start and end are set together, so a paint before the first move does not use the end of an
    // earlier drag.
    dragStart_ = dragEnd_ = e->position().toPoint() - ClientRect().topLeft();
}

void TVistrelView::mouseMoveEvent(QMouseEvent* e) {
    if (!dragging_) {
        TVXView::mouseMoveEvent(e);
        return;
    }
    dragEnd_ = e->position().toPoint() - ClientRect().topLeft();
    // Moving only redraws the outline; the selection itself changes on release.
    update();
}

void TVistrelView::mouseReleaseEvent(QMouseEvent* e) {
    if (!dragging_ || e->button() != Qt::LeftButton) {
        TVXView::mouseReleaseEvent(e);
        return;
    }
    dragging_ = false;
    dragEnd_ = e->position().toPoint() - ClientRect().topLeft();
    // The mouse speaks client coordinates whatever the program set.
    const TVXSelectionBase saved = SelectionBase;
    SelectionBase = vxsbClientArea;
    // The destructor puts the caller's base back even if a handler throws. Handlers that run
    // inside SelectRect see vxsbClientArea.
    struct Restore {
        TVistrelView& v;
        TVXSelectionBase base;
        ~Restore() { v.SelectionBase = base; }
    } restore{*this, saved};
    SelectRect(dragStart_.x(), dragStart_.y(), dragEnd_.x(), dragEnd_.y());
}

void TVistrelView::DrawSelectionOutline(QPainter& painter) {
    QElapsedTimer clock;
    clock.start();
    QRect r;
    // While dragging, the drag rectangle is drawn in place of the stored selection.
    if (dragging_) {
        r = QRect(dragStart_, dragEnd_).normalized();
    } else {
        const TVXRect b = selection_.bounds;
        // The exclusive right edge maps to the client pixel just after the selection, so 1 is
        // taken off after the conversion; taking it off before would lose most of a magnified last
        // pixel.
        r = QRect(QPoint(BitmapToClientX(b.left), BitmapToClientY(b.top)),
                  QPoint(BitmapToClientX(b.right) - 1, BitmapToClientY(b.bottom) - 1));
    }
    // Black and white dashes that move with the animation phase.
    QPen pen(Qt::white);
    painter.setPen(pen);
    painter.drawRect(r);
    pen.setColor(Qt::black);
    pen.setDashPattern({4, 4});
    // The dash pattern repeats every 8 units and the phase runs from 0 to 9, so ten steps of 0.8
    // make one full period and the wrap to 0 does not jump.
    pen.setDashOffset(animationPhase_ * 0.8);
    painter.setPen(pen);
    painter.drawRect(r);
    const int ms = static_cast<int>(clock.elapsed());
    // Waits at least five times the drawing time, so a slow outline cannot fill the GUI thread: 60
    // ms of drawing gives 300 ms, while up to 42 ms keeps the 210 ms minimum.
    timer_.setInterval(std::max(210, ms * 100 / 20));
}

void TVistrelView::SelectionStep(bool fromTimer) {
    if (!isVisible()) return;
    if (selection_.active && fromTimer) {
        animationPhase_ = (animationPhase_ + 1) % 10;
        update(); // the outline is drawn over the unchanged buffer
    }
    // The countdown calls Update once, on the step that reaches zero: from 2, the first step
    // leaves 1 and the second updates.
    if (filterDelayTicks_ > 0 && --filterDelayTicks_ == 0) Update();
    if (zoomSettleTicks_ > 0) --zoomSettleTicks_;
    // The counters are read again here because Update may have changed them.
    if (filterDelayTicks_ > 0 || zoomSettleTicks_ > 0 || selection_.active) {
        if (!timer_.isActive()) timer_.start();
    } else {
        timer_.stop();
    }
}

} // namespace vistrel
