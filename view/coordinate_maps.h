// The nearest-neighbour tables of one axis of a zoomed view: for every zoomed column (or
// row) the bitmap column it samples, and back. At a zoom above 100 % zoomed column i
// samples Trunc(i x 100 / zoom); at 100 % or less it samples the smallest bitmap column j
// with Trunc(j x zoom / 100) = i. Back, bitmap column b lands on the smallest zoomed
// column that samples it (above 100 %) or on Trunc(b x zoom / 100).
//
// Only the window the view shows is tabulated: zoomed columns first .. first + length - 1,
// where first is the scroll position. The table is rebuilt when the zoom, the window or
// the content size changes, so memory follows the view's size, not the zoomed size.
#pragma once

#include <cstdint>
#include <vector>

namespace vistrel {

class TVXAxisMap {
public:
    // Rebuilds when any input differs from the last build; returns true when it did.
    // Empty when length or content is not positive.
    bool Rebuild(double zoom, int first, int length, int content);
    void Clear();
    bool Empty() const { return map_.empty(); }
    // Bitmap columns of zoomed columns First() .. First() + Length() - 1.
    const int* Entry() const { return map_.empty() ? nullptr : map_.data(); }
    int First() const { return first_; }
    int Length() const { return static_cast<int>(map_.size()); }

    // The formulas the table holds, for any zoomed column (at least 0).
    static int BitmapOf(int64_t zoomed, double zoom, int content);
    static int64_t ZoomedOf(int bitmap, double zoom);

private:
    std::vector<int> map_;
    double zoom_ = 0;
    int first_ = -1, content_ = -1;
};

} // namespace vistrel
