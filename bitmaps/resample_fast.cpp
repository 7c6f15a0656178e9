/*
 * Scales a picture by resampling source rows horizontally into integer lanes, then combining those
 * rows vertically into each destination row. Run builds one index map for each axis and hands
 * bands of rows to Band, which pulls the source rows it needs through a two-slot cache filled by
 * Horizontal, and Store turns the lanes back into samples. The maps are shared read-only between
 * bands, while cache, scratch and sums belong to one band. Pictures of 8-bit samples without alpha
 * that grow on neither axis go to ResampleTwoPass instead.
 */
#include "bitmaps/resample_fast.h"

#include "bitmaps/row_bands.h"
#include "settings/errors.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vistrel {
namespace {

// Round to nearest, ties to even, without a library call: adding and removing 1.5 * 2^52
// leaves the value rounded by the current (default, to-nearest-even) mode.
inline double RoundEven(double x) {
    // Holds for magnitudes below 2^51, far above the lane values: 2.5 gives 2 and 3.5 gives 4.
    // Compiler options that let floating-point sums be regrouped would cancel the two steps and
    // lose the rounding.
    constexpr double kMagic = 6755399441055744.0;
    return (x + kMagic) - kMagic;
}

// One axis: for every destination index in range, either an interpolation (i0, i1, f) or a
// mean over i0 .. i1 (count samples).
struct AxisMap {
    // Tells which vectors are filled besides i0 and i1: f when true, mean when false. The other
    // one stays empty and must not be indexed.
    bool enlarging = false;
    std::vector<int> i0, i1;
    std::vector<double> f;
    std::vector<TVXExactDivisor> mean;
};

AxisMap ColumnMap(int sourceCount, int destCount, int from, int to) {
    AxisMap map;
    const double scale = static_cast<double>(destCount) / sourceCount;
    map.enlarging = scale > 1.0;
    // Shifts positions by about half an enlarged sample to keep the picture centred. From 2 to 6
    // samples scale is 3 and k is 1: x = 0 and 1 give p = 0, x = 2 gives 1/3, x = 4 gives 1. At x
    // = 5 there is no right neighbour, so i1 repeats sample 1.
    const double k = RoundEven(scale * 0.5 - 0.5);
    for (int x = from; x < to; ++x) {
        if (map.enlarging) {
            const double p = std::max(0.0, x - k) / scale;
            const int i0 = std::min(static_cast<int>(p), sourceCount - 1);
            map.i0.push_back(i0);
            map.i1.push_back(std::min(i0 + 1, sourceCount - 1));
            map.f.push_back(p - i0);
        } else {
            const int i0 = std::min(static_cast<int>(x / scale), sourceCount - 1);
            // From 5 to 2 samples scale is 0.4: x = 0 covers samples 0 to 2 and x = 1 covers 2 to
            // 4, so a sample on the border counts in both means. Subtracting 1e-10 keeps a
            // quotient that lands a hair above a whole number from pulling in one more sample.
            const int last =
                std::max(i0, std::min(static_cast<int>(std::ceil((x + 1) / scale - 1e-10)) - 1,
                                      sourceCount - 1));
            map.i0.push_back(i0);
            map.i1.push_back(last);
            map.mean.emplace_back(last - i0 + 1);
        }
    }
    return map;
}

AxisMap RowMap(int sourceCount, int destCount, int from, int to) {
    const double scale = static_cast<double>(destCount) / sourceCount;
    // Up to a scale of 1 both axes use the same windows, which is why MeanTaps can call ColumnMap
    // for rows too.
    if (scale <= 1.0) return ColumnMap(sourceCount, destCount, from, to);
    AxisMap map;
    map.enlarging = true;
    const double k = RoundEven(scale * 0.5 - 0.5);
    for (int y = from; y < to; ++y) {
        const double p = (y - k) / scale;
        // For y below k, p is negative; i0 and f are then both held at 0, so these rows repeat
        // source row 0.
        const int i0 = std::max(0, static_cast<int>(p));
        map.i0.push_back(std::min(i0, sourceCount - 1));
        map.i1.push_back(i0 + 1 < sourceCount ? i0 + 1 : std::min(i0, sourceCount - 1));
        map.f.push_back(std::max(0.0, p - i0));
    }
    return map;
}

// A shrinking axis as taps: weight 1 on each sample from i0 to last, divided by their count,
// which is the integer mean.
TVXTaps MeanTaps(int sourceCount, int destCount, int from, int to) {
    // Needs destCount <= sourceCount, because an enlarging map holds neighbour pairs instead of
    // windows.
    const AxisMap map = ColumnMap(sourceCount, destCount, from, to);
    TVXTaps taps;
    // Offsets into the tap lists, one entry more than there are destination samples: going from 5
    // to 2 samples gives 0, 3, 6.
    taps.first.push_back(0);
    for (size_t i = 0; i < map.i0.size(); ++i) {
        for (int j = map.i0[i]; j <= map.i1[i]; ++j) {
            taps.index.push_back(j);
            taps.raw.push_back(j);
            taps.weight.push_back(1);
        }
        taps.norm.emplace_back(map.i1[i] - map.i0[i] + 1, 1, 0);
        taps.first.push_back(static_cast<int32_t>(taps.index.size()));
    }
    return taps;
}

// The lanes of an intermediate pixel: C colours, then with alpha C colour * alpha and one
// alpha * 256.
template <typename T, int C, bool Alpha> struct Fast {
    // Three colours with alpha make 7 lanes: colours at 0 to 2, products at 3 to 5, alpha at 6.
    static constexpr int kLanes = Alpha ? 2 * C + 1 : C;
    static constexpr int64_t kMax = std::numeric_limits<T>::max();

    // Planes and maps are held by reference and must outlive this object; Run keeps its maps alive
    // until RunBands has joined the workers.
    const TVXRowPlane& source;
    const TVXRowPlane& destination;
    const TVXRowPlane* alpha;
    const AxisMap& columns;
    const AxisMap& rows;
    int left, top;

    // Horizontal pass of source row `y` into `out` (one intermediate row).
    void Horizontal(int y, int32_t* out, std::vector<int32_t>& scratch) const {
        const T* in = reinterpret_cast<const T*>(source.row(y));
        const int sw = source.width;
        // Gather the source row's lanes first, so both branches below read one layout.
        int32_t* lanes = scratch.data();
        if constexpr (Alpha) {
            for (int i = 0; i < sw; ++i)
                for (int c = 0; c < C; ++c) lanes[i * kLanes + c] = in[i * C + c];
            const uint8_t* a = alpha->row(y);
            for (int i = 0; i < sw; ++i) {
                // The largest product, 65535 * 255 = 16711425, fits a 32-bit lane.
                for (int c = 0; c < C; ++c) lanes[i * kLanes + C + c] = in[i * C + c] * a[i];
                // The factor 256 keeps fractions of alpha through the rounding of both passes;
                // Store cancels it by scaling the products by 256 as well.
                lanes[i * kLanes + 2 * C] = a[i] * 256;
            }
        } else {
            for (int i = 0; i < sw * C; ++i) lanes[i] = in[i];
        }
        const int n = static_cast<int>(columns.i0.size());
        if (columns.enlarging) {
            for (int x = 0; x < n; ++x) {
                const int32_t* s0 = lanes + columns.i0[x] * kLanes;
                const int32_t* s1 = lanes + columns.i1[x] * kLanes;
                const double f = columns.f[x];
                for (int c = 0; c < kLanes; ++c)
                    out[x * kLanes + c] =
                        static_cast<int32_t>(RoundEven((s1[c] - s0[c]) * f + s0[c]));
            }
        } else {
            for (int x = 0; x < n; ++x) {
                // Sums need 64 bits: 129 of the largest products already exceed a 32-bit integer.
                int64_t sum[kLanes] = {};
                for (int i = columns.i0[x]; i <= columns.i1[x]; ++i)
                    for (int c = 0; c < kLanes; ++c) sum[c] += lanes[i * kLanes + c];
                for (int c = 0; c < kLanes; ++c)
                    out[x * kLanes + c] = static_cast<int32_t>(columns.mean[x].Divide(sum[c]));
            }
        }
    }

    static T Clamp(int64_t v) { return static_cast<T>(std::clamp<int64_t>(v, 0, kMax)); }

    // Writes the pixel from its accumulated lanes.
    static void Store(const int64_t* v, T* out) {
        if constexpr (Alpha) {
            // Divides the weighted colour by the resampled alpha. The mean of colour 200 at alpha
            // 255 and colour 0 at alpha 0 has product 25500 and alpha lane 32640, and (25500 * 256
            // + 16320) / 32640 gives 200, not 100. Where alpha is 0 there is nothing to divide by,
            // so the unweighted colour is used.
            const int64_t a = v[2 * C];
            for (int c = 0; c < C; ++c)
                out[c] = a > 0 ? Clamp((v[C + c] * 256 + a / 2) / a) : Clamp(v[c]);
        } else {
            for (int c = 0; c < C; ++c) out[c] = Clamp(v[c]);
        }
    }

    // Destination rows first .. last - 1 (relative to `top`).
    void Band(int first, int last, TVXProgressReporter* progress, std::atomic<int>* done) const {
        const int n = static_cast<int>(columns.i0.size());
        const int64_t rowLanes = static_cast<int64_t>(n) * kLanes;
        // Two cached intermediate rows, keyed by source row.
        std::vector<int32_t> cache[2] = {std::vector<int32_t>(rowLanes),
                                         std::vector<int32_t>(rowLanes)};
        // No source row is numbered -1, so both slots start as misses.
        int cachedRow[2] = {-1, -1};
        int recent = 0; // the slot used last; a miss replaces the other one
        std::vector<int32_t> scratch(static_cast<size_t>(source.width) * kLanes);
        std::vector<int64_t> sum(rowLanes);
        auto fetch = [&](int sy) -> const int32_t* {
            // A hit also marks its slot as recent. Going from source rows 0 and 1 to rows 1 and 2,
            // row 1 is found and marked, so row 2 replaces row 0.
            for (int s = 0; s < 2; ++s)
                if (cachedRow[s] == sy) return cache[recent = s].data();
            recent ^= 1;
            Horizontal(sy, cache[recent].data(), scratch);
            cachedRow[recent] = sy;
            if (progress) Report(progress, done->fetch_add(1) + 1);
            return cache[recent].data();
        };
        const int dl = left;
        // Without progress, rows may run from last to first to follow the storage. The order does
        // not change the pixels, since the cache is looked up by source row.
        ForRows(first, last, !progress && RowsDescend(destination), [&](int r) {
            // The column map starts at the area's left edge, so x counts from there and the offset
            // is added once here.
            T* out = reinterpret_cast<T*>(destination.row(top + r)) + static_cast<int64_t>(dl) * C;
            if (rows.enlarging) {
                const int32_t* v0 = fetch(rows.i0[r]);
                // v0 stays valid through this call: its slot is the recent one, so a miss
                // overwrites the other.
                const int32_t* v1 = fetch(rows.i1[r]);
                const double f = rows.f[r];
                for (int x = 0; x < n; ++x) {
                    int64_t v[kLanes];
                    for (int c = 0; c < kLanes; ++c) {
                        const int32_t a = v0[x * kLanes + c], b = v1[x * kLanes + c];
                        v[c] = static_cast<int64_t>(RoundEven((b - a) * f + a));
                    }
                    Store(v, out + static_cast<int64_t>(x) * C);
                }
            } else {
                // The sums are reused for every row of the band and must be cleared first.
                std::fill(sum.begin(), sum.end(), 0);
                for (int sy = rows.i0[r]; sy <= rows.i1[r]; ++sy) {
                    const int32_t* v = fetch(sy);
                    for (int64_t i = 0; i < rowLanes; ++i) sum[i] += v[i];
                }
                const TVXExactDivisor& mean = rows.mean[r];
                for (int x = 0; x < n; ++x) {
                    int64_t v[kLanes];
                    for (int c = 0; c < kLanes; ++c) {
                        // Intermediate lanes are never negative: they are means or
                        // interpolations between non-negative samples.
                        v[c] = mean.Divide(sum[x * kLanes + c]);
                    }
                    Store(v, out + static_cast<int64_t>(x) * C);
                }
            }
            if (progress) Report(progress, done->fetch_add(1) + 1);
        });
    }

    int total = 0;
    void Report(TVXProgressReporter* progress, int n) const {
        // The added 0.5 keeps the result below 100: with a total of 300, step 300 gives 99.
        progress->Report(static_cast<int>(n * 100 / (total + 0.5)));
    }
};

template <typename T, int C, bool Alpha>
void Run(const TVXRowPlane& source, const TVXRowPlane& destination, const TVXRowPlane* alpha,
         const TVXRect& area, const std::function<void(int)>& progress) {
    const AxisMap columns = ColumnMap(source.width, destination.width, area.left, area.right);
    const AxisMap rows = RowMap(source.height, destination.height, area.top, area.bottom);
    Fast<T, C, Alpha> fast{source, destination, alpha, columns, rows, area.left, area.top};
    // Progress counts two kinds of step, a source row passed through Horizontal and a destination
    // row written.
    fast.total = source.height + destination.height;
    const int count = area.bottom - area.top;
    const bool concurrent =
        source.concurrent && destination.concurrent && (!alpha || alpha->concurrent);
    // Progress forces a single band, so reports come from one thread and in rising order.
    // Otherwise the size of the whole destination decides, even when the area is small.
    const int bands =
        progress ? 1
                 : BandCountFor(static_cast<int64_t>(destination.width) * destination.height,
                                concurrent);
    TVXProgressReporter reporter(progress);
    std::atomic<int> done{0};
    RunBands(count, bands, [&](int first, int last) {
        fast.Band(first, last, bands == 1 && reporter ? &reporter : nullptr, &done);
    });
}

} // namespace

