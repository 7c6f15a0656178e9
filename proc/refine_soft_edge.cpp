// TVXMaskRefiner's soft edge: a guided filter of the mask by the frame on a subsampled
// picture, brought back to full size.
#include "proc/refine_mask.h"

#include "bitmaps/row_bands.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vistrel {
namespace {

constexpr uint64_t kAllOnes = 0x0101010101010101ull;

// The matte's byte of q: q clamped to 0..1, times 255, rounded. With SSE2 the clamp is a max
// and a min, which the compiler cannot turn into branches on the value (it does so for
// std::clamp, and an edge's values fall on either side of 0 and 1 at random); NaN gives 0
// either way.
inline uint8_t MatteByte(float q) {
#if defined(__SSE2__)
    const __m128 v = _mm_min_ss(_mm_max_ss(_mm_set_ss(q), _mm_setzero_ps()), _mm_set_ss(1.0f));
    return static_cast<uint8_t>(_mm_cvtss_f32(v) * 255.0f + 0.5f);
#else
    return static_cast<uint8_t>(std::clamp(q, 0.0f, 1.0f) * 255.0f + 0.5f);
#endif
}

// The first index from x on whose byte (0 or 1) is not `value`; 8 bytes at a time while
// they all are.
int SkipBytes(const uint8_t* row, int x, int n, uint8_t value) {
    const uint64_t all = value ? kAllOnes : 0;
    for (uint64_t word; x + 8 <= n; x += 8) {
        std::memcpy(&word, row + x, 8);
        if (word != all) break;
    }
    while (x < n && row[x] == value) ++x;
    return x;
}

// out[X] = 1 where `in` (bytes 0 and 1) holds a 1 within r columns of X, else 0. It works
// on the runs of 1s, so its cost is the row's words and runs, whatever r.
void DilateRow(const uint8_t* in, uint8_t* out, int n, int r) {
    int done = 0; // out is written below this column
    for (int x = SkipBytes(in, 0, n, 0); x < n;) {
        const int end = SkipBytes(in, x, n, 1);
        const int from = std::max(done, x - r), to = std::min(n, end + r);
        std::memset(out + done, 0, size_t(from - done));
        std::memset(out + from, 1, size_t(to - from));
        done = to;
        x = SkipBytes(in, end, n, 0);
    }
    std::memset(out + done, 0, size_t(n - done));
}

// Row Y of a plane of bytes 0 and 1 (lw wide, lh rows) dilated by r rows, into out.
// `count` holds each column's number of 1s within r rows of Y: counted afresh when `fresh`,
// otherwise moved down from row Y - 1 (the row entering added, the one leaving taken off).
// The counts are exact, so the result does not depend on where a band starts.
template <class Count>
void DilateDown(const uint8_t* plane, int lw, int lh, int r, int Y, bool fresh,
                Count* __restrict count, uint8_t* __restrict out) {
    const int width = lw;
    if (fresh) {
        std::fill_n(count, width, Count{0});
        for (int y = std::max(0, Y - r); y <= std::min(lh - 1, Y + r); ++y) {
            const uint8_t* __restrict row = plane + size_t(y) * width;
            for (int X = 0; X < width; ++X) count[X] = Count(count[X] + row[X]);
        }
    } else {
        if (Y + r < lh) {
            const uint8_t* __restrict row = plane + size_t(Y + r) * width;
            for (int X = 0; X < width; ++X) count[X] = Count(count[X] + row[X]);
        }
        if (Y - r - 1 >= 0) {
            const uint8_t* __restrict row = plane + size_t(Y - r - 1) * width;
            for (int X = 0; X < width; ++X) count[X] = Count(count[X] - row[X]);
        }
    }
    for (int X = 0; X < width; ++X) out[X] = count[X] != 0;
}

// total[X] += the `size` values of sums from X * size on, for `cells` cells: unrolled for
// the common small sizes (chosen once per row), a plain loop otherwise.
template <int Size>
void AddCells(const uint16_t* __restrict sum, uint32_t* __restrict total, int cells) {
    for (int X = 0; X < cells; ++X) {
        uint32_t t = 0;
        for (int j = 0; j < Size; ++j) t += sum[X * Size + j];
        total[X] = t;
    }
}
void CellTotals(const uint16_t* __restrict sum, uint32_t* __restrict total, int cells, int size) {
    switch (size) {
    case 1: return AddCells<1>(sum, total, cells);
    case 2: return AddCells<2>(sum, total, cells);
    case 3: return AddCells<3>(sum, total, cells);
    case 4: return AddCells<4>(sum, total, cells);
    case 5: return AddCells<5>(sum, total, cells);
    case 6: return AddCells<6>(sum, total, cells);
    case 7: return AddCells<7>(sum, total, cells);
    case 8: return AddCells<8>(sum, total, cells);
    default: break;
    }
    std::fill_n(total, cells, 0u);
    for (int j = 0; j < size; ++j)
        for (int X = 0; X < cells; ++X) total[X] += sum[X * size + j];
}

// The running counts of DilateDown: 16 bits while a window holds fewer than 65536 rows.
struct TColumnCounts {
    std::vector<uint16_t> narrow;
    std::vector<uint32_t> wide;
    void Dilate(const uint8_t* plane, int lw, int lh, int r, int Y, bool fresh, uint8_t* out) {
        if (2 * int64_t{r} + 1 <= 65535) {
            narrow.resize(lw);
            DilateDown(plane, lw, lh, r, Y, fresh, narrow.data(), out);
        } else {
            wide.resize(lw);
            DilateDown(plane, lw, lh, r, Y, fresh, wide.data(), out);
        }
    }
};

// Calls span(first, last) for every run of nonzero bytes of a row (last inclusive).
template <class Span> void ForSpans(const uint8_t* row, int n, Span&& span) {
    for (int x = SkipBytes(row, 0, n, 0); x < n;) {
        int end = x + 1;
        while (end < n && row[end]) ++end;
        span(x, end - 1);
        x = SkipBytes(row, end, n, 0);
    }
}

} // namespace

