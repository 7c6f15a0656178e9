// What a processing component needs from the view it is attached to. The view layer
// implements TVXProcViewLink; the processing layer never sees the view itself.
#pragma once

#include "bitmaps/pixel_types.h"
#include "bitmaps/resample_rows.h"

#include <cstdint>

namespace vistrel {

class TVXBitmap;

// Notifications a view sends to the processing components attached to it.
class TVXProcViewListener {
public:
    // The view is being destroyed: the component forgets it.
    virtual void ViewDestroyed() = 0;
    // The view's bitmap was replaced: the component takes the new one unless it owns its own.
    virtual void ViewBitmapReplaced() = 0;

protected:
    ~TVXProcViewListener() = default;
};

// The view's selection as the processing prologue reads it.
struct TVXViewSelection {
    bool active = false;
    // Bounding rectangle of the selection shape, right and bottom exclusive.
    TVXRect bounds;
    // The selection mask (vx8g, the bitmap's size, non-zero inside), or null when the view
    // has no mask; with a mask, maskLeft .. maskRight and maskTop .. maskBottom (inclusive)
    // bound its non-zero bytes, and an empty mask has maskRight < maskLeft.
    TVXBitmap* mask = nullptr;
    int maskLeft = 0, maskTop = 0, maskRight = -1, maskBottom = -1;
    bool MaskEmpty() const { return !mask || maskRight < maskLeft || maskBottom < maskTop; }
};

class TVXProcViewLink {
public:
    // The bitmap offered for editing: normally the view's bitmap, or the one it designates
    // (such as its alpha channel). Null when there is none.
    virtual TVXBitmap* EditingBitmap() = 0;
    // Commits pending layer state; false when the view has layers and the active one holds
    // no bitmap.
    virtual bool PrepareActiveLayer() = 0;
    // Index of the current layer, -1 when the view has none.
    virtual int CurrentLayerIndex() = 0;
    virtual TVXViewSelection Selection() = 0;
    // Busy state mirrored from the component (0 idle, 7 in an operation, 9 resampling).
    virtual void SetBusyState(uint8_t state) = 0;
    // The bitmap changed for `reason` (5: a processing operation); the view updates its
    // layout and repaints.
    virtual void BitmapChanged(int reason) = 0;
    virtual TVXColor BackgroundColor() = 0;
    virtual void SetBackgroundColor(TVXColor color) = 0;
    virtual void AddListener(TVXProcViewListener* listener) = 0;
    virtual void RemoveListener(TVXProcViewListener* listener) = 0;

protected:
    ~TVXProcViewLink() = default;
};

} // namespace vistrel
