// TVXMaskRefiner: shadows, specks, holes and steadiness of a foreground mask (the soft edge
// is in refine_soft_edge.cpp).
#include "proc/refine_mask.h"

#include "bitmaps/row_bands.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vistrel {
namespace {

constexpr uint8_t kShadow = 127;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
// Holes: how far around a hole's bounding box the foreground must be solid, and the share of
// that surrounding that may be background for it to be filled.
constexpr int kHoleMargin = 6;
constexpr double kHoleOpen = 0.05;
// Up to this many holes their surroundings are counted from the runs, beyond it from a table.
constexpr std::ptrdiff_t kHolesByRuns = 512;

bool Foreground(uint8_t v, bool keepShadows) {
    return v >= 128 || (keepShadows && v == kShadow);
}

// Whether the 8 bytes of `word` are plainly all background (0) or all foreground (>= 128).
bool Plainly(uint64_t word, bool wanted) {
    return wanted ? (word & kHighBits) == kHighBits : word == 0;
}

// The first column from `x` on whose pixel is not `wanted` (foreground or not). 32 and then
// 8 pixels at a time while they are plainly all background or all foreground.
int SkipWhile(const uint8_t* row, int x, int width, bool wanted, bool keepShadows) {
    for (uint64_t word[4]; x + 32 <= width; x += 32) {
        std::memcpy(word, row + x, 32);
        const uint64_t all =
            wanted ? word[0] & word[1] & word[2] & word[3] : word[0] | word[1] | word[2] | word[3];
        if (!Plainly(all, wanted)) break;
    }
    while (x < width) {
        if (x + 8 <= width) {
            uint64_t word;
            std::memcpy(&word, row + x, 8);
            if (Plainly(word, wanted)) {
                x += 8;
                continue;
            }
        }
        if (Foreground(row[x], keepShadows) != wanted) return x;
        ++x;
    }
    return width;
}

// Whether 32 pixels of input and of the last output are all 0.
bool Quiet(const uint8_t* row, const uint8_t* was) {
    uint64_t in[4], before[4];
    std::memcpy(in, row, 32);
    std::memcpy(before, was, 32);
    return ((in[0] | in[1] | in[2] | in[3]) | (before[0] | before[1] | before[2] | before[3])) == 0;
}

// Steadiness over n pixels: `was` the last output's on-state, `count` how many frames each on
// pixel has been off; a pixel holds while that is below `most`.
void SteadyPixels(uint8_t* __restrict row, uint8_t* __restrict was, uint8_t* __restrict count,
                  int n, uint8_t most) {
    for (int x = 0; x < n; ++x) {
        const uint8_t in = row[x], before = was[x], off = count[x];
        const uint8_t hold = uint8_t(-((in == 0) & (before != 0) & (off < most)));
        const uint8_t out = uint8_t((before & hold) | (in & ~hold));
        count[x] = uint8_t((off + 1) & hold);
        was[x] = out;
        row[x] = out;
    }
}

// Union-find over run indices; the root of a set is its smallest index, so after the
// runs are added in order one forward pass of parent = parent's parent flattens it.
int Find(std::vector<int>& parent, int i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

void Unite(std::vector<int>& parent, int a, int b) {
    a = Find(parent, a);
    b = Find(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

} // namespace

TVXRefineOptions DefaultRefineOptions() {
    TVXRefineOptions o;
    o.minArea = 0.0005;
    o.maxHoleArea = 0.005;
    o.shadowsToBackground = true;
    o.feather = 5;
    o.smoothing = 0.0001;
    return o;
}

void TVXMaskRefiner::TRuns::Clear(int height) {
    x0.clear();
    x1.clear();
    parent.clear();
    rowStart.assign(static_cast<size_t>(height) + 1, 0);
}

void TVXMaskRefiner::TRuns::Add(int a, int b) {
    parent.push_back(static_cast<int>(x0.size()));
    x0.push_back(a);
    x1.push_back(b);
}

// Joins the runs of row y with those of row y - 1 they touch: sharing a column, or with
// `diagonal` also at a corner.
void TVXMaskRefiner::TRuns::Join(int y, bool diagonal) {
    const int reach = diagonal ? 1 : 0;
    int j = rowStart[y - 1];
    const int prevEnd = rowStart[y];
    for (int i = rowStart[y]; i < rowStart[y + 1]; ++i) {
        while (j < prevEnd && x1[j] + reach <= x0[i]) ++j;
        for (int k = j; k < prevEnd && x0[k] < x1[i] + reach; ++k) Unite(parent, i, k);
    }
}

void TVXMaskRefiner::TRuns::Flatten() {
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = parent[parent[i]];
}

int64_t RefineAreaPixels(double area, int64_t pixels) {
    if (!(area > 0)) return 0; // also NaN
    if (area < 1) return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(area * pixels)));
    if (area > static_cast<double>(pixels)) return pixels + 1;
    return static_cast<int64_t>(std::ceil(area));
}

void TVXMaskRefiner::Reset() {
    steady_.clear();
    offFor_.clear();
    steadyWidth_ = steadyHeight_ = 0;
}

void TVXMaskRefiner::Refine(TVXBitmap& mask, TVXBitmap* guide) {
    if (mask.PixelLayout() != vx8g || mask.Width() <= 0 || mask.Height() <= 0) return;
    const int w = mask.Width(), h = mask.Height();
    TVXAccessScope access(mask, 3);
    // Rows reached from several threads must be plain memory.
    if (!mask.IsContiguous() || mask.Location() == vxTempFile) {
        // Rare (a huge mask in a temporary file): refined through a copy in memory.
        TVXBitmap copy;
        copy.SetFileThreshold(std::numeric_limits<int64_t>::max());
        if (!copy.Prepare(w, h, vx8g) || !copy.IsContiguous() || copy.Location() == vxTempFile)
            return; // no memory for it: the mask stays as it is
        for (int y = 0; y < h; ++y) std::memcpy(copy.RowPointer(y), mask.RowPointer(y), w);
        Refine(copy, guide);
        for (int y = 0; y < h; ++y) std::memcpy(mask.RowPointer(y), copy.RowPointer(y), w);
        return;
    }
    const int64_t pixels = int64_t{w} * h;
    if (Options.shadowsToBackground)
        RunBands(h, BalancedBandCount(pixels, true), [&](int first, int last) {
            const int width = w; // a local: byte stores may alias anything captured
            for (int y = first; y < last; ++y) {
                uint8_t* row = mask.RowPointer(y);
                for (int x = 0; x < width; ++x) row[x] = row[x] == kShadow ? 0 : row[x];
            }
        });
    const int64_t minArea = RefineAreaPixels(Options.minArea, pixels);
    const int64_t maxHole = RefineAreaPixels(Options.maxHoleArea, pixels);
    open_.clear();
    if (minArea > 1 || maxHole > 1) Label(mask, !Options.shadowsToBackground, minArea, maxHole);
    if (Options.steadyFrames > 1)
        Steady(mask);
    else
        Reset();
    if (Options.feather > 0 && !open_.empty()) {
        // Enclosed background the hole step left as background (and steadiness did not
        // hold on) stays below 128: the soft edge feathers outlines, it does not fill in
        // what the hole step declined.
        size_t kept = 0;
        for (size_t k = 0; k < open_.size(); ++k) {
            const TSpan span = open_[k];
            const uint8_t* row = mask.RowPointer(span.y);
            for (int x = span.x0; x < span.x1;) {
                while (x < span.x1 && row[x] != 0) ++x;
                const int from = x;
                while (x < span.x1 && row[x] == 0) ++x;
                if (x > from) open_[kept++] = {span.y, from, x};
            }
        }
        open_.resize(kept);
        Feather(mask, guide);
        for (const TSpan& span : open_) {
            uint8_t* row = mask.RowPointer(span.y);
            for (int x = span.x0; x < span.x1; ++x) row[x] = std::min<uint8_t>(row[x], 127);
        }
    } else if (Options.feather > 0) {
        Feather(mask, guide);
    }
}

// Specks and holes, by runs: foreground runs labelled 8-connected, components below
// `minArea` cleared; then the background runs left between them labelled 4-connected, and
// components off the border below `maxHole` filled.
void TVXMaskRefiner::Label(TVXBitmap& mask, bool keepShadows, int64_t minArea, int64_t maxHole) {
    const int w = mask.Width(), h = mask.Height();
    TRuns& fg = fg_;
    TRuns& bg = bg_;
    fg.Clear(h);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = mask.RowPointer(y);
        fg.rowStart[y] = static_cast<int>(fg.x0.size());
        for (int x = SkipWhile(row, 0, w, false, keepShadows); x < w;) {
            const int end = SkipWhile(row, x, w, true, keepShadows);
            fg.Add(x, end);
            x = SkipWhile(row, end, w, false, keepShadows);
        }
        fg.rowStart[y + 1] = static_cast<int>(fg.x0.size());
        if (y > 0) fg.Join(y, true);
    }
    fg.Flatten();
    const size_t runs = fg.x0.size();
    area_.assign(runs, 0);
    for (size_t i = 0; i < runs; ++i) area_[fg.parent[i]] += fg.x1[i] - fg.x0[i];
    // A component that touches the border may be an object mostly outside the picture: its
    // area here does not tell its size, so it is never a speck (as background touching the
    // border is never a hole).
    if (minArea > 1) MarkBorder(fg, w, h);
    // A run survives when its component is large enough or touches the border.
    flags_.assign(runs, 1);
    if (minArea > 1)
        for (int y = 0; y < h; ++y) {
            uint8_t* row = mask.RowPointer(y);
            for (int i = fg.rowStart[y]; i < fg.rowStart[y + 1]; ++i)
                if (area_[fg.parent[i]] < minArea && !border_[fg.parent[i]]) {
                    flags_[i] = 0;
                    std::memset(row + fg.x0[i], 0, static_cast<size_t>(fg.x1[i] - fg.x0[i]));
                }
        }
    if (maxHole <= 1) return;

