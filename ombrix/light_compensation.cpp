// The estimate of a change of light and the frame brought back to the model's light.
#include "ombrix/light_compensation.h"

#include "ombrix/thread_pool.h"

#include <algorithm>
#include <cmath>

namespace ombrix {
namespace {

constexpr int kMinSamples = 32;     // fewer usable samples say nothing about the light
constexpr float kDark = 2.5f;       // values at or below are clipped black, or nearly
constexpr float kBright = 252.5f;   // values at or above are clipped white, or nearly
constexpr float kRatioFloor = 16.f; // darker model values give too coarse a ratio
constexpr float kMinSpread = 10.f;  // model values narrower than this fix a gain, no offset
constexpr float kHolds = 0.5f;      // a median residual this small: the light holds
// A light explains the majority of the samples when its median residual is at most this (sensor
// noise of about 10 levels); where no light does, objects cover most of the picture.
constexpr float kMostExplained = 20.f;
// The levels at which a light's change is judged against the dead zone: the usual range of a
// picture's background values.
constexpr float kJudgedLevels[] = {48.f, 208.f};

float Median(std::vector<float>& values, size_t n) {
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.begin() + static_cast<std::ptrdiff_t>(n));
    return *middle;
}

// Whether challenger median `m` beats the incumbent's `best` clearly enough to replace it.
bool Beats(float m, float best) {
    return m < 0.9f * best - 0.05f;
}

bool SameAsModel(const Light& light, int dims) {
    for (int c = 0; c < dims; ++c)
        for (float v : kJudgedLevels)
            if (std::fabs((light.gain[c] - 1.0f) * v + light.offset[c]) >= kLightDeadZone)
                return false;
    return true;
}

template <int C>
void CompensateRow(const uint8_t* __restrict src, uint8_t* __restrict dst,
                   const uint8_t (*lut)[256], int dims, int width) {
    if (dims == 1) {
        for (int x = 0; x < width; ++x) dst[x * C] = lut[0][src[x * C]];
    } else {
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) dst[x * C + c] = lut[c][src[x * C + c]];
    }
    if constexpr (C == 4)
        for (int x = 0; x < width; ++x) dst[x * C + 3] = src[x * C + 3];
}

} // namespace

LightCompensation::LightCompensation(int width, int height, int dims)
    : width_(width)
    , height_(height)
    , dims_(dims) {
    // A regular grid, its points in the middle of their cells, about kLightSamples in all.
    const double pixels = static_cast<double>(width) * height;
    const int step = std::max(1, static_cast<int>(std::sqrt(pixels / kLightSamples)));
    for (int y = step / 2; y < height; y += step)
        for (int x = step / 2; x < width; x += step)
            grid_.push_back(static_cast<size_t>(y) * width + x);
    reference_.resize(grid_.size() * 3);
    known_.resize(grid_.size());
    model_.resize(grid_.size() * 3);
    seen_.resize(grid_.size() * 3);
    scratch_.resize(grid_.size());
}

float LightCompensation::MedianResidual(const Light& light) {
    for (size_t k = 0; k < count_; ++k) {
        float worst = 0;
        for (int c = 0; c < dims_; ++c)
            worst = std::max(worst, std::fabs(seen_[k * 3 + c] - light.gain[c] * model_[k * 3 + c] -
                                              light.offset[c]));
        scratch_[k] = worst;
    }
    return Median(scratch_, count_);
}

// Least squares over the samples `light` explains to within a few times its median
// residual, twice; stops where a round explains the samples no better.
Light LightCompensation::Refine(Light light, float median) {
    for (int round = 0; round < 2; ++round) {
        const float limit = std::clamp(3.0f * median + 3.0f, 4.0f, 48.0f);
        Light fitted = light;
        for (int c = 0; c < dims_; ++c) {
            double n = 0, sb = 0, sf = 0, sbb = 0, sbf = 0;
            for (size_t k = 0; k < count_; ++k) {
                float worst = 0;
                for (int d = 0; d < dims_; ++d)
                    worst = std::max(worst, std::fabs(seen_[k * 3 + d] -
                                                      light.gain[d] * model_[k * 3 + d] -
                                                      light.offset[d]));
                if (!(worst < limit)) continue;
                const double b = model_[k * 3 + c], f = seen_[k * 3 + c];
                n += 1;
                sb += b;
                sf += f;
                sbb += b * b;
                sbf += b * f;
            }
            if (n < kMinSamples || !(sbb > 0)) return light;
            const double mb = sb / n, mf = sf / n;
            const double vb = sbb / n - mb * mb;
            double gain, offset;
            if (vb >= double(kMinSpread) * kMinSpread) {
                gain = (sbf / n - mb * mf) / vb;
                offset = mf - std::clamp(gain, double(kLightGainMin), double(kLightGainMax)) * mb;
            } else {
                gain = sbf / sbb;
                offset = 0;
            }
            if (!std::isfinite(gain) || !std::isfinite(offset)) return light;
            fitted.gain[c] = std::clamp(static_cast<float>(gain), kLightGainMin, kLightGainMax);
            fitted.offset[c] =
                std::clamp(static_cast<float>(offset), -kLightOffsetMax, kLightOffsetMax);
        }
        const float m = MedianResidual(fitted);
        if (!(m <= median)) break;
        light = fitted;
        median = m;
    }
    return light;
}

