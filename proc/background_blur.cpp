#include "proc/background_blur.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bitmaps/bitmap.h"
#include "bitmaps/row_bands.h"
#include "settings/errors.h"

namespace vistrel {

namespace {

// Small-picture samples carry 4 fractional bits.
constexpr int kFractionBits = 4;
constexpr int kScale = 1 << kFractionBits;

bool Concurrent(const TVXBitmap& b) {
    return b.IsContiguous() && b.Location() != vxTempFile;
}

// Multiplier and shift that divide a box sum by the box width with rounding.
struct TDivider {
    int64_t multiplier;
    explicit TDivider(int width)
        : multiplier(((int64_t{1} << 24) + width / 2) / width) {}
    int32_t operator()(int64_t sum) const {
        return static_cast<int32_t>((sum * multiplier + (int64_t{1} << 23)) >> 24);
    }
};

// One box pass along a row of `count` pixels of 3 samples, edges repeated, from `in` to
// `out`. `padded` holds the row with r repeated edge pixels on each side, so the running
// sums need no clamping.
void BoxRow(const int32_t* in, int32_t* out, int count, int width, std::vector<int32_t>& padded) {
    const int r = width / 2;
    const TDivider divide(width);
    const size_t n = static_cast<size_t>(count) * 3, edge = static_cast<size_t>(r) * 3;
    padded.resize(n + 2 * edge + 3);
    int32_t* p = padded.data();
    for (size_t i = 0; i < edge; i += 3)
        for (size_t c = 0; c < 3; ++c) p[i + c] = in[c], p[edge + n + i + c] = in[n - 3 + c];
    std::memcpy(p + edge, in, n * sizeof(int32_t));
    // One more repeated pixel past the end: the last step adds it and its sum is unused.
    for (size_t c = 0; c < 3; ++c) p[2 * edge + n + c] = in[n - 3 + c];
    int64_t sum[3] = {0, 0, 0};
    for (size_t i = 0; i < 2 * edge + 3; i += 3)
        for (size_t c = 0; c < 3; ++c) sum[c] += p[i + c];
    for (size_t i = 0; i < n; i += 3)
        for (size_t c = 0; c < 3; ++c) {
            out[i + c] = divide(sum[c]);
            sum[c] += p[i + 2 * edge + 3 + c] - p[i + c];
        }
}

// One box pass down columns first..last of a `rows`-row picture whose rows are `stride`
// samples apart, edges repeated, from `in` to `out`. Whole row pieces at a time, so the inner
// loops run along the row.
void BoxColumns(const int32_t* in, int32_t* out, int rows, size_t stride, size_t first, size_t last,
                int width, std::vector<int64_t>& sums) {
    const int r = width / 2;
    const TDivider divide(width);
    const size_t count = last - first;
    const auto row = [&](int y) { return in + stride * std::clamp(y, 0, rows - 1) + first; };
    sums.assign(count, 0);
    for (int k = -r; k <= r; ++k) {
        const int32_t* src = row(k);
        for (size_t i = 0; i < count; ++i) sums[i] += src[i];
    }
    for (int y = 0; y < rows; ++y) {
        int32_t* dst = out + stride * y + first;
        const int32_t* enter = row(y + r + 1);
        const int32_t* leave = row(y - r);
        for (size_t i = 0; i < count; ++i) {
            dst[i] = divide(sums[i]);
            sums[i] += enter[i] - leave[i];
        }
    }
}

// Where full-size position p falls between small-picture samples: the lower index, the
// next one and the weight of the next in 256ths. Sample i is centred on full-size
// i x f + (f - 1) / 2.
constexpr int kWeightBits = 8;
struct TTap {
    int lower, upper;
    int weight;
};
TTap TapFor(int p, int factor, int smallCount) {
    const double v = (p - (factor - 1) / 2.0) / factor;
    if (v <= 0) return {0, 0, 0};
    const int lower = static_cast<int>(v);
    if (lower >= smallCount - 1) return {smallCount - 1, smallCount - 1, 0};
    return {lower, lower + 1, static_cast<int>(std::lround((v - lower) * (1 << kWeightBits)))};
}

// A small row (3 samples per pixel, 4 fractional bits) interpolated to `width` pixels by the
// column taps. The result keeps the 4 fractional bits: at most 4080, so it fits 16 bits.
void WidenRow(const int32_t* in, const TTap* taps, int width, uint16_t* out) {
    for (int x = 0; x < width; ++x) {
        const TTap t = taps[x];
        const int32_t* a = in + 3 * t.lower;
        const int32_t* b = in + 3 * t.upper;
        for (int c = 0; c < 3; ++c)
            out[3 * x + c] =
                static_cast<uint16_t>(a[c] + (((b[c] - a[c]) * t.weight) >> kWeightBits));
    }
}

// An output row between two widened rows, `b` weighing w sixteenths. All in 16 bits (at most
// 4080 x 16 + 128), so the loop runs 8 or 16 samples per instruction.
void BlendRows(const uint16_t* __restrict a, const uint16_t* __restrict b, uint16_t w,
               uint8_t* __restrict out, size_t count) {
    const uint16_t v = static_cast<uint16_t>(16 - w);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(static_cast<uint16_t>(a[i] * v + b[i] * w + 128) >> 8);
}

} // namespace

void TVXBackgroundBlur::SetStrength(int strength) {
    if (strength < kMinStrength || strength > kMaxStrength) throw EVXException(vxmInvalidSize);
    strength_ = strength;
}

TVXBackgroundBlur::TPlan TVXBackgroundBlur::PlanFor(int strength) {
    TPlan plan;
    const double target = double(strength) * strength;
    plan.factor = std::max(1, (strength + 2) / 4);
    const double f = plan.factor;
    // Variances (in full-size pixels squared) of averaging f x f blocks and of interpolating
    // linearly from samples f apart (a triangle f wide on each side).
    const double down = (f * f - 1) / 12, up = plan.factor > 1 ? f * f / 6 : 0;
    const double wanted = std::max(0.0, target - down - up) / (f * f);
    // Three boxes whose widths differ by at most 2 (the standard choice for a box cascade),
    // widened until their variances add up to at least what is wanted.
    int low = static_cast<int>(std::floor(std::sqrt(12 * wanted / 3 + 1)));
    if (low % 2 == 0) --low;
    low = std::max(low, 1);
    const double m =
        std::round((12 * wanted - 3.0 * low * low - 12.0 * low - 9) / (-4.0 * low - 4));
    const int lowCount = std::clamp(static_cast<int>(m), 0, 3);
    for (int i = 0; i < 3; ++i) plan.boxes[static_cast<size_t>(i)] = i < lowCount ? low : low + 2;
    const auto variance = [&plan] {
        double v = 0;
        for (int w : plan.boxes) v += (double(w) * w - 1) / 12;
        return v;
    };
    while (variance() < wanted) *std::min_element(plan.boxes.begin(), plan.boxes.end()) += 2;
    return plan;
}

void TVXBackgroundBlur::Apply(TVXBitmap& source, TVXBitmap& target) {
    if (source.IsEmpty()) return;
    if (source.PixelLayout() != vx24RGB) throw EVXException(vxmFormatNotSupportedForOperation);
    const int width = source.Width(), height = source.Height();
    const TPlan plan = PlanFor(strength_);
    const int f = plan.factor;
    const int sw = (width + f - 1) / f, sh = (height + f - 1) / f;
    const size_t samples = static_cast<size_t>(sw) * 3;
    small_.resize(samples * static_cast<size_t>(sh));
    scratch_.resize(small_.size());

    const auto bandsFor = [this](int64_t pixels, bool concurrent) {
        const int bands = BandCountFor(pixels, concurrent);
        return MaxBands > 0 ? std::min(bands, MaxBands) : bands;
    };

    // Down: f x f block averages, then the horizontal boxes, one small row at a time.
    {
        TVXAccessScope reading(source, 1);
        RunBands(
            sh, bandsFor(int64_t{width} * height, Concurrent(source)), [&](int first, int last) {
                std::vector<uint32_t> columns(static_cast<size_t>(width) * 3);
                std::vector<int32_t> row(samples), other(samples), padded;
                for (int sy = first; sy < last; ++sy) {
                    const int y0 = sy * f, y1 = std::min(height, y0 + f);
                    {
                        const uint8_t* p = source.RowPointer(y0);
                        for (size_t i = 0; i < columns.size(); ++i) columns[i] = p[i];
                    }
                    for (int y = y0 + 1; y < y1; ++y) {
                        const uint8_t* p = source.RowPointer(y);
                        for (size_t i = 0; i < columns.size(); ++i) columns[i] += p[i];
                    }
                    // Block means by a multiplier per block size instead of a
                    // division per sample: full blocks share one.
                    const auto multiplier = [](uint32_t count) {
                        return (uint64_t{kScale} << 32) / count + 1;
                    };
                    const uint64_t full = multiplier(static_cast<uint32_t>(f * (y1 - y0)));
                    uint32_t sums[3];
                    for (int sx = 0; sx < sw; ++sx) {
                        const int x0 = sx * f, x1 = std::min(width, x0 + f);
                        sums[0] = sums[1] = sums[2] = 0;
                        for (int x = x0; x < x1; ++x) {
                            const uint32_t* column = columns.data() + 3 * static_cast<size_t>(x);
                            sums[0] += column[0], sums[1] += column[1], sums[2] += column[2];
                        }
                        const uint64_t m =
                            x1 - x0 == f ? full
                                         : multiplier(static_cast<uint32_t>((x1 - x0) * (y1 - y0)));
                        for (int c = 0; c < 3; ++c)
                            row[3 * static_cast<size_t>(sx) + c] =
                                static_cast<int32_t>((sums[c] * m + (uint64_t{1} << 31)) >> 32);
                    }
                    BoxRow(row.data(), other.data(), sw, plan.boxes[0], padded);
                    BoxRow(other.data(), row.data(), sw, plan.boxes[1], padded);
                    BoxRow(row.data(), small_.data() + samples * static_cast<size_t>(sy), sw,
                           plan.boxes[2], padded);
                }
            });
    }
    // The vertical boxes over the small picture, its columns split over the bands (pieces
    // of whole cache lines, so that no two bands write the same line).
    {
        const int pieces = bandsFor(int64_t{width} * height, true);
        RunBands(pieces, pieces, [&](int firstPiece, int lastPiece) {
            std::vector<int64_t> sums;
            const auto edge = [&](int piece) {
                return piece >= pieces ? samples : (samples * piece / pieces) & ~size_t{15};
            };
            const size_t first = edge(firstPiece), last = edge(lastPiece);
            if (first >= last) return;
            BoxColumns(small_.data(), scratch_.data(), sh, samples, first, last, plan.boxes[0],
                       sums);
            BoxColumns(scratch_.data(), small_.data(), sh, samples, first, last, plan.boxes[1],
                       sums);
            BoxColumns(small_.data(), scratch_.data(), sh, samples, first, last, plan.boxes[2],
                       sums);
        });
    }

    // Up: each small row interpolated to full width (kept while neighbouring output rows
    // need it), then two of them interpolated per output row.
    if (&target != &source && !target.PrepareForOverwrite(width, height, vx24RGB))
        throw EVXException(vxmBitmapUnavailable);
    std::vector<TTap> columnsTaps(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) columnsTaps[static_cast<size_t>(x)] = TapFor(x, f, sw);
    const size_t outSamples = static_cast<size_t>(width) * 3;
    const int32_t* blurred = scratch_.data();
    TVXAccessScope writing(target, 2);
    RunBands(height, bandsFor(int64_t{width} * height, Concurrent(target)),
             [&](int first, int last) {
                 std::vector<uint16_t> wide[2] = {std::vector<uint16_t>(outSamples),
                                                  std::vector<uint16_t>(outSamples)};
                 int held[2] = {-1, -1};
                 const auto widen = [&](int sy) -> const uint16_t* {
                     for (int i = 0; i < 2; ++i)
                         if (held[i] == sy) return wide[i].data();
                     // Replace the row not needed by the current pair: the lower index one.
                     const int slot = held[0] < held[1] ? 0 : 1;
                     held[slot] = sy;
                     WidenRow(blurred + samples * static_cast<size_t>(sy), columnsTaps.data(),
                              width, wide[slot].data());
                     return wide[slot].data();
                 };
                 for (int y = first; y < last; ++y) {
                     const TTap t = TapFor(y, f, sh);
                     const uint16_t* a = widen(t.lower);
                     const uint16_t* b = widen(t.upper);
                     BlendRows(a, b, static_cast<uint16_t>((t.weight + 8) >> 4),
                               target.RowPointer(y), outSamples);
                 }
             });
    target.NotifyChanged();
}

} // namespace vistrel
