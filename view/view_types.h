// Enumerations, colours and event types shared by TVXView and TVistrelView. The values
// are stable: stored settings and callers use them.
#pragma once

#include "bitmaps/pixel_types.h"

#include <QColor>
#include <QEvent>
#include <QPalette>

namespace vistrel {

enum TVXBackgroundStyle : uint8_t {
    vxbsSolid,
    vxbsHorizontal,
    vxbsVertical,
    vxbsFDiagonal,
    vxbsBDiagonal,
    vxbsCross,
    vxbsDiagCross,
    vxbsChessboard,
    vxbsDiagonals,
    vxbsCropped,
    vxbsCropShadow,
    vxbsGradient,
    vxbsSoftShadow,
    vxbsPhotoLike,
    vxbsBlurredImage,
    vxbsPaper,
    vxbsMetal,
    vxbsGlow,
};

enum TVXWallpaperStyle : uint8_t { vxwoNormal, vxwoStretch, vxwoTile };
enum TVXGradientDir : uint8_t { gpgVertical, gpgHorizontal };
enum TBorderStyle : uint8_t { bsNone, bsSingle };
enum TScrollStyle : uint8_t { ssNone, ssHorizontal, ssVertical, ssBoth };

// Why the running Update was called.
enum TVXUpdateCause : uint8_t {
    ucGeneral = 0,
    ucAlignment = 1,
    ucZoom = 2,
    ucSelection = 3,
    ucAppearance = 4,
    ucNewImage = 6,
};

enum TVXFitAxis : uint8_t { faBest = 0, faWidth = 1, faHeight = 2 };
enum TVXHorzAlign : uint8_t { haLeft = 0, haCenter = 1, haRight = 2 };
enum TVXVertAlign : uint8_t { vaTop = 0, vaCenter = 1, vaBottom = 2 };

// DisplayOptions bits.
enum TVXDisplayOption : uint8_t {
    vxdoDisableAutoFitWhenZoom = 1 << 0,
    vxdoMaintainAROnZoomSelect = 1 << 1,
    vxdoPaintWhenOffScreen = 1 << 2,
};

// MouseInteractGeneral bits.
enum TVXMouseInteract : uint16_t { miSelect = 1 << 0 };

enum TVXSelectionBase : uint8_t { vxsbClientArea = 0, vxsbBitmap = 1 };

// View change codes: OnViewChange (origin or layout, zoom) and OnViewChanging
// (horizontal origin, vertical origin, zoom).
inline constexpr int kViewChangeOrigin = 0, kViewChangeZoom = 1;
inline constexpr int kViewChangingH = 0, kViewChangingV = 1, kViewChangingZoom = 2;

// GUI colours: system colours carry 0xFF in the top byte and the system colour index below.
inline constexpr TVXColor clBtnFace = 0xFF00000F;   // -16777201
inline constexpr TVXColor clBtnShadow = 0xFF000010; // -16777200
inline constexpr TVXColor clNone = kVXNoColor;

// The colour a GUI colour stands for (system colours from the application palette).
QColor ToQColor(TVXColor color);
// The GUI colour of an RGB colour (the inverse of ToQColor for plain colours).
TVXColor FromQColor(const QColor& color);

// The scroll-origin sentinel that leaves an axis unchanged (hexadecimal FA0BD56A).
inline constexpr int kKeepScrollPos = -99887766;

// Event posted at the end of every Update and on focus changes.
inline constexpr int VM_AFTER_UPDATE = 8025;

// The QEvent type of a view message: QEvent::User + the message number.
constexpr QEvent::Type ViewEventType(int message) {
    return static_cast<QEvent::Type>(QEvent::User + message);
}

} // namespace vistrel