void LightCompensation::Estimate(const FrameView& frame) {
    const int C = frame.channels;
    count_ = 0;
    for (size_t k = 0; k < grid_.size(); ++k) {
        if (!known_[k]) continue;
        const size_t i = grid_[k];
        const uint8_t* p = frame.rows[i / width_] + (i % width_) * C;
        bool usable = true;
        for (int c = 0; c < dims_; ++c) {
            const float f = p[c], b = reference_[k * 3 + c];
            usable = usable && f > kDark && f < kBright && b > kDark && b < kBright;
            seen_[count_ * 3 + c] = f;
            model_[count_ * 3 + c] = b;
        }
        count_ += usable;
    }
    if (count_ < kMinSamples) return; // nothing to go by: the last light holds

    // The unchanged light first: where it holds (most samples within half a level), the
    // frame is judged as it is without further work.
    const Light same{};
    const float sameMedian = MedianResidual(same);
    if (sameMedian <= kHolds) {
        light_ = same;
        identity_ = true;
        return;
    }
    Light best = same;
    float bestMedian = sameMedian;
    if (!identity_) {
        const float m = MedianResidual(light_);
        if (!(m > bestMedian)) {
            best = light_;
            bestMedian = m;
        }
    }
    // A fresh guess: the median ratio of frame to model on each channel.
    Light fresh;
    for (int c = 0; c < dims_; ++c) {
        size_t n = 0;
        for (size_t k = 0; k < count_; ++k)
            if (model_[k * 3 + c] >= kRatioFloor)
                scratch_[n++] = seen_[k * 3 + c] / model_[k * 3 + c];
        if (n >= kMinSamples)
            fresh.gain[c] = std::clamp(Median(scratch_, n), kLightGainMin, kLightGainMax);
    }
    if (const float m = MedianResidual(fresh); Beats(m, bestMedian)) {
        best = fresh;
        bestMedian = m;
    }
    const Light refined = Refine(best, bestMedian);
    const float refinedMedian = MedianResidual(refined);
    if (std::min(refinedMedian, sameMedian) > kMostExplained) return; // the last light holds
    if (!Beats(refinedMedian, sameMedian)) {
        light_ = same;
        identity_ = true;
        return;
    }
    light_ = refined;
    identity_ = SameAsModel(refined, dims_);
    if (identity_) light_ = same;
}

FrameView LightCompensation::Compensated(const FrameView& frame) {
    uint8_t lut[3][256];
    for (int c = 0; c < dims_; ++c)
        for (int v = 0; v < 256; ++v) {
            const float u = (static_cast<float>(v) - light_.offset[c]) / light_.gain[c];
            lut[c][v] = static_cast<uint8_t>(std::clamp(std::nearbyint(u), 0.0f, 255.0f));
        }
    const int C = frame.channels;
    const size_t rowBytes = static_cast<size_t>(width_) * C;
    pixels_.resize(rowBytes * height_);
    rows_.resize(height_);
    for (int y = 0; y < height_; ++y) rows_[y] = pixels_.data() + rowBytes * y;
    ParallelRows(height_, 16, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            uint8_t* dst = pixels_.data() + rowBytes * y;
            if (C == 1)
                CompensateRow<1>(frame.rows[y], dst, lut, dims_, width_);
            else if (C == 3)
                CompensateRow<3>(frame.rows[y], dst, lut, dims_, width_);
            else
                CompensateRow<4>(frame.rows[y], dst, lut, dims_, width_);
        }
    });
    return {frame.width, frame.height, C, rows_.data()};
}

} // namespace ombrix
