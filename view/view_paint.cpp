// TVistrelView painting: the back buffer, its background and the picture drawn into it.
#include "view/vistrel_view.h"

#include "bitmaps/draw_bitmap.h"
#include "bitmaps/row_converters.h"

#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <algorithm>

namespace vistrel {
namespace {

Qt::BrushStyle HatchOf(TVXBackgroundStyle style) {
    switch (style) {
    case vxbsHorizontal: return Qt::HorPattern;
    case vxbsVertical: return Qt::VerPattern;
    case vxbsFDiagonal: return Qt::FDiagPattern;
    case vxbsBDiagonal: return Qt::BDiagPattern;
    case vxbsCross: return Qt::CrossPattern;
    case vxbsDiagCross: return Qt::DiagCrossPattern;
    default: return Qt::NoBrush;
    }
}

} // namespace

void TVistrelView::RepaintRect(const QRect& rect) {
    backBufferDirty_ = true;
    update(rect.translated(ClientRect().topLeft()));
}

void TVistrelView::paintEvent(QPaintEvent* e) {
    QPainter window(this);
    PaintFrame(window);
    const int cw = ClientWidth(), ch = ClientHeight();
    if (!(HasWindow() && cw > 0 && ch > 0) && !PaintsOffScreen()) return;
    try {
        const QPoint origin = ClientRect().topLeft();
        window.translate(origin);
        if (paintLockCount_ == 0) {
            QRect rect = fullRepaintPending_ ? QRect(0, 0, cw, ch) : e->rect().translated(-origin);
            rect &= QRect(0, 0, cw, ch);
            RefreshBackBuffer(rect, window);
            if (OnDrawCanvas) OnDrawCanvas(*this, window, QRect(0, 0, cw, ch));
        }
        fullRepaintPending_ = false;
        if (!dragging_) SelectionStep(false);
        if (OnPaint) OnPaint(*this);
    } catch (...) {
        // A failing handler or drawing step must not break the paint.
    }
}

void TVistrelView::RenderBackBuffer() {
    (void)RenderBackBuffer(QRect(0, 0, ClientWidth(), ClientHeight()));
}

bool TVistrelView::RenderBackBuffer(const QRect& clip) {
    const int cw = ClientWidth(), ch = ClientHeight();
    if (cw <= 0 || ch <= 0) {
        backBuffer_.FreeImage();
        backImage_ = displayImage_ = QImage();
        return false;
    }
    QRect paintRect = clip;
    if (backImage_.width() != cw || backImage_.height() != ch) {
        // The buffer's rows are the image's memory: painting it and showing it need no copy.
        backBuffer_.FreeImage();
        backImage_ = QImage(cw, ch, QImage::Format_BGR888);
        if (backImage_.isNull()) return false;
        backBuffer_.AttachMemory(backImage_.bits(), cw, ch, vx24RGB, true);
        backBufferDirty_ = true;
        // Fresh memory holds nothing yet: the whole buffer is painted.
        paintRect = QRect(0, 0, cw, ch);
    }
    if (backBufferDirty_) {
        PaintIntoBackBuffer(paintRect);
        if (OnDrawBackBuffer) OnDrawBackBuffer(*this);
        backBufferDirty_ = false;
    }
    return true;
}

void TVistrelView::RefreshBackBuffer(const QRect& rect, QPainter& window) {
    if (!RenderBackBuffer(rect)) return;
    const QRect shown = rect & QRect(0, 0, backImage_.width(), backImage_.height());
    window.drawImage(shown.topLeft(), DisplayImage(shown), shown);
    if (selection_.active || dragging_) DrawSelectionOutline(window);
}

const QImage& TVistrelView::DisplayImage(const QRect& rect) {
    if (displayImage_.size() != backImage_.size())
        displayImage_ = QImage(backImage_.size(), QImage::Format_RGB32);
    if (displayImage_.isNull() || rect.isEmpty()) return backImage_;
    // Converted on every paint: the buffer may have been drawn on since (OnDrawBackBuffer,
    // BackBuffer()), and a client-sized conversion costs far less than Qt's own.
    const TVXRowConverter convert = ConversionCell(vx24RGB, vx32RGB).convert;
    TVXRowContext context;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        convert(backImage_.constScanLine(y) + 3 * rect.left(),
                displayImage_.scanLine(y) + 4 * rect.left(), rect.width(), context);
    return displayImage_;
}

void TVistrelView::PaintIntoBackBuffer(const QRect& clip) {
    const int cw = ClientWidth(), ch = ClientHeight();
    TVXBitmap& bitmap = *bitmap_;
    RefreshContent();
    ComputePlacement();
    ComputeVisiblePortion();
    RebuildCoordinateMaps();

    const QRect buffer(0, 0, cw, ch);
    // A picture that draws no pixel (an empty palette among them) leaves the background.
    const bool drawable =
        HasDrawablePixels(bitmap) && visible_.destWidth > 0 && visible_.destHeight > 0;
    const bool alphaShown = enableAlpha_ && bitmap.HasAlpha();
    const bool covers = drawable && imageLeft_ < 1 && imageTop_ < 1 && visible_.destWidth >= cw &&
                        visible_.destHeight >= ch && !alphaShown;
    // An opaque image overwrites its rectangle within the clip: the fill leaves that out.
    const QRect overwritten =
        drawable && !alphaShown
            ? QRect(imageLeft_, imageTop_, visible_.destWidth, visible_.destHeight) & clip
            : QRect();
    if (!covers) PaintBackground(buffer, backgroundOuter_, clip, overwritten);
    if (!drawable) return;

    // The outer colour surrounds the image; the background shows through its transparency.
    if (backgroundOuter_ != clNone && bitmap.HasAlpha()) {
        const bool opaque = bitmap.AlphaStorage() == vxasSeparate &&
                            bitmap.ExistingAlphaChannel() &&
                            bitmap.ExistingAlphaChannel()->AlphaIsOpaque();
        if (!opaque)
            PaintBackground(QRect(imageLeft_, imageTop_, visible_.destWidth, visible_.destHeight),
                            clNone, clip);
    }

    TResampleFilter filter = activeZoomFilter_;
    if (filterDelayTicks_ >= 1 || (zoomH_ == 100 && zoomV_ == 100)) filter = rfNone;
    const TVXRect clipRect{clip.left(), clip.top(), clip.right() + 1, clip.bottom() + 1};
    TVXDrawOptions options;
    options.columnMap = columnMap_.Entry();
    options.rowMap = rowMap_.Entry();
    options.filter = filter;
    options.honourAlpha = enableAlpha_;
    options.clip = &clipRect;
    options.filterTemp = &filterTemp_;
    DrawBitmapInto(bitmap, visible_.sourceLeft, visible_.sourceTop, visible_.sourceWidth,
                   visible_.sourceHeight, backBuffer_, imageLeft_, imageTop_, visible_.destWidth,
                   visible_.destHeight, options);
}

void TVistrelView::PaintBackground(const QRect& rect, TVXColor solid, const QRect& clip,
                                   const QRect& overwritten) {
    QPainter canvas(&backImage_);
    const QRect whole(0, 0, backImage_.width(), backImage_.height());
    // Outside the paint rectangle the buffer keeps the picture it holds: only that
    // rectangle is drawn again.
    canvas.setClipRect(clip);
    if (OnDrawBackground) {
        bool handled = false;
        OnDrawBackground(*this, canvas, whole, handled);
        if (handled) return;
    }
    // The styles' geometry follows rect; only the pixels filled leave out `overwritten`.
    canvas.setClipRegion(QRegion(rect & clip).subtracted(overwritten));
    if (solid != clNone) {
        canvas.fillRect(rect, ToQColor(solid));
        return;
    }
    const QColor back = ToQColor(background_);
    switch (backgroundStyle_) {
    case vxbsChessboard: {
        // Squares of 8 pixels in the background colour and the second colour (white
        // without one).
        const QColor other = backgroundColor2_ != clNone ? ToQColor(backgroundColor2_) : Qt::white;
        canvas.fillRect(rect, back);
        for (int y = rect.top() / 8 * 8; y <= rect.bottom(); y += 8)
            for (int x = rect.left() / 8 * 8 + ((y / 8) % 2 ? 8 : 0); x <= rect.right(); x += 16)
                canvas.fillRect(QRect(x, y, 8, 8), other);
        break;
    }
    case vxbsGradient: {
        QLinearGradient g(rect.topLeft(),
                          gradientDir_ == gpgVertical ? rect.bottomLeft() : rect.topRight());
        g.setColorAt(0, back);
        g.setColorAt(1, ToQColor(gradientEndColor_));
        canvas.fillRect(rect, g);
        break;
    }
    default: {
        canvas.fillRect(rect, back);
        const Qt::BrushStyle hatch = HatchOf(backgroundStyle_);
        if (hatch != Qt::NoBrush && backgroundColor2_ != clNone)
            canvas.fillRect(rect, QBrush(ToQColor(backgroundColor2_), hatch));
    }
    }
    if (!wallpaper_.isNull()) {
        switch (wallpaperStyle_) {
        case vxwoNormal: canvas.drawImage(rect.topLeft(), wallpaper_); break;
        case vxwoStretch: canvas.drawImage(rect, wallpaper_); break;
        case vxwoTile: canvas.drawTiledPixmap(rect, QPixmap::fromImage(wallpaper_)); break;
        }
    }
}

} // namespace vistrel