// The soft edge: a guided filter (a local linear model q = a . I + b of the mask p in the
// frame's colours I, fitted over windows of the radius) computed on a picture subsampled by
// s and brought back to full size with bilinear coefficients.
// Where a window's mask is all 0 or all 255 the fit is exactly a = 0, b = that constant.
// Which windows are mixed follows from two dilations of the cells (a window holds a cell
// that is not 0 and one that is not 1), so window sums are formed only at mixed cells (the
// fit) and at cells whose window holds a mixed one (the means of a and b); the frame's
// colours are read only there too, and full-size pixels between constant cells are written
// at once: the work beyond the subsampling follows the edges. A window sum adds its rows
// directly (a few: the window is about two cells each way, as s follows the radius) and
// runs along the row (the entering column added, the leaving one taken off), so its cost
// does not grow with the width; every sum is formed within its own row, so the bytes do not
// depend on how rows are banded.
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
    edgeCells_.resize(7 * n);
    uint8_t* const someOn = edgeCells_.data(); // a cell within rx columns is not 0
    uint8_t* const someOff = someOn + n;       // a cell within rx columns is not 1
    uint8_t* const lit = someOff + n;          // the cell's window holds a cell not 0
    uint8_t* const mixed = lit + n;            // the window holds cells not 0 and not 1
    uint8_t* const nearMixed = mixed + n;      // a mixed cell within rx columns
    uint8_t* const close = nearMixed + n;      // the window holds a mixed cell
    uint8_t* const flag = close + n; // 0, 1: the cell's mean of a is 0, of b that constant; 2
    auto at = [&](float* base, int k, int row) { return base + n * k + size_t(row) * lw; };
    auto cells = [&](uint8_t* base, int row) { return base + size_t(row) * lw; };
    const int bands = BalancedBandCount(int64_t{w} * h, true);

    // 1. Subsampled p: s rows summed byte by byte, then s columns per cell; which cells are
    // not 0 and not 1, dilated along the row.
    RunBands(lh, bands, [&](int first, int last) {
        thread_local std::vector<uint16_t> sums;
        thread_local std::vector<int32_t> totals;
        thread_local std::vector<uint8_t> marks;
        sums.resize(w);
        totals.resize(lw);
        marks.resize(2 * size_t(lw));
        const int width = w, across = lw, size = s;
        const int whole = width / size; // cells of s columns; a last one may have fewer
        for (int Y = first; Y < last; ++Y) {
            const int y0 = Y * size, y1 = std::min(h, y0 + size);
            uint16_t* __restrict sum = sums.data();
            {
                const uint8_t* __restrict m = mask.RowPointer(y0);
                for (int x = 0; x < width; ++x) sum[x] = m[x];
            }
            for (int y = y0 + 1; y < y1; ++y) {
                const uint8_t* __restrict m = mask.RowPointer(y);
                for (int x = 0; x < width; ++x) sum[x] = uint16_t(sum[x] + m[x]);
            }
            int32_t* __restrict total = totals.data();
            CellTotals(sum, reinterpret_cast<uint32_t*>(total), whole, size);
            if (whole < across) {
                total[whole] = 0;
                for (int x = whole * size; x < width; ++x) total[whole] += sum[x];
            }
            float* __restrict p = at(P, 0, Y);
            uint8_t* __restrict on = marks.data();
            uint8_t* __restrict off = on + across;
            // Totals are at most 255 * 32 * 32: plain ints.
            const int32_t fullCell = 255 * size * (y1 - y0);
            const float perCell = float(fullCell);
            // An all-255 cell gives p = 1 exactly (x / x is 1 in floating point), which the
            // shortcuts below rely on.
            for (int X = 0; X < across; ++X) p[X] = float(total[X]) / perCell;
            for (int X = 0; X < across; ++X) on[X] = total[X] != 0;
            for (int X = 0; X < across; ++X) off[X] = total[X] != fullCell;
            if (whole < across) { // a narrower last cell
                const int32_t full = 255 * (width - whole * size) * (y1 - y0);
                p[whole] = float(total[whole]) / float(full);
                off[whole] = total[whole] != full;
            }
            DilateRow(on, cells(someOn, Y), across, rx);
            DilateRow(off, cells(someOff, Y), across, rx);
        }
    });

    // 2. The same down the columns: the windows that are lit and those that are mixed. b is
    // the window's constant where it is not mixed (the fit below fills in the mixed cells),
    // a is 0 there.
    RunBands(lh, bands, [&](int first, int last) {
        thread_local TColumnCounts onCounts, offCounts;
        thread_local std::vector<uint8_t> notAllOn;
        notAllOn.resize(lw);
        const int across = lw; // a local: byte stores may alias anything captured
        for (int Y = first; Y < last; ++Y) {
            uint8_t* __restrict litRow = cells(lit, Y);
            uint8_t* __restrict mixedRow = cells(mixed, Y);
            uint8_t* __restrict offRow = notAllOn.data();
            onCounts.Dilate(someOn, lw, lh, ry, Y, Y == first, litRow);
            offCounts.Dilate(someOff, lw, lh, ry, Y, Y == first, offRow);
            float* __restrict b = at(B, 0, Y);
            for (int X = 0; X < across; ++X) mixedRow[X] = litRow[X] & offRow[X];
            for (int X = 0; X < across; ++X) b[X] = float(litRow[X]);
            for (int c = 0; c < C; ++c) std::fill_n(at(A, c, Y), lw, 0.0f);
            DilateRow(mixedRow, cells(nearMixed, Y), lw, rx);
        }
    });

    // 3. The cells whose window holds a mixed one: there the means of a and b are computed
    // (elsewhere they are 0 and the constant b), and the frame's colours subsampled.
    RunBands(lh, bands, [&](int first, int last) {
        thread_local TColumnCounts counts;
        thread_local std::vector<uint16_t> sums;
        sums.resize(static_cast<size_t>(w) * step);
        const int across = lw;
        for (int Y = first; Y < last; ++Y) {
            uint8_t* __restrict closeRow = cells(close, Y);
            counts.Dilate(nearMixed, lw, lh, ry, Y, Y == first, closeRow);
            const uint8_t* __restrict litRow = cells(lit, Y);
            uint8_t* __restrict f = cells(flag, Y);
            float* __restrict mb = at(MB, 0, Y);
            for (int X = 0; X < across; ++X)
                f[X] = uint8_t((litRow[X] & ~closeRow[X]) | (closeRow[X] << 1));
            for (int X = 0; X < across; ++X) mb[X] = float(litRow[X]);
            for (int c = 0; c < C; ++c) std::fill_n(at(MA, c, Y), lw, 0.0f);
            if (!C) continue;
            const int y0 = Y * s, y1 = std::min(h, y0 + s);
            ForSpans(closeRow, lw, [&](int X, int end) {
                const size_t from = size_t(X) * s * step,
                             to = std::min(size_t(end + 1) * s, size_t(w)) * step;
                uint16_t* __restrict sum = sums.data();
                {
                    const uint8_t* __restrict g = guide->RowPointer(y0);
                    for (size_t i = from; i < to; ++i) sum[i] = g[i];
                }
                for (int y = y0 + 1; y < y1; ++y) {
                    const uint8_t* __restrict g = guide->RowPointer(y);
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
            });
        }
    });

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

    // Window means of the cells first..last of row Y: `count` values per cell, summed down
    // the window's rows by `vertical(k, y, lo, hi, sums)` (adding columns lo..hi of row y to
    // sums[0..]), then along the row, into out[k][X - first].
    auto windowMeans = [&](int Y, int first, int last, int count, auto&& vertical,
                           std::vector<float>& buffer, float* const* out) {
        const int ya = std::max(0, Y - ry), yb = std::min(lh - 1, Y + ry);
        const int lo = std::max(0, first - rx), hi = std::min(lw - 1, last + rx);
        const int span = hi - lo + 1;
        buffer.assign(static_cast<size_t>(span) * count, 0.0f);
        for (int k = 0; k < count; ++k)
            for (int y = ya; y <= yb; ++y) vertical(k, y, lo, hi, buffer.data() + size_t(k) * span);
        const float cy = float(yb - ya + 1), perRows = 1.0f / cy;
        for (int k = 0; k < count; ++k) {
            const float* v = buffer.data() + size_t(k) * span; // v[X - lo]: column X
            float* o = out[k];
            // A running sum, in double so that what leaves takes off what entered.
            double total = 0;
            for (int X = lo; X <= std::min(hi, first + rx); ++X) total += v[X - lo];
            for (int X = first; X <= last; ++X) {
                if (X > first) {
                    if (X + rx <= hi) total += v[X + rx - lo];
                    if (X - rx - 1 >= lo) total -= v[X - rx - 1 - lo];
                }
                const float sum = float(total);
                // A window of all ones has the mean 1 exactly.
                o[X - first] = sum == cy * cellsIn[X] ? 1.0f : sum * perCells[X] * perRows;
            }
        }
    };

    // 4. At the mixed cells, the coefficients a and b of the window's fit, from the means of
    // p, I, I p and I I^T (products formed as they are summed).
    const int products = C * (C + 1) / 2;
    const int stats = 1 + 2 * C + products; // p, I, I p, I I^T
    int pairs[6][2] = {};
    for (int c = 0, q = 0; c < C; ++c)
        for (int d = c; d < C; ++d, ++q) pairs[q][0] = c, pairs[q][1] = d;
    RunBands(lh, bands, [&](int first, int last) {
        thread_local std::vector<float> buffer, means;
        means.resize(static_cast<size_t>(lw) * stats);
        for (int Y = first; Y < last; ++Y) {
            float* const b = at(B, 0, Y);
            ForSpans(cells(mixed, Y), lw, [&](int X, int end) {
                float* out[13];
                for (int k = 0; k < stats; ++k) out[k] = means.data() + size_t(k) * lw;
                windowMeans(
                    Y, X, end, stats,
                    [&](int k, int y, int lo, int hi, float* sums) {
                        const float* p = at(P, 0, y);
                        if (k == 0) {
                            for (int x = lo; x <= hi; ++x) sums[x - lo] += p[x];
                        } else if (k <= C) {
                            const float* i = at(I, k - 1, y);
                            for (int x = lo; x <= hi; ++x) sums[x - lo] += i[x];
                        } else if (k <= 2 * C) {
                            const float* i = at(I, k - 1 - C, y);
                            for (int x = lo; x <= hi; ++x) sums[x - lo] += i[x] * p[x];
                        } else {
                            const int* cd = pairs[k - 1 - 2 * C];
                            const float *i = at(I, cd[0], y), *j = at(I, cd[1], y);
                            for (int x = lo; x <= hi; ++x) sums[x - lo] += i[x] * j[x];
                        }
                    },
                    buffer, out);
                for (int i = 0; i <= end - X; ++i) {
                    const int Xi = X + i;
                    const float m = out[0][i];
                    if (C == 0) {
                        b[Xi] = m;
                    } else if (C == 1) {
                        const float mi = out[1][i], mip = out[2][i], mii = out[3][i];
                        const float a = (mip - mi * m) / (mii - mi * mi + eps);
                        at(A, 0, Y)[Xi] = a;
                        b[Xi] = m - a * mi;
                    } else {
                        const float* const* o = out + 1;
                        const float m0 = o[0][i], m1 = o[1][i], m2 = o[2][i];
                        const float c0 = o[3][i] - m0 * m, c1 = o[4][i] - m1 * m,
                                    c2 = o[5][i] - m2 * m;
                        const float v00 = o[6][i] - m0 * m0 + eps, v01 = o[7][i] - m0 * m1,
                                    v02 = o[8][i] - m0 * m2, v11 = o[9][i] - m1 * m1 + eps,
                                    v12 = o[10][i] - m1 * m2, v22 = o[11][i] - m2 * m2 + eps;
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
                        b[Xi] = m - a0 * m0 - a1 * m1 - a2 * m2;
                    }
                }
            });
        }
    });

    // 5. Window means of a and b where the window holds a mixed cell.
    RunBands(lh, bands, [&](int first, int last) {
        thread_local std::vector<float> buffer;
        for (int Y = first; Y < last; ++Y)
            ForSpans(cells(close, Y), lw, [&](int X, int end) {
                float* out[4];
                for (int c = 0; c < C; ++c) out[c] = at(MA, c, Y) + X;
                out[C] = at(MB, 0, Y) + X;
                windowMeans(
                    Y, X, end, C + 1,
                    [&](int k, int y, int lo, int hi, float* sums) {
                        const float* r = k < C ? at(A, k, y) : at(B, 0, y);
                        for (int x = lo; x <= hi; ++x) sums[x - lo] += r[x];
                    },
                    buffer, out);
            });
    });

    // 6. Full size: bilinear coefficients, q = a . I + b. The rows between two rows of cells
    // share one plan: the runs of columns that are constant or computed.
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
    const int coeffs = C + 1;
    struct TRun {
        int first, end; // cells first..end - 1: pixels startOf[first] to startOf[end] - 1
        uint8_t kind;   // 0, 1: that constant; 2: computed
    };
    // Enclosed background the hole step kept (open_, the rows' spans from openStart_) stays
    // below 128.
    const int* const keep = open_.empty() ? nullptr : openStart_.data();
    const TSpan* const spans = open_.data();
    auto compose = [&](auto channelCount) {
        constexpr int K = decltype(channelCount)::value;
        RunBands(h, bands, [&](int first, int last) {
            thread_local std::vector<float> row;
            thread_local std::vector<uint8_t> rowFlag, kinds;
            thread_local std::vector<TRun> plan;
            row.resize(static_cast<size_t>(lw) * coeffs);
            rowFlag.resize(static_cast<size_t>(lw) + 1);
            kinds.resize(lw);
            const int across = lw;
            // Locals: the byte stores below may alias anything captured.
            const float* const weight = wts;
            const int* const cellStart = startOf;
            const size_t pixelStep = size_t(step);
            int planned = -1; // the plan's upper row of cells
            for (int y = first; y < last; ++y) {
                const float fy = std::clamp((float(y) - half) / float(s), 0.0f, float(lh - 1));
                const int Y0 = std::min(int(fy), std::max(0, lh - 2)),
                          Y1 = std::min(Y0 + 1, lh - 1);
                const float v = fy - float(Y0);
                if (Y0 != planned) {
                    // The cells' flags between the rows: both rows alike, or 2; then per
                    // cell whether the pixels from it to the next one are that constant (0,
                    // 1) or computed (2).
                    planned = Y0;
                    const uint8_t* __restrict f0 = cells(flag, Y0);
                    const uint8_t* __restrict f1 = cells(flag, Y1);
                    uint8_t* __restrict alike = rowFlag.data();
                    uint8_t* __restrict rf = kinds.data();
                    for (int X = 0; X < across; ++X) alike[X] = f0[X] == f1[X] ? f0[X] : 2;
                    alike[across] = alike[across - 1];
                    for (int X = 0; X < across; ++X)
                        rf[X] = alike[X + 1] != alike[X] ? 2 : alike[X];
                    plan.clear();
                    for (int X = 0; X < across;) {
                        const uint8_t kind = rf[X];
                        int end = X + 1;
                        while (end < across && rf[end] == kind) ++end;
                        plan.push_back({X, end, kind});
                        X = end;
                    }
                }
                uint8_t* out = mask.RowPointer(y);
                const uint8_t* g = K ? guide->RowPointer(y) : nullptr;
                for (const TRun& run : plan) {
                    const int x0 = startOf[run.first], x1 = startOf[run.end];
                    if (run.kind != 2) {
                        std::memset(out + x0, run.kind == 0 ? 0 : 255, size_t(x1 - x0));
                        continue;
                    }
                    // The coefficients of the run's cells and the one after, at this row.
                    const int last = std::min(run.end, lw - 1);
                    for (int k = 0; k < coeffs; ++k) {
                        const float* r0 = (k < K ? MA + n * k : MB) + size_t(Y0) * lw;
                        const float* r1 = (k < K ? MA + n * k : MB) + size_t(Y1) * lw;
                        float* r = row.data() + size_t(k) * lw;
                        for (int X = run.first; X <= last; ++X) r[X] = r0[X] + (r1[X] - r0[X]) * v;
                    }
                    const float* b = row.data() + size_t(K) * lw;
                    for (int L = run.first; L < run.end; ++L) {
                        const int R = std::min(L + 1, across - 1);
                        const float b0 = b[L], db = b[R] - b[L];
                        float a0[K > 0 ? K : 1], da[K > 0 ? K : 1];
                        for (int c = 0; c < K; ++c) {
                            const float* a = row.data() + size_t(c) * lw;
                            a0[c] = a[L];
                            da[c] = a[R] - a[L];
                        }
                        for (int i = cellStart[L], end = cellStart[L + 1]; i < end; ++i) {
                            const float t = weight[i];
                            float q = b0 + db * t;
                            for (int c = 0; c < K; ++c)
                                q += (a0[c] + da[c] * t) *
                                     (float(g[size_t(i) * pixelStep + c]) * (1.0f / 255.0f));
                            out[i] = MatteByte(q);
                        }
                    }
                }
                if (!keep) continue;
                for (int k = keep[y], end = keep[y + 1]; k < end; ++k) {
                    const int x0 = spans[k].x0, x1 = spans[k].x1;
                    for (int x = x0; x < x1; ++x) {
                        // min(out[x], 127) without a branch on the pixel
                        const unsigned v = out[x];
                        out[x] = static_cast<uint8_t>(v - ((v - 127u) & (0u - unsigned(v > 127u))));
                    }
                }
            }
        });
    };
    if (C == 3)
        compose(std::integral_constant<int, 3>{});
    else if (C == 1)
        compose(std::integral_constant<int, 1>{});
    else
        compose(std::integral_constant<int, 0>{});
}

} // namespace vistrel
