#include "bitmaps/resample_twopass.h"

#include "bitmaps/row_bands.h"
#include "settings/errors.h"

#include <algorithm>
#include <cstdint>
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

} // namespace

void ResampleTwoPass(const TVXRowPlane& source, const TVXRowPlane& destination,
                     TVXSampleShape shape, const TVXTaps& xTaps, const TVXTaps& yTaps,
                     const std::function<void(int)>& progress) {
    if (source.width < 1 || source.height < 1 || destination.width < 1 || destination.height < 1)
        return;
    if (xTaps.Count() != destination.width || yTaps.Count() != destination.height)
        throw EVXException(vxmInvalidSize);
    const int key = shape.channels * 2 + (shape.wide ? 1 : 0);
    switch (key) {
    case 2: return Run<uint8_t, 1>(source, destination, xTaps, yTaps, progress);
    case 3: return Run<uint16_t, 1>(source, destination, xTaps, yTaps, progress);
    case 6: return Run<uint8_t, 3>(source, destination, xTaps, yTaps, progress);
    case 7: return Run<uint16_t, 3>(source, destination, xTaps, yTaps, progress);
    case 8: return Run<uint8_t, 4>(source, destination, xTaps, yTaps, progress);
    case 9: return Run<uint16_t, 4>(source, destination, xTaps, yTaps, progress);
    default: throw EVXException(vxmFormatNotSupportedForOperation);
    }
}

} // namespace vistrel
