/*
 * Converts packed colours to and from Qt's and gives the library's views their frame, scroll bars
 * and background settings. The border width and the two shown flags are the shared state:
 * ClientRect derives the client area from them, and LayoutScrollBars and PaintFrame build on that,
 * so a change to either has to be followed by a new layout. Background setters store the value,
 * call BackgroundChanged and then run Update through UpdateFor. What is drawn and how a scroll
 * moves is left to derived classes.
 */
#include "view/vx_view.h"

#include <QApplication>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>

namespace vistrel {

// Red sits in the lowest byte, so 0x000080FF gives red 255, green 128, blue 0. A top byte of 0xFF
// marks a system colour instead: 0xFF00000F has index 15 and yields the palette's Button. clNone
// is tested first so that it is never read as either kind.
QColor ToQColor(TVXColor color) {
    if (color == clNone) return QColor(Qt::transparent);
    if ((color >> 24) == 0xFF) {
        // System colours: the palette role of the index.
        const QPalette palette = QApplication::palette();
        // The palette is read on each call, so a QColor kept by the caller does not follow a later
        // theme change.
        switch (color & 0xFF) {
        case 5: return palette.color(QPalette::Base);       // window
        case 8: return palette.color(QPalette::Text);       // window text
        case 15: return palette.color(QPalette::Button);    // button face
        case 16: return palette.color(QPalette::Dark);      // button shadow
        case 20: return palette.color(QPalette::Light);     // button highlight
        case 13: return palette.color(QPalette::Highlight); // highlight
        default: return palette.color(QPalette::Window);
        }
    }
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF));
}

// Alpha is dropped: a transparent QColor comes back as plain black, not as clNone.
TVXColor FromQColor(const QColor& color) {
    return static_cast<TVXColor>(color.red()) | (static_cast<TVXColor>(color.green()) << 8) |
           (static_cast<TVXColor>(color.blue()) << 16);
}

