/*
 * Keeps one axis's table of sampled bitmap indices in step with the view. Rebuild compares its
 * inputs with those of the last build and refills the table through BitmapOf; ZoomedOf goes the
 * other way without the table.
 */
#include "view/coordinate_maps.h"

#include <algorithm>
#include <cmath>

namespace vistrel {

int TVXAxisMap::BitmapOf(int64_t zoomed, double zoom, int content) {
    int64_t b;
    if (zoom > 100) {
        b = static_cast<int64_t>(zoomed * 100 / zoom);
    } else {
        // The smallest j with Trunc(j x zoom / 100) = zoomed: start near the quotient and
        // settle the floating-point edge either way.
        b = static_cast<int64_t>(std::ceil(zoomed * 100 / zoom));
        while (b > 0 && static_cast<int64_t>((b - 1) * zoom / 100) >= zoomed) --b;
        while (static_cast<int64_t>(b * zoom / 100) < zoomed) ++b;
    }
    // A zoomed column past the picture gets the last bitmap column; empty content gives 0.
    return static_cast<int>(std::clamp<int64_t>(b, 0, std::max(content - 1, 0)));
}

int64_t TVXAxisMap::ZoomedOf(int bitmap, double zoom) {
    // At 250 %, bitmap column 1 starts at ceil(2.5) = 3, as zoomed column 2 still samples 0.
    if (zoom > 100) {
        int64_t i = static_cast<int64_t>(std::ceil(bitmap * zoom / 100));
        while (i > 0 && static_cast<int64_t>((i - 1) * 100 / zoom) >= bitmap) --i;
        while (static_cast<int64_t>(i * 100 / zoom) < bitmap) ++i;
        return i;
    }
    return static_cast<int64_t>(bitmap * zoom / 100);
}

bool TVXAxisMap::Rebuild(double zoom, int first, int length, int content) {
    if (length <= 0 || content <= 0 || zoom <= 0) {
        const bool had = !map_.empty();
        Clear();
        return had;
    }
    first = std::max(first, 0);
    if (zoom == zoom_ && first == first_ && length == Length() && content == content_) return false;
    zoom_ = zoom, first_ = first, content_ = content;
    map_.resize(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) map_[i] = BitmapOf(int64_t(first) + i, zoom, content);
    return true;
}

void TVXAxisMap::Clear() {
    map_.clear();
    // Rebuild refuses a zoom of 0, so the next valid call can't match and must fill the table.
    zoom_ = 0, first_ = -1, content_ = -1;
}

} // namespace vistrel
