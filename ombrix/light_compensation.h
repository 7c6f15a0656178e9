// Light compensation: tells a change of light over the whole picture (a camera's exposure,
// white balance, mains flicker) from objects, and brings the frame back to the light the
// model knows before the method judges it.
//
// The light is a gain and an offset per colour value: a background the model holds as b
// appears in the frame as gain * b + offset. It is estimated on a sparse grid of pixels
// (about kLightSamples) where the model is sure of its background colour, against that
// colour: candidate lights (the light holds, the last frame's light, the median ratio of
// frame to model per channel) are scored by the median of each sample's largest channel
// residual, the best is refined by least squares over the samples it explains, and the
// result is kept only where it explains the samples better than the unchanged light. While
// the light holds, the same search runs first on every kQuickStep-th sample, and the full
// one only where that finds a light explaining the samples clearly better (a frame in a
// steady light costs an eighth of the search and of its scattered reads). A
// light needs the majority of the samples, so objects, shadows and clipped pixels (left
// out) cannot drag it; a frame where no light explains most samples (objects cover most of
// the picture) keeps the last light, as does one with too few usable samples. A change smaller than
// kLightDeadZone levels over the usual range of values counts as no change, and such a frame is
// judged as it is, byte for byte.
//
// Whatever the frames (all black, all white, all clipped, one colour, NaN-free constant
// models), every gain stays in [kLightGainMin, kLightGainMax] and every offset within
// +-kLightOffsetMax levels. Compensating never changes the model: a frozen model stays
// frozen. One object serves one method and is used by one thread at a time.
#pragma once

#include "ombrix/frame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrix {

inline constexpr float kLightGainMin = 0.5f, kLightGainMax = 2.0f;
inline constexpr float kLightOffsetMax = 48.0f;
inline constexpr float kLightDeadZone = 1.0f; // levels
inline constexpr int kLightSamples = 4096;
// While the light holds, every kQuickStep-th sample tells first whether it still does.
inline constexpr int kQuickStep = 8;
// Values at or below kLightDark are clipped black, or nearly, at or above kLightBright white:
// such samples say nothing about the light.
inline constexpr float kLightDark = 2.5f, kLightBright = 252.5f;

// Per colour value in the frame's order (blue, green, red; the first alone for gray).
struct Light {
    float gain[3] = {1, 1, 1};
    float offset[3] = {0, 0, 0};
};

class LightCompensation {
public:
    // For frames of width x height with `dims` colour values a pixel (1 or 3).
    LightCompensation(int width, int height, int dims);

    // On by default; off, every frame is judged as it is and the estimate is not made.
    void SetEnabled(bool on) {
        enabled_ = on;
        light_ = Light{};
        identity_ = true;
    }
    [[nodiscard]] bool Enabled() const { return enabled_; }

    // The frame the method is to judge (and learn from, when it learns): `frame` itself when
    // the light holds or compensation is off, else a copy brought back to the model's light,
    // valid until the next call. `learns`: this frame will change the model; the samples of
    // the model are taken again on every frame after one that learned. reference(pixel,
    // colour) writes `dims` values of the background the model is sure of at pixel index
    // y * width + x and returns true, or returns false where the model is not sure.
    template <class Reference>
    [[nodiscard]] FrameView Judge(const FrameView& frame, bool learns, Reference&& reference) {
        Measure(frame, learns, reference);
        return Judged(frame);
    }

    // Judge in two steps, for a method that runs the estimate beside work of its own: the
    // light of `frame` (Unchanged() and Current() then tell it), which never uses the worker
    // pool, and the frame to judge under that light.
    template <class Reference>
    void Measure(const FrameView& frame, bool learns, Reference&& reference) {
        if (!enabled_) return;
        if (!referenceValid_) {
            references_ = 0;
            for (size_t k = 0; k < grid_.size(); ++k) {
                float colour[3] = {};
                if (!reference(grid_[k], colour)) continue;
                bool usable = true;
                for (int c = 0; c < dims_; ++c) {
                    usable = usable && colour[c] > kLightDark && colour[c] < kLightBright;
                    reference_[c][references_] = colour[c];
                }
                sampleAt_[references_] = {static_cast<int>(grid_[k] / width_),
                                          static_cast<int>(grid_[k] % width_)};
                references_ += usable;
            }
        }
        referenceValid_ = !learns;
        Estimate(frame);
    }
    [[nodiscard]] FrameView Judged(const FrameView& frame) {
        return identity_ ? frame : Compensated(frame);
    }

    // What the last frame's compensation did to sensor noise, as a factor on the expected
    // squared distance between a frame pixel and a sample of the model: a darker frame brought
    // back carries its noise times 1 / gain, the model its own, so (1 + 1 / gain^2) / 2 for
    // the least gain; never below 1 (a brighter frame is not judged more strictly).
    [[nodiscard]] float NoiseGrowth() const {
        if (identity_) return 1.0f;
        float least = light_.gain[0];
        for (int c = 1; c < dims_; ++c) least = std::min(least, light_.gain[c]);
        return least < 1.0f ? 0.5f * (1.0f + 1.0f / (least * least)) : 1.0f;
    }

    // The pixels the estimate samples (index y * width + x, ascending), for a method that
    // keeps more about them than its model holds.
    [[nodiscard]] const std::vector<size_t>& SamplePixels() const { return grid_; }

    // The light of the last frame judged, and whether it counted as unchanged.
    [[nodiscard]] const Light& Current() const { return light_; }
    [[nodiscard]] bool Unchanged() const { return identity_; }

private:
    // A light found by the search over the samples gathered, its median residual, and the
    // unchanged light's.
    struct Found {
        Light light;
        float median, sameMedian;
    };
    void Estimate(const FrameView& frame);
    // Gathers the usable samples (every step-th of those the model is sure of) into model_
    // and seen_; returns their count.
    size_t Gather(const FrameView& frame, size_t step);
    [[nodiscard]] Found Search();
    [[nodiscard]] FrameView Compensated(const FrameView& frame);
    void Residuals(const Light& light);
    [[nodiscard]] float MedianResidual(const Light& light);
    [[nodiscard]] Light Refine(Light light, float& median);

    int width_, height_, dims_;
    bool enabled_ = true;
    std::vector<size_t> grid_; // pixel index of each sample
    // The samples where the model is sure of a background colour that is not clipped, in
    // grid order: row and column, and the colour a plane per colour value.
    struct At {
        int y, x;
    };
    std::vector<At> sampleAt_;
    std::vector<float> reference_[3];
    size_t references_ = 0;
    bool referenceValid_ = false;
    Light light_;
    bool identity_ = true;
    // The samples of one frame, a plane per colour value: model and frame values, and scratch.
    std::vector<float> model_[3], seen_[3], scratch_;
    size_t count_ = 0;
    // The compensated frame.
    std::vector<uint8_t> pixels_;
    std::vector<const uint8_t*> rows_;
};

} // namespace ombrix