    // Background runs are the gaps between the surviving foreground runs.
    bg.Clear(h);
    for (int y = 0; y < h; ++y) {
        bg.rowStart[y] = static_cast<int>(bg.x0.size());
        int x = 0;
        for (int i = fg.rowStart[y]; i < fg.rowStart[y + 1]; ++i) {
            if (!flags_[i]) continue;
            if (fg.x0[i] > x) bg.Add(x, fg.x0[i]);
            x = fg.x1[i];
        }
        if (x < w) bg.Add(x, w);
        bg.rowStart[y + 1] = static_cast<int>(bg.x0.size());
        if (y > 0) bg.Join(y, false);
    }
    bg.Flatten();
    const size_t gaps = bg.x0.size();
    area_.assign(gaps, 0);
    for (size_t i = 0; i < gaps; ++i) area_[bg.parent[i]] += bg.x1[i] - bg.x0[i];
    MarkBorder(bg, w, h);
    // A hole is filled when solid foreground surrounds it: within kHoleMargin pixels of its
    // bounding box at most kHoleOpen of the rest is background (other holes, the outside).
    // A hole among others (the lace a method makes of a region it half detects, such as a
    // shadow) is background the method saw there, not a piece missing from an object.
    box_.assign(gaps, TBox{w, h, -1, -1});
    for (int y = 0; y < h; ++y)
        for (int i = bg.rowStart[y]; i < bg.rowStart[y + 1]; ++i) {
            const int root = bg.parent[i];
            if (border_[root] || area_[root] >= maxHole) continue;
            TBox& b = box_[root];
            b.x0 = std::min(b.x0, bg.x0[i]);
            b.x1 = std::max(b.x1, bg.x1[i]);
            b.y0 = std::min(b.y0, y);
            b.y1 = std::max(b.y1, y + 1);
        }
    // The background around a hole is counted row by row: from the row's runs for a few
    // holes, from a table of each row's running count when there are many (a noisy mask has
    // thousands, each of whose rows the runs would be searched for).
    const auto candidates =
        std::count_if(box_.begin(), box_.end(), [](const TBox& b) { return b.y1 >= 0; });
    const bool byTable = candidates > kHolesByRuns && w < std::numeric_limits<uint16_t>::max();
    if (byTable) BackgroundTable(bg, w, h);
    const size_t stride = static_cast<size_t>(w) + 1;
    for (size_t r = 0; r < gaps; ++r) {
        TBox& b = box_[r];
        if (b.y1 < 0) continue;
        const int X0 = std::max(0, b.x0 - kHoleMargin), X1 = std::min(w, b.x1 + kHoleMargin);
        const int Y0 = std::max(0, b.y0 - kHoleMargin), Y1 = std::min(h, b.y1 + kHoleMargin);
        const int64_t around = int64_t{X1 - X0} * (Y1 - Y0) - area_[r];
        const auto allowed = static_cast<int64_t>(kHoleOpen * static_cast<double>(around));
        int64_t seen = -area_[r]; // the hole itself lies in the box
        for (int y = Y0; y < Y1 && seen <= allowed; ++y) {
            if (byTable) {
                const uint16_t* row = table_.data() + static_cast<size_t>(y) * stride;
                seen += row[X1] - row[X0];
                continue;
            }
            const int last = bg.rowStart[y + 1];
            // The row's first background run that ends after X0, and those up to X1.
            auto i = std::upper_bound(bg.x1.begin() + bg.rowStart[y], bg.x1.begin() + last, X0) -
                     bg.x1.begin();
            for (; i < last && bg.x0[i] < X1; ++i)
                seen += std::min(X1, bg.x1[i]) - std::max(X0, bg.x0[i]);
        }
        if (seen > allowed) b.y1 = -1;
    }
    for (int y = 0; y < h; ++y) {
        uint8_t* row = mask.RowPointer(y);
        for (int i = bg.rowStart[y]; i < bg.rowStart[y + 1]; ++i) {
            const int root = bg.parent[i];
            if (border_[root]) continue;
            if (box_[root].y1 < 0) { // enclosed background that stays: the soft edge keeps it
                open_.push_back({y, bg.x0[i], bg.x1[i]});
                continue;
            }
            std::memset(row + bg.x0[i], 255, static_cast<size_t>(bg.x1[i] - bg.x0[i]));
        }
    }
}

