// TVXView: the base of the library's views, a Qt widget. It holds what every view shares:
// the background settings, the frame (border) around the client area, the scroll bars and
// their bookkeeping, the update and paint lock counters and the view-change events.
//
// Geometry: the widget's outer size is Width() x Height(); inside a border of
// BorderWidth() pixels lies the client area, less a scroll bar where one is shown. Client
// coordinates start at the client area's top-left corner.
#pragma once

#include "view/view_types.h"

#include <QImage>
#include <QWidget>

#include <functional>

class QScrollBar;

namespace vistrel {

class TVXView : public QWidget {
public:
    explicit TVXView(QWidget* parent = nullptr);
    ~TVXView() override;

    // --- size and frame -------------------------------------------------------------------
    int Width() const { return width(); }
    int Height() const { return height(); }
    // The frame: 0 without border, 1 for the plain border, 2 for the sunken edge (Ctl3D).
    int BorderWidth() const;
    TBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TBorderStyle style);
    bool Ctl3D() const { return ctl3D_; }
    void SetCtl3D(bool on);
    // The client area in widget coordinates.
    QRect ClientRect() const;
    // The platform's scroll bar extent.
    int ScrollBarExtent() const;

    // --- background -----------------------------------------------------------------------
    TVXColor Background() const { return background_; }
    TVXBackgroundStyle BackgroundStyle() const { return backgroundStyle_; }
    TVXColor BackgroundColor2() const { return backgroundColor2_; }
    TVXGradientDir GradientDir() const { return gradientDir_; }
    TVXColor GradientEndColor() const { return gradientEndColor_; }
    const QImage& Wallpaper() const { return wallpaper_; }
    TVXWallpaperStyle WallpaperStyle() const { return wallpaperStyle_; }
    int OuterMargin() const { return outerMargin_; }
    TScrollStyle ScrollBars() const { return scrollBars_; }
    // Each setter ignores an unchanged value (except ScrollBars and Wallpaper), stores it
    // and calls Update with cause ucAppearance.
    void SetBackground(TVXColor color);
    void SetBackgroundStyle(TVXBackgroundStyle style);
    void SetBackgroundColor2(TVXColor color);
    void SetGradientDir(TVXGradientDir dir);
    void SetGradientEndColor(TVXColor color);
    void SetWallpaper(const QImage& picture);
    void SetWallpaperStyle(TVXWallpaperStyle style);
    void SetOuterMargin(int margin);
    // Hides the bars the new value excludes first.
    void SetScrollBars(TScrollStyle bars);

    // Why the running Update was called; Update resets it to ucGeneral when it ends.
    TVXUpdateCause UpdateCause = ucGeneral;

    // --- locks ----------------------------------------------------------------------------
    int UpdateLockCount() const { return updateLockCount_; }
    int PaintLockCount() const { return paintLockCount_; }
    void LockUpdates() { ++updateLockCount_; }
    // Decrements (not below 0) and calls Update when the count is 0.
    void UnlockUpdates();
    void LockPaint() { ++paintLockCount_; }
    void UnlockPaint();
    // Decrements without calling Update.
    void ReleasePaintLock() {
        if (paintLockCount_ > 0) --paintLockCount_;
    }

    virtual void Update() = 0;

    // --- events ---------------------------------------------------------------------------
    std::function<void(TVXView&, int change)> OnViewChange;
    std::function<void(TVXView&, int change, double newValue)> OnViewChanging;

protected:
    // Stores the cause and calls Update.
    void UpdateFor(TVXUpdateCause cause) {
        UpdateCause = cause;
        Update();
    }
    // The background must be rendered again (the back buffer is stale).
    virtual void BackgroundChanged() {}
    // Shows or hides a bar only when its state changes; a hidden bar leaves the client area.
    void ShowScrollBar(Qt::Orientation axis, bool show);
    bool ScrollBarShown(Qt::Orientation axis) const {
        return axis == Qt::Horizontal ? hShown_ : vShown_;
    }
    QScrollBar* Bar(Qt::Orientation axis) const { return axis == Qt::Horizontal ? hBar_ : vBar_; }
    // Places the bars inside the frame.
    void LayoutScrollBars();
    // A scroll bar action (line, page, ends, thumb) on `axis`; the bar waits for the
    // view to say where its thumb goes.
    virtual void ScrollAction(Qt::Orientation axis, int action) = 0;
    // Paints the frame around the client area.
    void PaintFrame(QPainter& painter);
    void resizeEvent(QResizeEvent* event) override;

    TVXColor background_ = clBtnFace;
    TVXBackgroundStyle backgroundStyle_ = vxbsSolid;
    TVXColor backgroundColor2_ = clNone;
    TVXGradientDir gradientDir_ = gpgVertical;
    TVXColor gradientEndColor_ = clBtnShadow;
    QImage wallpaper_;
    TVXWallpaperStyle wallpaperStyle_ = vxwoNormal;
    int outerMargin_ = 0;
    TScrollStyle scrollBars_ = ssBoth;
    int updateLockCount_ = 0, paintLockCount_ = 0;

private:
    TBorderStyle borderStyle_ = bsSingle;
    bool ctl3D_ = false;
    QScrollBar* hBar_;
    QScrollBar* vBar_;
    bool hShown_ = false, vShown_ = false;
};

} // namespace vistrel
