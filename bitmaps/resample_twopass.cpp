#include "bitmaps/resample_twopass.h"

#include "bitmaps/resample_passes.h"
#include "bitmaps/row_bands.h"
#include "settings/errors.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace vistrel {
namespace {

// Sums of 8-bit samples times weights fit 32 bits; 16-bit samples take 64.
template <typename T> using AccumulatorFor = std::conditional_t<sizeof(T) == 1, int32_t, int64_t>;
// 8-bit samples and the weights are multiplied as 16-bit integers, which vectorises into
// multiply-add instructions; 16-bit samples need 32.
template <typename T> using LaneFor = std::conditional_t<sizeof(T) == 1, int16_t, int32_t>;

template <typename T, typename Acc> inline T Finish(Acc sum, const TVXTapNorm& norm) {
    const Acc v = sum * norm.sign + norm.bias;
    if (v <= 0) return 0;
    constexpr Acc kTop = std::numeric_limits<T>::max();
    if (norm.shift >= 0) {
        const Acc q = v >> norm.shift;
        return static_cast<T>(q < kTop ? q : kTop);
    }
    const int64_t q = norm.divisor.Divide(v);
    constexpr int64_t kMax = std::numeric_limits<T>::max();
    return static_cast<T>(q < kMax ? q : kMax);
}

// The horizontal taps as dense windows over a padded row: destination x reads `taps`
// consecutive positions from start[x] of a row that holds, at position p, the source sample
// of position p - pad under the taps' edge rule. Zero weights fill the gaps, so every window
// is a plain dot product.
template <typename Lane> struct Windows {
    int taps = 0, pad = 0, length = 0;
    std::vector<int32_t> start;
    std::vector<Lane> weight;
    std::vector<int32_t> source; // padded position -> source sample

    Windows(const TVXTaps& t, int sourceCount) {
        const int count = t.Count();
        int lo = 0, hi = sourceCount - 1;
        for (int x = 0; x < count; ++x)
            for (int k = t.first[x]; k < t.first[x + 1]; ++k) {
                lo = std::min(lo, t.raw[k]);
                hi = std::max(hi, t.raw[k]);
            }
        pad = -lo;
        length = hi - lo + 1;
        source.assign(length, -1);
        start.assign(count, 0);
        for (int x = 0; x < count; ++x) {
            if (t.first[x] == t.first[x + 1]) continue;
            int a = t.raw[t.first[x]], b = a;
            for (int k = t.first[x]; k < t.first[x + 1]; ++k) {
                a = std::min(a, t.raw[k]);
                b = std::max(b, t.raw[k]);
                source[t.raw[k] + pad] = t.index[k];
            }
            taps = std::max(taps, b - a + 1);
        }
        // Positions no weight reads still need a valid sample.
        for (int p = 0; p < length; ++p)
            if (source[p] < 0) source[p] = std::clamp(p - pad, 0, sourceCount - 1);
        weight.assign(static_cast<size_t>(count) * taps, 0);
        for (int x = 0; x < count; ++x) {
            if (t.first[x] == t.first[x + 1]) continue;
            int a = t.raw[t.first[x]];
            for (int k = t.first[x]; k < t.first[x + 1]; ++k) a = std::min(a, t.raw[k]);
            // Keep the window inside the padded row.
            a = std::min(a + pad, length - taps) - pad;
            start[x] = a + pad;
            for (int k = t.first[x]; k < t.first[x + 1]; ++k)
                weight[static_cast<size_t>(x) * taps + (t.raw[k] - a)] +=
                    static_cast<Lane>(t.weight[k]);
        }
    }
};

template <typename T, int C>
void HorizontalRows(const TVXRowPlane& source, const TVXTaps& taps,
                    const Windows<LaneFor<T>>& windows, T* work, int64_t workStride, int first,
                    int last, TVXProgressReporter* progress) {
    using Acc = AccumulatorFor<T>;
    using Lane = LaneFor<T>;
    const int count = taps.Count();
    const int K = windows.taps, L = windows.length;
    // One plane per channel of the padded row.
    std::vector<Lane> planes(static_cast<size_t>(C) * L);
    int done = 0;
    ForRows(first, last, RowsDescend(source), [&](int y) {
        const T* in = reinterpret_cast<const T*>(source.row(y));
        for (int p = 0; p < L; ++p) {
            const T* s = in + static_cast<int64_t>(windows.source[p]) * C;
            for (int c = 0; c < C; ++c) planes[static_cast<size_t>(c) * L + p] = s[c];
        }
        T* out = work + y * workStride;
        for (int x = 0; x < count; ++x) {
            const Lane* w = windows.weight.data() + static_cast<size_t>(x) * K;
            for (int c = 0; c < C; ++c) {
                const Lane* s = planes.data() + static_cast<size_t>(c) * L + windows.start[x];
                Acc sum = 0;
                for (int k = 0; k < K; ++k) sum += static_cast<Acc>(w[k]) * s[k];
                out[x * C + c] = Finish<T>(sum, taps.norm[x]);
            }
        }
        if (progress) progress->Report(static_cast<int>(++done * 100 / (last - first + 0.5)));
    });
}

template <typename T, int C>
void VerticalRows(const T* work, int64_t workStride, const TVXTaps& taps,
                  const TVXRowPlane& destination, int first, int last) {
    using Acc = AccumulatorFor<T>;
    const int64_t samples = workStride;
    std::vector<Acc> sum(samples);
    ForRows(first, last, RowsDescend(destination), [&](int y) {
        std::fill(sum.begin(), sum.end(), Acc{0});
        for (int k = taps.first[y]; k < taps.first[y + 1]; ++k) {
            const T* in = work + taps.index[k] * workStride;
            const Acc w = taps.weight[k];
            Acc* s = sum.data();
            for (int64_t i = 0; i < samples; ++i) s[i] += w * in[i];
        }
        T* out = reinterpret_cast<T*>(destination.row(y));
        const TVXTapNorm& norm = taps.norm[y];
        if (norm.shift >= 0 && norm.sign == 1) {
            // A power-of-two weight sum divides by shifting: a loop that vectorises.
            constexpr Acc kMax = std::numeric_limits<T>::max();
            const Acc bias = norm.bias;
            const int shift = norm.shift;
            for (int64_t i = 0; i < samples; ++i) {
                const Acc v = (sum[i] + bias) >> shift;
                out[i] = static_cast<T>(v < 0 ? 0 : (v > kMax ? kMax : v));
            }
        } else {
            for (int64_t i = 0; i < samples; ++i) out[i] = Finish<T>(sum[i], norm);
        }
    });
}

template <typename T, int C>
void Run(const TVXRowPlane& source, const TVXRowPlane& destination, const TVXTaps& xTaps,
         const TVXTaps& yTaps, const std::function<void(int)>& progress) {
    const int dw = destination.width;
    const int sh = source.height;
    const int64_t workStride = static_cast<int64_t>(dw) * C;
    std::vector<T> work(static_cast<size_t>(workStride) * sh);
    const Windows<LaneFor<T>> windows(xTaps, source.width);

    const int hBands = BandCountFor(static_cast<int64_t>(source.width) * sh, source.concurrent);
    TVXProgressReporter reporter(progress);
    RunBands(sh, hBands, [&](int first, int last) {
        HorizontalRows<T, C>(source, xTaps, windows, work.data(), workStride, first, last,
                             hBands == 1 && reporter ? &reporter : nullptr);
    });
    const int vBands =
        BandCountFor(static_cast<int64_t>(dw) * destination.height, destination.concurrent);
    RunBands(destination.height, vBands, [&](int first, int last) {
        VerticalRows<T, C>(work.data(), workStride, yTaps, destination, first, last);
    });
}

// ---- 8-bit samples: horizontal rows made on demand into a ring, vertical rows from it ----

// Sums of 8-bit samples stay exact in float below this, and int32 sums need it below 2^31.
constexpr int64_t kSingleBound = int64_t{1} << 21;
constexpr int64_t kSumBound = int64_t{1} << 30;

TVXRowNorm RowNorm(const TVXTapNorm& norm) {
    return TVXRowNorm{norm.divisor.reciprocal, norm.sign, norm.bias};
}

// The largest |sign * sum + bias| a destination sample of `taps` can reach from 8-bit samples.
int64_t SumBound(const TVXTaps& taps) {
    int64_t bound = 0;
    for (int i = 0; i < taps.Count(); ++i) {
        int64_t weights = 0;
        for (int k = taps.first[i]; k < taps.first[i + 1]; ++k) weights += std::abs(taps.weight[k]);
        bound = std::max(bound, weights * 255 + std::abs(int64_t{taps.norm[i].bias}));
    }
    return bound;
}

// The horizontal taps as dense windows over a padded interleaved row (see Windows above),
// with the tap count rounded up for the row functions' groups.
struct RowWindows {
    int channels = 3;
    int pad = 0, length = 0;
    int taps = 0;
    std::vector<int32_t> source; // padded position -> source pixel
    std::vector<int32_t> start;
    std::vector<int16_t> weight;
    std::vector<TVXRowNorm> norm;
    int64_t paddedBytes = 0;