// table_[y * (w + 1) + x] = background pixels (of `runs`) in row y left of column x; rows in
// bands over the workers.
void TVXMaskRefiner::BackgroundTable(const TRuns& runs, int w, int h) {
    const size_t stride = static_cast<size_t>(w) + 1;
    table_.resize(stride * static_cast<size_t>(h));
    RunBands(h, BalancedBandCount(int64_t{w} * h, true), [&](int firstRow, int lastRow) {
        for (int y = firstRow; y < lastRow; ++y) {
            uint16_t* row = table_.data() + static_cast<size_t>(y) * stride;
            uint16_t count = 0;
            int x = 0;
            const int first = runs.rowStart[y], end = runs.rowStart[y + 1];
            for (int i = first; i <= end; ++i) {
                const int x0 = i == end ? w : runs.x0[i], x1 = i == end ? w : runs.x1[i];
                std::fill(row + x, row + x0 + 1, count);
                for (int k = x0; k < x1; ++k) row[k + 1] = ++count;
                x = x1;
            }
        }
    });
}

// border_[root] = 1 for the components of `runs` (flattened) that touch the picture's border.
void TVXMaskRefiner::MarkBorder(const TRuns& runs, int w, int h) {
    border_.assign(runs.x0.size(), 0);
    for (int y = 0; y < h; ++y)
        for (int i = runs.rowStart[y]; i < runs.rowStart[y + 1]; ++i)
            if (y == 0 || y == h - 1 || runs.x0[i] == 0 || runs.x1[i] == w)
                border_[runs.parent[i]] = 1;
}

