// TVXMaskRefiner: shadows, specks, holes and steadiness of a foreground mask (the soft edge
// is in refine_soft_edge.cpp).
#include "proc/refine_mask.h"

#include "bitmaps/row_bands.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vistrel {
namespace {

constexpr uint8_t kShadow = 127;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Full; // also 127, the shadow, in every byte
// Holes: how far around a hole's bounding box the foreground must be solid, and the share of
// that surrounding that may be background for it to be filled.
constexpr int kHoleMargin = 6;
constexpr double kHoleOpen = 0.05;
// Up to this many holes their surroundings are counted from the runs, beyond it from a table.
constexpr std::ptrdiff_t kHolesByRuns = 512;
// Background runs are collected over the workers from this many foreground runs up.
constexpr size_t kRunsInBands = 8192;

// The high bit of each byte of `word` that is not 0.
uint64_t NonzeroBytes(uint64_t word) {
    return (((word & kLowBits) + kLowBits) | word) & kHighBits;
}

// Bit k of the result is the high bit of byte k of `high` (only high bits set).
uint64_t PackHighBits(uint64_t high) {
    return ((high >> 7) * 0x0102040810204080ull) >> 56;
}

// The high bit of each byte of `word` that is a shadow.
uint64_t ShadowBytes(uint64_t word) {
    return ~NonzeroBytes(word ^ kLowBits) & kHighBits;
}

// Appends the foreground runs of a row of `width` pixels to `runs`: 64 pixels at a time as a
// word of foreground bits whose changes are the runs' ends, so the cost follows the runs, not
// the pixels, and no branch depends on single pixels. Shadows are foreground with
// `keepShadows`, otherwise they are set to 0 here. Sets `stray` when a background pixel is
// not 0.
template <class Runs>
void AddRowRuns(uint8_t* row, int width, bool keepShadows, Runs& runs, std::atomic<bool>& stray) {
    int start = -1; // the open run's first column
    uint64_t nonzeroBackground = 0;
    for (int x = 0; x < width; x += 64) {
        const size_t n = static_cast<size_t>(std::min(64, width - x));
        uint64_t words[8] = {}; // pixels past the row are background
        std::memcpy(words, row + x, n);
        uint64_t any = 0, all = kHighBits;
        for (const uint64_t w : words) any |= w, all &= w;
        if (start < 0 ? any == 0 : (all & kHighBits) == kHighBits) continue; // no change
        if (!keepShadows) {
            uint64_t shadows = 0;
            for (uint64_t& word : words) {
                const uint64_t shadow = ShadowBytes(word);
                word &= ~((shadow >> 7) * 0xFF);
                shadows |= shadow;
            }
            if (shadows) std::memcpy(row + x, words, n);
        }
        uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) {
            uint64_t word = words[k];
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            const uint64_t fg =
                keepShadows ? (word & kHighBits) | ShadowBytes(word) : word & kHighBits;
            nonzeroBackground |= NonzeroBytes(word) & ~fg;
            bits |= PackHighBits(fg) << (8 * k);
        }
        // Bit k set where pixel x + k differs from the one before it.
        uint64_t changes = bits ^ (bits << 1 | (start >= 0 ? 1 : 0));
        for (; changes; changes &= changes - 1) {
            const int at = x + std::countr_zero(changes);
            if (start < 0) {
                start = at;
            } else {
                runs.Add(start, at);
                start = -1;
            }
        }
    }
    if (start >= 0) runs.Add(start, width);
    if (nonzeroBackground) stray.store(true, std::memory_order_relaxed);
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
int Find(int* parent, int i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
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
    int* const up = parent.data();
    for (int i = rowStart[y]; i < rowStart[y + 1]; ++i) {
        while (j < prevEnd && x1[j] + reach <= x0[i]) ++j;
        // `root`: the root of run i's set, which takes in each touching run's set (i may
        // be in a set already when a band's first row is joined to the band before).
        int root = Find(up, i);
        for (int k = j; k < prevEnd && x0[k] < x1[i] + reach; ++k) {
            const int other = Find(up, k);
            if (other < root)
                up[root] = other, root = other;
            else if (root < other)
                up[other] = root;
        }
    }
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
    const int64_t minArea = RefineAreaPixels(Options.minArea, pixels);
    const int64_t maxHole = RefineAreaPixels(Options.maxHoleArea, pixels);
    const bool labels = minArea > 1 || maxHole > 1; // the labelling clears shadows itself
    if (Options.shadowsToBackground && !labels)
        RunBands(h, BalancedBandCount(pixels, true), [&](int first, int last) {
            const int width = w; // a local: byte stores may alias anything captured
            for (int y = first; y < last; ++y) {
                uint8_t* row = mask.RowPointer(y);
                for (int x = 0; x < width; ++x) row[x] = row[x] == kShadow ? 0 : row[x];
            }
        });
    open_.clear();
    if (labels) Label(mask, !Options.shadowsToBackground, minArea, maxHole);
    if (Options.steadyFrames > 1)
        Steady(mask);
    else
        Reset();
    if (Options.feather > 0) {
        // Enclosed background the hole step left as background (and steadiness did not
        // hold on) stays below 128: the soft edge feathers outlines, it does not fill in
        // what the hole step declined. Its spans are cut down to the pixels that are 0 when
        // steadiness may have held some on or the mask had other background values.
        if (!open_.empty() && (Options.steadyFrames > 1 || stray_)) KeepZeros(mask);
        Feather(mask, guide);
    }
}

// Cuts the spans of open_ down to their runs of pixels that are 0, and indexes them by row.
void TVXMaskRefiner::KeepZeros(TVXBitmap& mask) {
    size_t kept = 0;
    std::fill(openStart_.begin(), openStart_.end(), 0);
    for (size_t k = 0; k < open_.size(); ++k) {
        const TSpan span = open_[k];
        const uint8_t* row = mask.RowPointer(span.y);
        for (int x = span.x0; x < span.x1;) {
            while (x < span.x1 && row[x] != 0) ++x;
            const int from = x;
            while (x < span.x1 && row[x] == 0) ++x;
            if (x > from) {
                open_[kept++] = {span.y, from, x};
                ++openStart_[span.y + 1];
            }
        }
    }
    open_.resize(kept);
    for (size_t y = 1; y < openStart_.size(); ++y) openStart_[y] += openStart_[y - 1];
}

// The runs of every row, added by rows(y, runs) for row y, in `out` with their sets joined.
// With several bands, the rows' bands run over the workers, each band's runs joined among
// themselves, then the bands are put one after the other and joined at their first rows.
// Indices only grow from band to band, so each set's root is its smallest index as if the
// rows had been joined in turn.
template <class Rows>
void TVXMaskRefiner::CollectRuns(TRuns& out, int h, int bands, bool diagonal, Rows&& rows) {
    const auto collect = [&](TRuns& runs, int first, int last) {
        runs.Clear(last - first);
        for (int y = first; y < last; ++y) {
            runs.rowStart[y - first] = static_cast<int>(runs.x0.size());
            rows(y, runs);
            runs.rowStart[y - first + 1] = static_cast<int>(runs.x0.size());
            if (y > first) runs.Join(y - first, diagonal);
        }
    };
    bands = std::clamp(bands, 1, h);
    if (bands == 1) return collect(out, 0, h);
    const int per = h / bands; // as RunBands splits them
    if (bandRuns_.size() < static_cast<size_t>(bands)) bandRuns_.resize(bands);
    RunBands(h, bands, [&](int first, int last) {
        collect(bandRuns_[std::min(first / per, bands - 1)], first, last);
    });
    out.Clear(h);
    for (int b = 0; b < bands; ++b) {
        const TRuns& runs = bandRuns_[b];
        const int first = b * per, last = b == bands - 1 ? h : first + per;
        const int offset = static_cast<int>(out.x0.size());
        out.x0.insert(out.x0.end(), runs.x0.begin(), runs.x0.end());
        out.x1.insert(out.x1.end(), runs.x1.begin(), runs.x1.end());
        for (const int p : runs.parent) out.parent.push_back(p + offset);
        for (int y = first; y <= last; ++y) out.rowStart[y] = runs.rowStart[y - first] + offset;
        if (b > 0) out.Join(first, diagonal);
    }
}

// Specks and holes, by runs: foreground runs labelled 8-connected, components below
// `minArea` cleared; then the background runs left between them labelled 4-connected, and
// components off the border below `maxHole` filled.
void TVXMaskRefiner::Label(TVXBitmap& mask, bool keepShadows, int64_t minArea, int64_t maxHole) {
    const int w = mask.Width(), h = mask.Height();
    TRuns& fg = fg_;
    TRuns& bg = bg_;
    std::atomic<bool> stray{false};
    const int bands = BalancedBandCount(int64_t{w} * h, true);
    CollectRuns(fg, h, bands, true, [&](int y, TRuns& runs) {
        AddRowRuns(mask.RowPointer(y), w, keepShadows, runs, stray);
    });
    stray_ = stray.load(std::memory_order_relaxed);
    // A component that touches the border may be an object mostly outside the picture: its
    // area here does not tell its size, so it is never a speck (as background touching the
    // border is never a hole).
    Measure(fg, w, h, false);
    // A run survives when its component is large enough or touches the border.
    const size_t runs = fg.x0.size();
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

    // Background runs are the gaps between the surviving foreground runs (about as many: a
    // few are joined at once on this thread, sparing the workers' wake-up).
    CollectRuns(bg, h, runs < kRunsInBands ? 1 : bands, false, [&](int y, TRuns& gapRuns) {
        int x = 0;
        for (int i = fg.rowStart[y]; i < fg.rowStart[y + 1]; ++i) {
            if (!flags_[i]) continue;
            if (fg.x0[i] > x) gapRuns.Add(x, fg.x0[i]);
            x = fg.x1[i];
        }
        if (x < w) gapRuns.Add(x, w);
    });
    Measure(bg, w, h, true);
    const size_t gaps = bg.x0.size();
    // A hole is filled when solid foreground surrounds it: within kHoleMargin pixels of its
    // bounding box at most kHoleOpen of the rest is background (other holes, the outside).
    // A hole among others (the lace a method makes of a region it half detects, such as a
    // shadow) is background the method saw there, not a piece missing from an object.
    // The candidates' surroundings together span the region [RX0, RX1) x [RY0, RY1).
    std::ptrdiff_t candidates = 0;
    int RX0 = w, RX1 = 0, RY0 = h, RY1 = 0;
    for (size_t r = 0; r < gaps; ++r) {
        TBox& b = box_[r];
        if (b.y1 < 0) continue; // not a root
        if (border_[r] || area_[r] >= maxHole) {
            b.y1 = -1;
            continue;
        }
        ++candidates;
        RX0 = std::min(RX0, b.x0 - kHoleMargin), RX1 = std::max(RX1, b.x1 + kHoleMargin);
        RY0 = std::min(RY0, b.y0 - kHoleMargin), RY1 = std::max(RY1, b.y1 + kHoleMargin);
    }
    RX0 = std::max(RX0, 0), RX1 = std::min(RX1, w), RY0 = std::max(RY0, 0), RY1 = std::min(RY1, h);
    // The background around a hole is counted row by row: from the row's runs for a few
    // holes, from a table of each row's running count over the region when there are many
    // (a noisy mask has thousands, each of whose rows the runs would be searched for).
    const bool byTable = candidates > kHolesByRuns && w < std::numeric_limits<uint16_t>::max();
    if (byTable) BackgroundTable(mask, keepShadows ? kShadow : 128, RX0, RX1, RY0, RY1);
    const size_t stride = static_cast<size_t>(RX1 - RX0) + 1;
    // Each hole is judged on its own: many (by the table) over the workers.
    const auto judge = [&](int first, int last) {
        for (int r = first; r < last; ++r) {
            TBox& b = box_[r];
            if (b.y1 < 0) continue;
            const int X0 = std::max(0, b.x0 - kHoleMargin), X1 = std::min(w, b.x1 + kHoleMargin);
            const int Y0 = std::max(0, b.y0 - kHoleMargin), Y1 = std::min(h, b.y1 + kHoleMargin);
            const int64_t around = int64_t{X1 - X0} * (Y1 - Y0) - area_[r];
            const auto allowed = static_cast<int64_t>(kHoleOpen * static_cast<double>(around));
            int64_t seen = -area_[r]; // the hole itself lies in the box
            if (byTable) {
                const uint16_t* row = table_.data() + static_cast<size_t>(Y0 - RY0) * stride;
                for (int y = Y0; y < Y1 && seen <= allowed; ++y, row += stride)
                    seen += row[X1 - RX0] - row[X0 - RX0];
            } else {
                for (int y = Y0; y < Y1 && seen <= allowed; ++y) {
                    const int last = bg.rowStart[y + 1];
                    // The row's first background run that ends after X0, and those up to X1.
                    auto i =
                        std::upper_bound(bg.x1.begin() + bg.rowStart[y], bg.x1.begin() + last, X0) -
                        bg.x1.begin();
                    for (; i < last && bg.x0[i] < X1; ++i)
                        seen += std::min(X1, bg.x1[i]) - std::max(X0, bg.x0[i]);
                }
            }
            if (seen > allowed) b.y1 = -1;
        }
    };
    if (byTable)
        RunBands(static_cast<int>(gaps), BalancedBandCount(int64_t{w} * h, true), judge);
    else
        judge(0, static_cast<int>(gaps));
    openStart_.resize(static_cast<size_t>(h) + 1);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = mask.RowPointer(y);
        openStart_[y] = static_cast<int>(open_.size());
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
    openStart_[h] = static_cast<int>(open_.size());
}

// table_[(y - RY0) * (RX1 - RX0 + 1) + x - RX0] = background pixels in row y of `mask` (below
// `from`: the foreground's specks cleared, its holes not yet filled) from column RX0 to left
// of column x, for the rows RY0 to RY1 - 1 and columns RX0 to RX1; rows in bands over the
// workers.
void TVXMaskRefiner::BackgroundTable(TVXBitmap& mask, uint8_t from, int RX0, int RX1, int RY0,
                                     int RY1) {
    const int across = RX1 - RX0;
    const size_t stride = static_cast<size_t>(across) + 1;
    table_.resize(stride * static_cast<size_t>(std::max(0, RY1 - RY0)));
    if (RY1 <= RY0) return;
    RunBands(RY1 - RY0, BalancedBandCount(int64_t(stride) * (RY1 - RY0), true),
             [&](int firstRow, int lastRow) {
                 for (int y = RY0 + firstRow; y < RY0 + lastRow; ++y) {
                     uint16_t* row = table_.data() + static_cast<size_t>(y - RY0) * stride;
                     const uint8_t* m = mask.RowPointer(y) + RX0;
                     uint16_t count = 0;
                     row[0] = 0;
                     for (int x = 0; x < across; ++x) {
                         count = static_cast<uint16_t>(count + (m[x] < from));
                         row[x + 1] = count;
                     }
                 }
             });
}

// Flattens `runs` and sums up each component (by its root): area_ its pixels, border_ whether
// it touches the picture's border and, with `boxes`, box_ its bounding box (y1 < 0 for runs
// that are not roots).
void TVXMaskRefiner::Measure(TRuns& runs, int w, int h, bool boxes) {
    const size_t n = runs.x0.size();
    area_.assign(n, 0);
    border_.assign(n, 0);
    if (boxes) box_.assign(n, TBox{w, h, -1, -1});
    int* const parent = runs.parent.data();
    const int* const x0 = runs.x0.data();
    const int* const x1 = runs.x1.data();
    for (int y = 0; y < h; ++y) {
        const bool edgeRow = y == 0 || y == h - 1;
        for (int i = runs.rowStart[y]; i < runs.rowStart[y + 1]; ++i) {
            // Roots are the smallest index of their set: the parent's parent is a root by now.
            const int root = parent[i] = parent[parent[i]];
            area_[root] += x1[i] - x0[i];
            border_[root] |= static_cast<uint8_t>(edgeRow || x0[i] == 0 || x1[i] == w);
            if (!boxes) continue;
            TBox& b = box_[root];
            b.x0 = std::min(b.x0, x0[i]);
            b.x1 = std::max(b.x1, x1[i]);
            b.y0 = std::min(b.y0, y);
            b.y1 = std::max(b.y1, y + 1);
        }
    }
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
