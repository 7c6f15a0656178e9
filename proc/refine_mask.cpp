// TVXMaskRefiner: shadows, specks, holes, steadiness and the soft edge of a foreground mask.
#include "proc/refine_mask.h"

#include "bitmaps/row_bands.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace vistrel {
namespace {

constexpr uint8_t kShadow = 127;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

bool Foreground(uint8_t v, bool keepShadows) {
    return v >= 128 || (keepShadows && v == kShadow);
}

// The first column from `x` on whose pixel is not `wanted` (foreground or not). Eight
// pixels at a time while they are plainly all background (0) or all foreground (>= 128).
int SkipWhile(const uint8_t* row, int x, int width, bool wanted, bool keepShadows) {
    while (x < width) {
        if (x + 8 <= width) {
            uint64_t word;
            std::memcpy(&word, row + x, 8);
            if (wanted ? (word & kHighBits) == kHighBits : word == 0) {
                x += 8;
                continue;
            }
        }
        if (Foreground(row[x], keepShadows) != wanted) return x;
        ++x;
    }
    return width;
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
        RunBands(h, BandCountFor(pixels, true), [&](int first, int last) {
            const int width = w; // a local: byte stores may alias anything captured
            for (int y = first; y < last; ++y) {
                uint8_t* row = mask.RowPointer(y);
                for (int x = 0; x < width; ++x) row[x] = row[x] == kShadow ? 0 : row[x];
            }
        });
    const int64_t minArea = RefineAreaPixels(Options.minArea, pixels);
    const int64_t maxHole = RefineAreaPixels(Options.maxHoleArea, pixels);
    if (minArea > 1 || maxHole > 1) Label(mask, !Options.shadowsToBackground, minArea, maxHole);
    if (Options.steadyFrames > 1)
        Steady(mask);
    else
        Reset();
    if (Options.feather > 0) Feather(mask, guide);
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
    // A run survives when its component is large enough.
    flags_.assign(runs, 1);
    if (minArea > 1)
        for (int y = 0; y < h; ++y) {
            uint8_t* row = mask.RowPointer(y);
            for (int i = fg.rowStart[y]; i < fg.rowStart[y + 1]; ++i)
                if (area_[fg.parent[i]] < minArea) {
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
    flags_.assign(gaps, 0); // 1: the component touches the border
    for (int y = 0; y < h; ++y)
        for (int i = bg.rowStart[y]; i < bg.rowStart[y + 1]; ++i) {
            const int root = bg.parent[i];
            area_[root] += bg.x1[i] - bg.x0[i];
            if (y == 0 || y == h - 1 || bg.x0[i] == 0 || bg.x1[i] == w) flags_[root] = 1;
        }
    for (int y = 0; y < h; ++y) {
        uint8_t* row = mask.RowPointer(y);
        for (int i = bg.rowStart[y]; i < bg.rowStart[y + 1]; ++i) {
            const int root = bg.parent[i];
            if (!flags_[root] && area_[root] < maxHole)
                std::memset(row + bg.x0[i], 255, static_cast<size_t>(bg.x1[i] - bg.x0[i]));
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
    RunBands(h, BandCountFor(static_cast<int64_t>(pixels), true), [&](int first, int last) {
        const int width = w; // locals: byte stores may alias anything captured
        const uint8_t most = limit;
        for (int y = first; y < last; ++y) {
            uint8_t* __restrict row = mask.RowPointer(y);
            uint8_t* __restrict was = steady_.data() + static_cast<size_t>(y) * width;
            uint8_t* __restrict count = offFor_.data() + static_cast<size_t>(y) * width;
            for (int x = 0; x < width; ++x) {
                const uint8_t in = row[x], before = was[x], off = count[x];
                const uint8_t hold = uint8_t(-((in == 0) & (before != 0) & (off < most)));
                const uint8_t out = uint8_t((before & hold) | (in & ~hold));
                count[x] = uint8_t((off + 1) & hold);
                was[x] = out;
                row[x] = out;
            }
        }
    });
}

// The soft edge: a guided filter (a local linear model q = a . I + b of the mask p in the
// frame's colours I, fitted over windows of the radius) computed on a picture subsampled by
// s and brought back to full size with bilinear coefficients. Where a window's mask is all
// 0 or all 255 the fit is exactly a = 0, b = p, so the window statistics of the frame are
// only gathered along the mask's outlines, and full-size pixels between such cells are
// written at once: the work beyond the subsampling follows the edges. Every window sum is
// a direct sum, so the bytes do not depend on how rows are banded.
void TVXMaskRefiner::Feather(TVXBitmap& mask, TVXBitmap* guide) {
    const int w = mask.Width(), h = mask.Height();
    int channels = 0, step = 0;
    if (guide && guide->Width() == w && guide->Height() == h && guide->IsContiguous() &&
        guide->Location() != vxTempFile) {
        switch (guide->PixelLayout()) {
        case vx24RGB: channels = 3, step = 3; break;
        case vx32RGB: channels = 3, step = 4; break;
        case vx8g: channels = 1, step = 1; break;
        default: break;
        }
    }
    std::optional<TVXAccessScope> readGuide;
    if (channels) readGuide.emplace(*guide, 1);
    const int C = channels;
    const int radius = std::min(Options.feather, std::max(w, h));
    // About half the radius, and at most about 480 cells across: a larger picture is
    // subsampled more, within the radius.
    const int s =
        std::clamp(std::max(radius / 2, (std::max(w, h) + 479) / 480), 1, std::min(32, radius));
    const int lw = (w + s - 1) / s, lh = (h + s - 1) / s;
    const int rl = std::max(1, (radius + s / 2) / s);
    const int rx = std::min(rl, lw - 1), ry = std::min(rl, lh - 1);
    const double smoothing = Options.smoothing;
    const float eps = static_cast<float>(smoothing > 1e-6 ? smoothing : 1e-6); // NaN too
    const size_t n = static_cast<size_t>(lw) * lh;
    // Planes: I (C), p, a (C), b, mean a (C), mean b, then the cells' bytes.
    planes_.resize(n * (3 * C + 3));
    float* const I = planes_.data();
    float* const P = I + n * C;
    float* const A = P + n;
    float* const B = A + n * C;
    float* const MA = B + n;
    float* const MB = MA + n * C;
    edgeCells_.resize(3 * n);
    uint8_t* const outline = edgeCells_.data(); // 1: the cell's window mask is mixed
    uint8_t* const flag = outline + n;          // 0, 1: the cell's mean is that constant; 2
    uint8_t* const near = flag + n;             // 1: the frame's colours are needed here
    auto at = [&](float* base, int k, int row) { return base + n * k + size_t(row) * lw; };
    const int bands = BandCountFor(int64_t{w} * h, true);

    // 1. Subsampled p: s rows summed byte by byte, then s columns per cell.
    RunBands(lh, bands, [&](int first, int last) {
        thread_local std::vector<uint16_t> sums;
        sums.resize(w);
        const int width = w;
        for (int Y = first; Y < last; ++Y) {
            const int y0 = Y * s, y1 = std::min(h, y0 + s);
            uint16_t* sum = sums.data();
            std::fill_n(sum, width, 0);
            for (int y = y0; y < y1; ++y) {
                const uint8_t* m = mask.RowPointer(y);
                for (int x = 0; x < width; ++x) sum[x] = uint16_t(sum[x] + m[x]);
            }
            float* p = at(P, 0, Y);
            for (int X = 0; X < lw; ++X) {
                const int x0 = X * s, x1 = std::min(width, x0 + s);
                const uint32_t full = 255u * uint32_t((x1 - x0) * (y1 - y0));
                uint32_t total = 0;
                for (int x = x0; x < x1; ++x) total += sum[x];
                // An all-255 cell must give p = 1 exactly (the shortcuts below rely on it).
                p[X] = total == full ? 1.0f : float(total) / float(full);
            }
        }
    });
    if (C) {
        // The frame's colours are read only where a window of a window can hold a change of
        // p: within 2 rx + 1 cells across and 2 ry + 1 down of one.
        const int dx = 2 * rx + 1, dy = 2 * ry + 1;
        uint8_t* const seeds = outline; // scratch until step 2
        for (int Y = 0; Y < lh; ++Y) {
            const float* p = at(P, 0, Y);
            const float* below = at(P, 0, std::min(Y + 1, lh - 1));
            uint8_t* seed = seeds + size_t(Y) * lw;
            for (int X = 0; X < lw; ++X)
                seed[X] = (p[X] != 0.0f && p[X] != 1.0f) || p[std::min(X + 1, lw - 1)] != p[X] ||
                          below[X] != p[X];
            int reach = -1;
            for (int X = 0; X < lw; ++X) {
                if (seed[X] & 1) reach = X + dx;
                if (reach >= X) seed[X] |= 2;
            }
            reach = lw;
            for (int X = lw - 1; X >= 0; --X) {
                if (seed[X] & 1) reach = X - dx;
                if (reach <= X) seed[X] |= 2;
            }
        }
        for (int Y = 0; Y < lh; ++Y) {
            uint8_t* want = near + size_t(Y) * lw;
            std::fill_n(want, lw, 0);
            for (int y = std::max(0, Y - dy); y <= std::min(lh - 1, Y + dy); ++y) {
                const uint8_t* seed = seeds + size_t(y) * lw;
                for (int X = 0; X < lw; ++X) want[X] |= seed[X];
            }
        }
        // Subsampled I where it is needed.
        RunBands(lh, bands, [&](int first, int last) {
            thread_local std::vector<uint16_t> sums;
            sums.resize(static_cast<size_t>(w) * step);
            for (int Y = first; Y < last; ++Y) {
                const int y0 = Y * s, y1 = std::min(h, y0 + s);
                const uint8_t* want = near + size_t(Y) * lw;
                for (int X = 0; X < lw; ++X) {
                    if (!want[X]) continue;
                    int end = X;
                    while (end + 1 < lw && want[end + 1]) ++end;
                    const size_t from = size_t(X) * s * step,
                                 to = std::min(size_t(end + 1) * s, size_t(w)) * step;
                    uint16_t* sum = sums.data();
                    std::fill(sum + from, sum + to, 0);
                    for (int y = y0; y < y1; ++y) {
                        const uint8_t* g = guide->RowPointer(y);
                        for (size_t i = from; i < to; ++i) sum[i] = uint16_t(sum[i] + g[i]);
                    }
                    for (int Xi = X; Xi <= end; ++Xi) {
                        const int x0 = Xi * s, x1 = std::min(w, x0 + s);
                        const float scale = 1.0f / (255.0f * float((x1 - x0) * (y1 - y0)));
                        for (int c = 0; c < C; ++c) {
                            uint32_t total = 0;
                            for (int x = x0; x < x1; ++x) total += sum[size_t(x) * step + c];
                            at(I, c, Y)[Xi] = float(total) * scale;
                        }
                    }
                    X = end;
                }
            }
        });
    }

    // Cells in each column's window, and their inverse.
    thread_local std::vector<float> columnCount, inverseColumns;
    columnCount.resize(lw);
    inverseColumns.resize(lw);
    for (int X = 0; X < lw; ++X) {
        columnCount[X] = float(std::min(lw - 1, X + rx) - std::max(0, X - rx) + 1);
        inverseColumns[X] = 1.0f / columnCount[X];
    }
    // (Thread-local vectors are reached through plain pointers inside the bands: a worker
    // naming them would find its own.)
    const float* const cellsIn = columnCount.data();
    const float* const perCells = inverseColumns.data();

    // Window means over the columns first..last of row Y: `count` values per cell, summed
    // over the window's rows by `vertical(k, y, from, to, sums)` (adding columns from..to of
    // row y to sums[0..]), into out[k][X - first].
    auto windowMeans = [&](int Y, int first, int last, int count, auto&& vertical,
                           std::vector<float>& buffer, float* const* out) {
        const int ya = std::max(0, Y - ry), yb = std::min(lh - 1, Y + ry);
        const int from = first - rx, span = last - first + 1 + 2 * rx;
        const int lo = std::max(0, from), hi = std::min(lw - 1, last + rx);
        buffer.assign(static_cast<size_t>(span) * count, 0.0f);
        for (int k = 0; k < count; ++k)
            for (int y = ya; y <= yb; ++y)
                vertical(k, y, lo, hi, buffer.data() + size_t(k) * span + (lo - from));
        const float cy = float(yb - ya + 1), perRows = 1.0f / cy;
        for (int k = 0; k < count; ++k) {
            const float* v = buffer.data() + size_t(k) * span;
            float* o = out[k];
            const int cells = last - first + 1;
            for (int i = 0; i < cells; ++i) o[i] = v[i];
            for (int j = 1; j <= 2 * rx; ++j)
                for (int i = 0; i < cells; ++i) o[i] += v[i + j];
            // A window of all ones has the mean 1 exactly.
            const float* perColumns = perCells + first;
            for (int i = 0; i < cells; ++i) {
                const float inWindow = cy * cellsIn[first + i];
                o[i] = o[i] == inWindow ? 1.0f : o[i] * perColumns[i] * perRows;
            }
        }
    };
    // Adds columns lo..hi of row y of plane k of `base`.
    auto plainRows = [&](float* base) {
        return [&, base](int k, int y, int lo, int hi, float* sums) {
            const float* r = at(base, k, y);
            for (int X = lo; X <= hi; ++X) sums[X - lo] += r[X];
        };
    };

    // 2. The mean of p over each window; where it is mixed, the coefficients a and b of the
    // window's fit, from the means of I, I p and I I^T (products formed as they are summed).
    const int products = C * (C + 1) / 2;
    const int stats = 2 * C + products; // I, I p, I I^T
    RunBands(lh, bands, [&](int first, int last) {
        thread_local std::vector<float> buffer, means;
        means.resize(static_cast<size_t>(lw) * std::max(stats, 1));
        for (int Y = first; Y < last; ++Y) {
            float* mp = at(B, 0, Y); // b is the mean of p where a is 0
            float* const meanP[] = {mp};
            windowMeans(Y, 0, lw - 1, 1, plainRows(P), buffer, meanP);
            uint8_t* mixed = outline + size_t(Y) * lw;
            for (int X = 0; X < lw; ++X) mixed[X] = mp[X] != 0.0f && mp[X] != 1.0f;
            for (int c = 0; c < C; ++c) std::fill_n(at(A, c, Y), lw, 0.0f);
            if (C == 0) continue;
            for (int X = 0; X < lw; ++X) {
                if (!mixed[X]) continue;
                int end = X;
                while (end + 1 < lw && mixed[end + 1]) ++end;
                const int cells = end - X + 1;
                float* out[12];
                for (int k = 0; k < stats; ++k) out[k] = means.data() + size_t(k) * lw;
                windowMeans(
                    Y, X, end, stats,
                    [&](int k, int y, int lo, int hi, float* sums) {
                        const float* p = at(P, 0, y);
                        if (k < C) {
                            const float* i = at(I, k, y);
                            for (int x = lo; x <= hi; ++x) sums[x - lo] += i[x];
                        } else if (k < 2 * C) {
                            const float* i = at(I, k - C, y);
                            for (int x = lo; x <= hi; ++x) sums[x - lo] += i[x] * p[x];
                        } else {
                            int c = 0, d = 0, q = k - 2 * C;
                            for (c = 0; c < C; ++c) {
                                if (q < C - c) break;
                                q -= C - c;
                            }
                            d = c + q;
                            const float *i = at(I, c, y), *j = at(I, d, y);
                            for (int x = lo; x <= hi; ++x) sums[x - lo] += i[x] * j[x];
                        }
                    },
                    buffer, out);
                for (int i = 0; i < cells; ++i) {
                    const int Xi = X + i;
                    const float m = mp[Xi];
                    if (C == 1) {
                        const float mi = out[0][i], mip = out[1][i], mii = out[2][i];
                        const float a = (mip - mi * m) / (mii - mi * mi + eps);
                        at(A, 0, Y)[Xi] = a;
                        mp[Xi] = m - a * mi;
                        continue;
                    }
                    const float m0 = out[0][i], m1 = out[1][i], m2 = out[2][i];
                    const float c0 = out[3][i] - m0 * m, c1 = out[4][i] - m1 * m,
                                c2 = out[5][i] - m2 * m;
                    const float v00 = out[6][i] - m0 * m0 + eps, v01 = out[7][i] - m0 * m1,
                                v02 = out[8][i] - m0 * m2, v11 = out[9][i] - m1 * m1 + eps,
                                v12 = out[10][i] - m1 * m2, v22 = out[11][i] - m2 * m2 + eps;
                    // The inverse of the symmetric 3 x 3 covariance by its adjugate.
                    const float i00 = v11 * v22 - v12 * v12, i01 = v02 * v12 - v01 * v22,
                                i02 = v01 * v12 - v02 * v11, i11 = v00 * v22 - v02 * v02,
                                i12 = v01 * v02 - v00 * v12, i22 = v00 * v11 - v01 * v01;
                    const float det = v00 * i00 + v01 * i01 + v02 * i02;
                    const float inv = det > 0.0f ? 1.0f / det : 0.0f;
                    const float a0 = (i00 * c0 + i01 * c1 + i02 * c2) * inv,
                                a1 = (i01 * c0 + i11 * c1 + i12 * c2) * inv,
                                a2 = (i02 * c0 + i12 * c1 + i22 * c2) * inv;
                    at(A, 0, Y)[Xi] = a0;
                    at(A, 1, Y)[Xi] = a1;
                    at(A, 2, Y)[Xi] = a2;
                    mp[Xi] = m - a0 * m0 - a1 * m1 - a2 * m2;
                }
                X = end;
            }
        }
    });

    // 3. Window means of a and b, and which cells are constant 0 or 1. a is 0 in every
    // window without a mixed cell, so its means are summed only near mixed cells; b there
    // is one constant (neighbouring windows of all 0 and all 1 cannot both be unmixed).
    RunBands(lh, bands, [&](int first, int last) {
        thread_local std::vector<float> buffer;
        thread_local std::vector<uint8_t> close;
        close.resize(lw);
        for (int Y = first; Y < last; ++Y) {
            float* mb = at(MB, 0, Y);
            float* const meanB[] = {mb};
            windowMeans(Y, 0, lw - 1, 1, plainRows(B), buffer, meanB);
            for (int c = 0; c < C; ++c) std::fill_n(at(MA, c, Y), lw, 0.0f);
            // Columns whose window holds a mixed cell.
            std::fill(close.begin(), close.end(), 0);
            for (int y = std::max(0, Y - ry); y <= std::min(lh - 1, Y + ry); ++y) {
                const uint8_t* mixed = outline + size_t(y) * lw;
                for (int X = 0; X < lw; ++X) close[X] |= mixed[X];
            }
            int reach = -1; // last column within rx of a mixed one
            for (int X = 0; X < lw; ++X) {
                if (close[X] & 1) reach = X + rx;
                if (reach >= X) close[X] |= 2;
            }
            reach = lw;
            for (int X = lw - 1; X >= 0; --X) {
                if (close[X] & 1) reach = X - rx;
                if (reach <= X) close[X] |= 2;
            }
            uint8_t* f = flag + size_t(Y) * lw;
            for (int X = 0; X < lw; ++X)
                f[X] = close[X] ? 2 : mb[X] == 0.0f ? 0 : mb[X] == 1.0f ? 1 : 2;
            if (C == 0) continue;
            for (int X = 0; X < lw; ++X) {
                if (!close[X]) continue;
                int end = X;
                while (end + 1 < lw && close[end + 1]) ++end;
                float* out[3];
                for (int c = 0; c < C; ++c) out[c] = at(MA, c, Y) + X;
                windowMeans(Y, X, end, C, plainRows(A), buffer, out);
                X = end;
            }
        }
    });

    // 4. Full size: bilinear coefficients, q = a . I + b.
    thread_local std::vector<int> columns, firstColumn; // per x: the left cell; per cell: its x
    thread_local std::vector<float> weights;
    columns.resize(w);
    weights.resize(w);
    firstColumn.assign(static_cast<size_t>(lw) + 1, w);
    const float half = float(s - 1) / 2.0f;
    for (int x = w - 1; x >= 0; --x) {
        const float fx = std::clamp((float(x) - half) / float(s), 0.0f, float(lw - 1));
        const int X = std::min(int(fx), std::max(0, lw - 2));
        columns[x] = X;
        weights[x] = fx - float(X);
        firstColumn[X] = x;
    }
    for (int X = lw - 1; X >= 0; --X) firstColumn[X] = std::min(firstColumn[X], firstColumn[X + 1]);
    const float* wts = weights.data();
    const int* startOf = firstColumn.data();
    const int* leftOf = columns.data();
    const int coeffs = C + 1;
    RunBands(h, bands, [&](int first, int last) {
        thread_local std::vector<float> row;
        thread_local std::vector<uint8_t> rowFlag;
        row.resize(static_cast<size_t>(lw) * coeffs);
        rowFlag.resize(static_cast<size_t>(lw) + 1);
        for (int y = first; y < last; ++y) {
            const float fy = std::clamp((float(y) - half) / float(s), 0.0f, float(lh - 1));
            const int Y0 = std::min(int(fy), std::max(0, lh - 2)), Y1 = std::min(Y0 + 1, lh - 1);
            const float v = fy - float(Y0);
            // The cells' flags at this row: both rows alike, or 2; then per cell whether the
            // pixels from it to the next one are that constant (0, 1) or computed (2).
            const uint8_t *f0 = flag + size_t(Y0) * lw, *f1 = flag + size_t(Y1) * lw;
            for (int X = 0; X < lw; ++X) rowFlag[X] = f0[X] == f1[X] ? f0[X] : 2;
            rowFlag[lw] = rowFlag[lw - 1];
            for (int X = 0; X < lw; ++X)
                if (rowFlag[X + 1] != rowFlag[X]) rowFlag[X] = 2;
            // The coefficients of the cells the computed spans reach.
            for (int X = 0; X < lw; ++X) {
                if (rowFlag[X] != 2 && (X == 0 || rowFlag[X - 1] != 2)) continue;
                for (int k = 0; k < coeffs; ++k) {
                    const float* base = k < C ? MA + n * k : MB;
                    const float r0 = base[size_t(Y0) * lw + X], r1 = base[size_t(Y1) * lw + X];
                    row[size_t(k) * lw + X] = r0 + (r1 - r0) * v;
                }
            }
            uint8_t* out = mask.RowPointer(y);
            const uint8_t* g = C ? guide->RowPointer(y) : nullptr;
            const float* b = row.data() + static_cast<size_t>(C) * lw;
            for (int X = 0; X < lw;) {
                // A run of cells alike.
                const uint8_t kind = rowFlag[X];
                int end = X + 1;
                while (end < lw && rowFlag[end] == kind) ++end;
                const int x0 = startOf[X], x1 = startOf[end];
                if (kind != 2) {
                    std::memset(out + x0, kind == 0 ? 0 : 255, size_t(x1 - x0));
                } else {
                    for (int i = x0; i < x1; ++i) {
                        const int L = leftOf[i], R = std::min(L + 1, lw - 1);
                        const float t = wts[i];
                        float q = b[L] + (b[R] - b[L]) * t;
                        for (int c = 0; c < C; ++c) {
                            const float* a = row.data() + static_cast<size_t>(c) * lw;
                            q += (a[L] + (a[R] - a[L]) * t) *
                                 (float(g[size_t(i) * step + c]) * (1.0f / 255.0f));
                        }
                        out[i] = static_cast<uint8_t>(std::clamp(q, 0.0f, 1.0f) * 255.0f + 0.5f);
                    }
                }
                X = end;
            }
        }
    });
}

} // namespace vistrel
