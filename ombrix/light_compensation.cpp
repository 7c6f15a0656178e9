// The estimate of a change of light and the frame brought back to the model's light.
#include "ombrix/light_compensation.h"

#include "ombrix/select_nth.h"
#include "ombrix/thread_pool.h"

#include <algorithm>
#include <cmath>

namespace ombrix {
namespace {

constexpr int kMinSamples = 32;     // fewer usable samples say nothing about the light
constexpr float kRatioFloor = 16.f; // darker model values give too coarse a ratio
constexpr float kMinSpread = 10.f;  // model values narrower than this fix a gain, no offset
constexpr float kHolds = 0.5f;      // a median residual this small: the light holds
// Where the best light the quick search finds does not beat the unchanged light by this
// share, the light holds: the full search keeps a light only where it beats it by a tenth
// (0.9), and the quick one estimates both medians to within a few hundredths of that.
constexpr float kQuickSteady = 0.97f;
// A light explains the majority of the samples when its median residual is at most this (sensor
// noise of about 10 levels); where no light does, objects cover most of the picture.
constexpr float kMostExplained = 20.f;
// The levels at which a light's change is judged against the dead zone: the usual range of a
// picture's background values.
constexpr float kJudgedLevels[] = {48.f, 208.f};

float Median(std::vector<float>& values, size_t n) {
    return SelectNth(values.data(), n, n / 2);
}

// Whether challenger median `m` beats the incumbent's `best` clearly enough to replace it;
// with `share` kQuickSteady, whether it might on the full samples.
bool Beats(float m, float best, float share = 0.9f) {
    return m < share * best - 0.05f;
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
    sampleAt_.resize(grid_.size());
    for (int c = 0; c < 3; ++c) {
        reference_[c].resize(grid_.size());
        model_[c].resize(grid_.size());
        seen_[c].resize(grid_.size());
    }
    scratch_.resize(grid_.size());
}

// Each sample's largest channel residual under `light`, into scratch_.
void LightCompensation::Residuals(const Light& light) {
    std::fill_n(scratch_.begin(), count_, 0.0f);
    for (int c = 0; c < dims_; ++c) {
        const float* __restrict seen = seen_[c].data();
        const float* __restrict model = model_[c].data();
        float* __restrict worst = scratch_.data();
        const float gain = light.gain[c], offset = light.offset[c];
        for (size_t k = 0; k < count_; ++k)
            worst[k] = std::max(worst[k], std::fabs(seen[k] - gain * model[k] - offset));
    }
}

float LightCompensation::MedianResidual(const Light& light) {
    Residuals(light);
    return Median(scratch_, count_);
}

// Least squares over the samples `light` explains to within a few times its median
// residual, twice; stops where a round explains the samples no better. `median` is the
// light's median residual, and on return the returned light's.
Light LightCompensation::Refine(Light light, float& median) {
    for (int round = 0; round < 2; ++round) {
        const float limit = std::clamp(3.0f * median + 3.0f, 4.0f, 48.0f);
        Residuals(light);
        double n = 0, sb[3] = {}, sf[3] = {}, sbb[3] = {}, sbf[3] = {};
        for (size_t k = 0; k < count_; ++k) {
            if (!(scratch_[k] < limit)) continue;
            n += 1;
            for (int c = 0; c < dims_; ++c) {
                const double b = model_[c][k], f = seen_[c][k];
                sb[c] += b;
                sf[c] += f;
                sbb[c] += b * b;
                sbf[c] += b * f;
            }
        }
        Light fitted = light;
        for (int c = 0; c < dims_; ++c) {
            if (n < kMinSamples || !(sbb[c] > 0)) return light;
            const double mb = sb[c] / n, mf = sf[c] / n;
            const double vb = sbb[c] / n - mb * mb;
            double gain, offset;
            if (vb >= double(kMinSpread) * kMinSpread) {
                gain = (sbf[c] / n - mb * mf) / vb;
                offset = mf - std::clamp(gain, double(kLightGainMin), double(kLightGainMax)) * mb;
            } else {
                gain = sbf[c] / sbb[c];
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

size_t LightCompensation::Gather(const FrameView& frame, size_t step) {
    const int C = frame.channels;
    const auto at = [&](size_t k) {
        return frame.rows[sampleAt_[k].y] + static_cast<size_t>(sampleAt_[k].x) * C;
    };
    // Each sample reads a line of the frame on a page of its own, seldom in cache: asked for
    // all at once, their misses overlap instead of coming one after another.
    for (size_t k = 0; k < references_; k += step) __builtin_prefetch(at(k));
    count_ = 0;
    for (size_t k = 0; k < references_; k += step) {
        const uint8_t* p = at(k);
        bool usable = true;
        for (int c = 0; c < dims_; ++c) {
            const float f = p[c];
            usable = usable && f > kLightDark && f < kLightBright;
            seen_[c][count_] = f;
            model_[c][count_] = reference_[c][k];
        }
        count_ += usable;
    }
    return count_;
}

// The unchanged light first: where it holds (most samples within half a level), the search
// ends there. Else the last frame's light and a fresh guess compete, and the better is
// refined.
LightCompensation::Found LightCompensation::Search() {
    const Light same{};
    const float sameMedian = MedianResidual(same);
    if (sameMedian <= kHolds) return {same, sameMedian, sameMedian};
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
            if (model_[c][k] >= kRatioFloor) scratch_[n++] = seen_[c][k] / model_[c][k];
        if (n >= kMinSamples)
            fresh.gain[c] = std::clamp(Median(scratch_, n), kLightGainMin, kLightGainMax);
    }
    if (const float m = MedianResidual(fresh); Beats(m, bestMedian)) {
        best = fresh;
        bestMedian = m;
    }
    const Light refined = Refine(best, bestMedian);
    return {refined, bestMedian, sameMedian};
}

void LightCompensation::Estimate(const FrameView& frame) {
    // While the light holds, a search over a few of the samples tells whether it still does.
    if (identity_ && Gather(frame, kQuickStep) >= kMinSamples) {
        const Found quick = Search();
        if (!Beats(quick.median, quick.sameMedian, kQuickSteady)) {
            light_ = Light{};
            return;
        }
    }
    if (Gather(frame, 1) < kMinSamples) return; // nothing to go by: the last light holds
    const Found found = Search();
    // No light explains most samples: the last light holds.
    if (std::min(found.median, found.sameMedian) > kMostExplained) return;
    if (!Beats(found.median, found.sameMedian)) {
        light_ = Light{};
        identity_ = true;
        return;
    }
    light_ = found.light;
    identity_ = SameAsModel(found.light, dims_);
    if (identity_) light_ = Light{};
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
