#include "bitmaps/resample_twopass.h"

#include "bitmaps/resample_bands.h"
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

template <typename T, typename Acc> inline T Finish(Acc sum, const TVXTapNorm& norm) {
    const int64_t v = static_cast<int64_t>(sum) * norm.sign + norm.bias;
    if (v <= 0) return 0;
    const int64_t q = norm.divisor.Divide(v);
    constexpr int64_t kMax = std::numeric_limits<T>::max();
    return static_cast<T>(q < kMax ? q : kMax);
}

template <typename T, int C>
void HorizontalRows(const TVXRowPlane& source, const TVXTaps& taps, T* work, int64_t workStride,
                    int first, int last, TVXProgressReporter* progress) {
    using Acc = AccumulatorFor<T>;
    const int count = taps.Count();
    const int32_t* starts = taps.first.data();
    const int32_t* index = taps.index.data();
    const int32_t* weight = taps.weight.data();
    for (int y = first; y < last; ++y) {
        const T* in = reinterpret_cast<const T*>(source.row(y));
        T* out = work + y * workStride;
        for (int x = 0; x < count; ++x) {
            Acc sum[C] = {};
            for (int k = starts[x]; k < starts[x + 1]; ++k) {
                const T* s = in + static_cast<int64_t>(index[k]) * C;
                const Acc w = weight[k];
                for (int c = 0; c < C; ++c) sum[c] += w * s[c];
            }
            for (int c = 0; c < C; ++c) out[x * C + c] = Finish<T>(sum[c], taps.norm[x]);
        }
        if (progress) progress->Report(static_cast<int>(y * 100 / (last + 0.5)));
    }
}

template <typename T, int C>
void VerticalRows(const T* work, int64_t workStride, const TVXTaps& taps,
                  const TVXRowPlane& destination, int first, int last) {
    using Acc = AccumulatorFor<T>;
    const int64_t samples = workStride;
    std::vector<Acc> sum(samples);
    for (int y = first; y < last; ++y) {
        std::fill(sum.begin(), sum.end(), Acc{0});
        for (int k = taps.first[y]; k < taps.first[y + 1]; ++k) {
            const T* in = work + taps.index[k] * workStride;
            const Acc w = taps.weight[k];
            Acc* s = sum.data();
            for (int64_t i = 0; i < samples; ++i) s[i] += w * in[i];
        }
        T* out = reinterpret_cast<T*>(destination.row(y));
        const TVXTapNorm& norm = taps.norm[y];
        for (int64_t i = 0; i < samples; ++i) out[i] = Finish<T>(sum[i], norm);
    }
}

template <typename T, int C>
void Run(const TVXRowPlane& source, const TVXRowPlane& destination, const TVXTaps& xTaps,
         const TVXTaps& yTaps, const std::function<void(int)>& progress) {
    const int dw = destination.width;
    const int sh = source.height;
    const int64_t workStride = static_cast<int64_t>(dw) * C;
    std::vector<T> work(static_cast<size_t>(workStride) * sh);

    const int hBands = BandCountFor(static_cast<int64_t>(source.width) * sh, source.concurrent);
    TVXProgressReporter reporter(progress);
    RunBands(sh, hBands, [&](int first, int last) {
        HorizontalRows<T, C>(source, xTaps, work.data(), workStride, first, last,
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