void TVXMaskRefiner::Steady(TVXBitmap& mask) {
    const int w = mask.Width(), h = mask.Height();
    const size_t pixels = static_cast<size_t>(w) * h;
    if (w != steadyWidth_ || h != steadyHeight_ || steady_.size() != pixels) {
        steady_.assign(pixels, 0);
        offFor_.assign(pixels, 0);
        steadyWidth_ = w;
        steadyHeight_ = h;
    }
    // A pixel holds while it has been off fewer than frames - 1 times before.
    const auto limit = static_cast<uint8_t>(std::min(Options.steadyFrames, 255) - 1);
    RunBands(h, BalancedBandCount(static_cast<int64_t>(pixels), true), [&](int first, int last) {
        const int width = w;
        for (int y = first; y < last; ++y) {
            uint8_t* row = mask.RowPointer(y);
            uint8_t* was = steady_.data() + static_cast<size_t>(y) * width;
            uint8_t* count = offFor_.data() + static_cast<size_t>(y) * width;
            // Background that was background stays so and its count stays 0 (a pixel that
            // was off has no count): such stretches are passed over 32 pixels at a time,
            // the rest goes through SteadyPixels in runs.
            for (int x = 0; x < width;) {
                while (x + 32 <= width && Quiet(row + x, was + x)) x += 32;
                int end = x;
                while (end + 32 <= width && !Quiet(row + end, was + end)) end += 32;
                if (end + 32 > width) end = width;
                SteadyPixels(row + x, was + x, count + x, end - x, limit);
                x = end;
            }
        }
    });
}

} // namespace vistrel