    RowWindows(const TVXTaps& t, int sourceCount, int c)
        : channels(c) {
        const Windows<int32_t> dense(t, sourceCount);
        pad = dense.pad;
        length = dense.length;
        source = dense.source;
        start = dense.start;
        const int group = c == 1 ? 8 : 4;
        taps = std::max(group, (dense.taps + group - 1) / group * group);
        const int count = t.Count();
        weight.assign(static_cast<size_t>(count) * taps, 0);
        for (int x = 0; x < count; ++x)
            for (int k = 0; k < dense.taps; ++k)
                weight[static_cast<size_t>(x) * taps + k] =
                    static_cast<int16_t>(dense.weight[static_cast<size_t>(x) * dense.taps + k]);
        norm.reserve(count);
        for (int x = 0; x < count; ++x) norm.push_back(RowNorm(t.norm[x]));
        int last = length;
        for (int x = 0; x < count; ++x) last = std::max(last, start[x] + taps);
        paddedBytes = static_cast<int64_t>(last) * c + 16;
    }
    // The row functions' view.
    TVXRowWindows View() const {
        return TVXRowWindows{static_cast<int>(start.size()), taps, start.data(), weight.data(),
                             norm.data()};
    }
    // Whether the 16-bit weights and 32-bit sums hold every window.
    static bool Fits(const TVXTaps& t) {
        for (int32_t w : t.weight)
            if (w < -32768 || w > 32767) return false;
        return SumBound(t) < kSumBound;
    }
};

// The work of one band of destination rows: its ring of horizontal rows and scratch space.
class RingBand {
public:
    RingBand(const TVXRowPlane& source, const RowWindows& windows, int ringRows, int64_t rowBytes)
        : source_(source)
        , windows_(windows)
        , view_(windows.View())
        , passes_(ResamplePasses())
        , rowBytes_(rowBytes)
        , stride_((rowBytes + 8 + 63) / 64 * 64)
        , ring_(static_cast<size_t>(stride_) * ringRows)
        , tag_(ringRows, -1)
        , padded_(windows.paddedBytes, 0)
        , sums_(kVerticalBlock) {}