TVXView::TVXView(QWidget* parent)
    : QWidget(parent)
    , hBar_(new QScrollBar(Qt::Horizontal, this))
    , vBar_(new QScrollBar(Qt::Vertical, this)) {
    resize(105, 105);
    // Hidden to match hShown_ and vShown_, which start false; ShowScrollBar does nothing when the
    // flag already agrees, so the two must not drift apart.
    hBar_->hide();
    vBar_->hide();
    for (QScrollBar* bar : {hBar_, vBar_}) {
        bar->setRange(0, 65535);
        const Qt::Orientation axis = bar->orientation();
        connect(bar, &QScrollBar::actionTriggered, this,
                [this, axis](int action) { ScrollAction(axis, action); });
    }
    // The view paints every pixel of itself; Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

TVXView::~TVXView() = default;

int TVXView::BorderWidth() const {
    if (borderStyle_ == bsNone) return 0;
    return ctl3D_ ? 2 : 1;
}

void TVXView::SetBorderStyle(TBorderStyle style) {
    if (style == borderStyle_) return;
    borderStyle_ = style;
    // The border width decides where the client area starts, so the bars move before Update runs.
    LayoutScrollBars();
    UpdateFor(ucAppearance);
}

void TVXView::SetCtl3D(bool on) {
    if (on == ctl3D_) return;
    ctl3D_ = on;
    LayoutScrollBars();
    UpdateFor(ucAppearance);
}

int TVXView::ScrollBarExtent() const {
    return style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

// A 105 x 105 widget with a border of 1 and a shown vertical bar of extent 16 has a client area of
// 87 x 103 at (1, 1). Sizes stop at 0 when the widget is smaller than its frame and bars.
QRect TVXView::ClientRect() const {
    const int b = BorderWidth();
    const int w = width() - 2 * b - (vShown_ ? ScrollBarExtent() : 0);
    const int h = height() - 2 * b - (hShown_ ? ScrollBarExtent() : 0);
    return QRect(b, b, w > 0 ? w : 0, h > 0 ? h : 0);
}

void TVXView::LayoutScrollBars() {
    const int b = BorderWidth(), e = ScrollBarExtent();
    const QRect client = ClientRect();
    hBar_->setGeometry(b, b + client.height(), client.width(), e);
    vBar_->setGeometry(b + client.width(), b, e, client.height());
}

void TVXView::ShowScrollBar(Qt::Orientation axis, bool show) {
    // A reference, so the assignment below changes the member. It must come before
    // LayoutScrollBars, which reads the flag through ClientRect.
    bool& shown = axis == Qt::Horizontal ? hShown_ : vShown_;
    if (shown == show) return;
    shown = show;
    Bar(axis)->setVisible(show);
    LayoutScrollBars();
}

void TVXView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutScrollBars();
}

void TVXView::PaintFrame(QPainter& painter) {
    const int b = BorderWidth();
    if (b == 0) return;
    const QPalette& p = palette();
    const QRect outer = rect();
    // The plain border is one dark line; the sunken edge adds a shadow line inside it and
    // a light bottom-right edge. Lines are one-pixel fills: Qt's solid fill path is many
    // times cheaper than stroking a pen.
    const auto outline = [&painter](const QRect& r, const QColor& colour) {
        painter.fillRect(r.left(), r.top(), r.width(), 1, colour);
        painter.fillRect(r.left(), r.bottom(), r.width(), 1, colour);
        painter.fillRect(r.left(), r.top(), 1, r.height(), colour);
        painter.fillRect(r.right(), r.top(), 1, r.height(), colour);
    };
    outline(outer, p.color(QPalette::Dark));
    if (b == 2) {
        outline(outer.adjusted(1, 1, -1, -1), p.color(QPalette::Shadow));
        const QColor light = p.color(QPalette::Light);
        // Drawn last, over the dark outline's bottom and right edges. Starting one pixel in leaves
        // the bottom-left and top-right corners dark.
        painter.fillRect(outer.left() + 1, outer.bottom(), outer.width() - 1, 1, light);
        painter.fillRect(outer.right(), outer.top() + 1, 1, outer.height() - 1, light);
    }
    // The corner square between two shown bars.
    if (hShown_ && vShown_) {
        const QRect c = ClientRect();
        painter.fillRect(QRect(c.right() + 1, c.bottom() + 1, ScrollBarExtent(), ScrollBarExtent()),
                         p.color(QPalette::Window));
    }
}

void TVXView::UnlockUpdates() {
    if (updateLockCount_ > 0) --updateLockCount_;
    // With nested locks only the last unlock gets here: from 2 the first call leaves 1 and does
    // nothing.
    if (updateLockCount_ == 0) Update();
}

void TVXView::UnlockPaint() {
    if (paintLockCount_ > 0) --paintLockCount_;
    if (paintLockCount_ == 0) Update();
}

void TVXView::SetBackground(TVXColor color) {
    if (color == background_) return;
    background_ = color;
    // Marks the rendered background stale before Update runs, so that Update can see it.
    BackgroundChanged();
    UpdateFor(ucAppearance);
}

void TVXView::SetBackgroundStyle(TVXBackgroundStyle style) {
    if (style == backgroundStyle_) return;
    // Qt's own repaint request, not the view's Update; it only schedules a paint, which normally
    // comes after the new value is stored.
    update();
    backgroundStyle_ = style;
    BackgroundChanged();
    UpdateFor(ucAppearance);
}

void TVXView::SetBackgroundColor2(TVXColor color) {
    if (color == backgroundColor2_) return;
    update();
    backgroundColor2_ = color;
    BackgroundChanged();
    UpdateFor(ucAppearance);
}

void TVXView::SetGradientDir(TVXGradientDir dir) {
    if (dir == gradientDir_) return;
    gradientDir_ = dir;
    BackgroundChanged();
    UpdateFor(ucAppearance);
}

void TVXView::SetGradientEndColor(TVXColor color) {
    if (color == gradientEndColor_) return;
    gradientEndColor_ = color;
    BackgroundChanged();
    UpdateFor(ucAppearance);
}

void TVXView::SetWallpaper(const QImage& picture) {
    wallpaper_ = picture;
    BackgroundChanged();
    UpdateFor(ucAppearance);
}

void TVXView::SetWallpaperStyle(TVXWallpaperStyle style) {
    if (style == wallpaperStyle_) return;
    wallpaperStyle_ = style;
    BackgroundChanged();
    UpdateFor(ucAppearance);
}

void TVXView::SetOuterMargin(int margin) {
    if (margin == outerMargin_) return;
    // A negative margin is stored as 0.
    outerMargin_ = margin < 0 ? 0 : margin;
    BackgroundChanged();
    UpdateFor(ucAppearance);
}

void TVXView::SetScrollBars(TScrollStyle bars) {
    if (parentWidget() || isWindow()) {
        // Only hides: a bar the new value allows keeps its present state. ssVertical, for example,
        // hides the horizontal bar and leaves the vertical one as it was.
        if (bars != ssHorizontal && bars != ssBoth) ShowScrollBar(Qt::Horizontal, false);
        if (bars != ssVertical && bars != ssBoth) ShowScrollBar(Qt::Vertical, false);
    }
    scrollBars_ = bars;
    UpdateFor(ucAppearance);
}

} // namespace vistrel