void ResampleFastLinear(const TVXRowPlane& source, const TVXRowPlane& destination,
                        TVXSampleShape shape, const TVXRowPlane* alpha, std::optional<TVXRect> area,
                        const std::function<void(int)>& progress) {
    if (source.width < 1 || source.height < 1 || destination.width < 1 || destination.height < 1)
        return;
    TVXRect r = area.value_or(TVXRect{0, 0, destination.width, destination.height});
    r.left = std::clamp(r.left, 0, destination.width);
    // Clamping right against the clamped left turns an inverted rectangle into an empty one, which
    // returns below without touching a pixel.
    r.right = std::clamp(r.right, r.left, destination.width);
    r.top = std::clamp(r.top, 0, destination.height);
    r.bottom = std::clamp(r.bottom, r.top, destination.height);
    if (r.left == r.right || r.top == r.bottom) return;
    // An alpha plane of another size cannot be indexed alongside the source, so colours are then
    // resampled unweighted.
    if (alpha && (alpha->width != source.width || alpha->height != source.height)) alpha = nullptr;
    // Shrinking both ways without alpha, 8-bit samples take means of means: the two-pass
    // resampler's row functions compute them as taps of weight 1, the same integers.
    if (!alpha && !shape.wide && destination.width <= source.width &&
        destination.height <= source.height) {
        const int C = shape.channels;
        // Presents the area as a plane of its own, with row 0 at r.top. Samples are 8-bit here, so
        // a pixel is C bytes wide.
        const TVXRowPlane part{r.Width(), r.Height(),
                               [&destination, r, C](int y) {
                                   return destination.row(r.top + y) +
                                          static_cast<int64_t>(r.left) * C;
                               },
                               destination.concurrent};
        ResampleTwoPass(
            source, part, shape, MeanTaps(source.width, destination.width, r.left, r.right),
            MeanTaps(source.height, destination.height, r.top, r.bottom), progress, true);
        return;
    }
    // Channels and sample width in one number: 3 channels of 16 bits give 7, 1 channel of 8 bits
    // gives 2.
    const int key = shape.channels * 2 + (shape.wide ? 1 : 0);
    const bool a = alpha != nullptr;
    switch (key) {
    case 2:
        return a ? Run<uint8_t, 1, true>(source, destination, alpha, r, progress)
                 : Run<uint8_t, 1, false>(source, destination, alpha, r, progress);
    case 3:
        return a ? Run<uint16_t, 1, true>(source, destination, alpha, r, progress)
                 : Run<uint16_t, 1, false>(source, destination, alpha, r, progress);
    case 6:
        return a ? Run<uint8_t, 3, true>(source, destination, alpha, r, progress)
                 : Run<uint8_t, 3, false>(source, destination, alpha, r, progress);
    case 7:
        return a ? Run<uint16_t, 3, true>(source, destination, alpha, r, progress)
                 : Run<uint16_t, 3, false>(source, destination, alpha, r, progress);
    default: throw EVXException(vxmFormatNotSupportedForOperation);
    }
}

} // namespace vistrel