    // The horizontal row of source row `y`, made unless the ring holds it; `made` counts the
    // rows made.
    const uint8_t* Row(int y, int& made) {
        const int slot = y % static_cast<int>(tag_.size());
        uint8_t* row = ring_.data() + static_cast<int64_t>(slot) * stride_;
        if (tag_[slot] == y) return row;
        const int C = windows_.channels;
        const uint8_t* in = source_.row(y);
        // The source's own pixels, then the few outside it by the taps' edge rule.
        const int sw = source_.width;
        std::memcpy(padded_.data() + static_cast<int64_t>(windows_.pad) * C, in,
                    static_cast<size_t>(sw) * C);
        auto edge = [&](int p) {
            std::memcpy(padded_.data() + static_cast<int64_t>(p) * C,
                        in + static_cast<int64_t>(windows_.source[p]) * C, C);
        };
        for (int p = 0; p < windows_.pad; ++p) edge(p);
        for (int p = windows_.pad + sw; p < windows_.length; ++p) edge(p);
        passes_.horizontal[C == 1 ? 0 : C - 2](padded_.data(), view_, row);
        tag_[slot] = y;
        ++made;
        return row;
    }

    int32_t* Sums() { return sums_.data(); }

private:
    const TVXRowPlane& source_;
    const RowWindows& windows_;
    const TVXRowWindows view_;
    const TVXResamplePasses& passes_;
    int64_t rowBytes_;
    int64_t stride_;
    std::vector<uint8_t> ring_;
    std::vector<int> tag_;
    std::vector<uint8_t> padded_;
    std::vector<int32_t> sums_;
};

// Runs both passes of 8-bit samples; false (nothing written) when the weights do not fit
// the row functions' arithmetic.
bool RunRing(const TVXRowPlane& source, const TVXRowPlane& destination, int C, const TVXTaps& xTaps,
             const TVXTaps& yTaps, const std::function<void(int)>& progress,
             bool oneBandWithProgress) {
    if (!RowWindows::Fits(xTaps) || SumBound(yTaps) >= kSumBound) return false;
    const RowWindows windows(xTaps, source.width, C);
    const bool single = SumBound(yTaps) < kSingleBound;
    const int dh = destination.height, sh = source.height;
    // The ring holds every row one destination row reads.
    int ringRows = 1, widest = 0;
    for (int y = 0; y < dh; ++y) {
        int lo = sh, hi = -1;
        for (int k = yTaps.first[y]; k < yTaps.first[y + 1]; ++k) {
            lo = std::min(lo, yTaps.index[k]);
            hi = std::max(hi, yTaps.index[k]);
        }
        if (hi >= lo) ringRows = std::max(ringRows, hi - lo + 1);
        widest = std::max(widest, yTaps.first[y + 1] - yTaps.first[y]);
    }
    std::vector<TVXRowNorm> rowNorms;
    rowNorms.reserve(dh);
    for (int y = 0; y < dh; ++y) rowNorms.push_back(RowNorm(yTaps.norm[y]));
    const int64_t rowBytes = static_cast<int64_t>(destination.width) * C;
    const int bands =
        oneBandWithProgress && progress
            ? 1
            : BandCountFor(std::max(static_cast<int64_t>(source.width) * sh, rowBytes / C * dh),
                           source.concurrent && destination.concurrent);
    TVXProgressReporter reporter(progress);
    const TVXResamplePasses& passes = ResamplePasses();
    RunBands(dh, bands, [&](int first, int last) {
        RingBand band(source, windows, ringRows, rowBytes);
        std::vector<const uint8_t*> rows(widest);
        int made = 0;
        for (int y = first; y < last; ++y) {
            const int k0 = yTaps.first[y], taps = yTaps.first[y + 1] - k0;
            for (int k = 0; k < taps; ++k) {
                rows[k] = band.Row(yTaps.index[k0 + k], made);
                if (bands == 1 && reporter)
                    reporter.Report(static_cast<int>(made * 100 / (sh + 0.5)));
            }
            passes.vertical(rows.data(), yTaps.weight.data() + k0, taps, rowBytes, rowNorms[y],
                            single, band.Sums(), destination.row(y));
        }
    });
    return true;
}

} // namespace

void ResampleTwoPass(const TVXRowPlane& source, const TVXRowPlane& destination,
                     TVXSampleShape shape, const TVXTaps& xTaps, const TVXTaps& yTaps,
                     const std::function<void(int)>& progress, bool oneBandWithProgress) {
    if (source.width < 1 || source.height < 1 || destination.width < 1 || destination.height < 1)
        return;
    if (xTaps.Count() != destination.width || yTaps.Count() != destination.height)
        throw EVXException(vxmInvalidSize);
    const int key = shape.channels * 2 + (shape.wide ? 1 : 0);
    switch (key) {
    case 2:
        if (!RunRing(source, destination, 1, xTaps, yTaps, progress, oneBandWithProgress))
            Run<uint8_t, 1>(source, destination, xTaps, yTaps, progress);
        return;
    case 3: return Run<uint16_t, 1>(source, destination, xTaps, yTaps, progress);
    case 6:
        if (!RunRing(source, destination, 3, xTaps, yTaps, progress, oneBandWithProgress))
            Run<uint8_t, 3>(source, destination, xTaps, yTaps, progress);
        return;
    case 7: return Run<uint16_t, 3>(source, destination, xTaps, yTaps, progress);
    case 8:
        if (!RunRing(source, destination, 4, xTaps, yTaps, progress, oneBandWithProgress))
            Run<uint8_t, 4>(source, destination, xTaps, yTaps, progress);
        return;
    case 9: return Run<uint16_t, 4>(source, destination, xTaps, yTaps, progress);
    default: throw EVXException(vxmFormatNotSupportedForOperation);
    }
}

} // namespace vistrel
