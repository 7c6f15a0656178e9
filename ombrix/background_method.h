// The background-subtraction methods behind the subtractor, and their parameters.
//
// A method keeps one model per pixel for frames of one size and channel count; the
// subtractor makes a fresh method whenever either changes. Apply takes a learning
// rate already checked by the caller: negative = the method's own schedule, 0 = the
// model is only read, (0, 1] = used as given.
#pragma once

#include "ombrix/frame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ombrix {

struct MogParams {
    int history = 200;
    int mixtures = 5;
    double backgroundRatio = 0.7;
    double noiseSigma = 0.0; // sensor noise: a new component's deviation and the least any
                             // keeps along its colour (0.8 of it across); 0 = 15 levels
};

struct Mog2Params {
    int history = 500;
    double varThreshold = 16.0;
    bool detectShadows = true;
};

struct KnnParams {
    int history = 500;
    double dist2Threshold = 400.0;
    bool detectShadows = true;
};

struct GmgParams {
    int initializationFrames = 120;
    double decisionThreshold = 0.8;
};

// Largest mixture count MOG accepts; more gives no better model, only memory.
inline constexpr int kMaxMogMixtures = 8;

// Parameter checks: true when the values describe a usable model.
[[nodiscard]] bool Valid(const MogParams& p);
[[nodiscard]] bool Valid(const Mog2Params& p);
[[nodiscard]] bool Valid(const KnnParams& p);
[[nodiscard]] bool Valid(const GmgParams& p);

// The frame geometry a method's model is laid out for: `dims` colour values per pixel (1 for
// gray frames, 3 for colour ones whatever their channel count). The methods derive from it.
class ModelShape {
protected:
    ModelShape(int width, int height, int channels)
        : width_(width)
        , height_(height)
        , channels_(channels)
        , dims_(channels == 1 ? 1 : 3)
        , pixels_(static_cast<size_t>(width) * height) {}

    // Calls f.template operator()<D, C>() with the (dims, channels) pair of the frames as
    // constants, so that the row loops are built once per layout: (1, 1), (3, 3), (3, 4).
    template <class F> void WithLayout(F&& f) const {
        if (channels_ == 1)
            f.template operator()<1, 1>();
        else if (channels_ == 3)
            f.template operator()<3, 3>();
        else
            f.template operator()<3, 4>();
    }

    int width_, height_, channels_, dims_;
    size_t pixels_;
};

class BackgroundMethod {
public:
    virtual ~BackgroundMethod() = default;
    // Classifies every pixel of `frame` into `mask` and learns from it at `rate`.
    virtual void Apply(const FrameView& frame, double rate, const MaskView& mask) = 0;
    // Bytes of per-pixel model state.
    [[nodiscard]] virtual size_t ModelBytes() const = 0;
    // Appends every byte of model state, so that a caller can tell whether it changed.
    virtual void AppendState(std::vector<uint8_t>& out) const = 0;
    // Whether frames are judged (and learnt) under the light estimated against the model
    // (ombrix/light_compensation.h); on when a method is made.
    virtual void SetLightCompensation(bool on) = 0;
};

// Each allocates the model for frames of width x height with `channels` (1, 3 or 4).
[[nodiscard]] std::unique_ptr<BackgroundMethod> MakeMog(const MogParams& p, int width, int height,
                                                        int channels);
[[nodiscard]] std::unique_ptr<BackgroundMethod> MakeMog2(const Mog2Params& p, int width, int height,
                                                         int channels);
[[nodiscard]] std::unique_ptr<BackgroundMethod> MakeKnn(const KnnParams& p, int width, int height,
                                                        int channels);
[[nodiscard]] std::unique_ptr<BackgroundMethod> MakeGmg(const GmgParams& p, int width, int height,
                                                        int channels);

// The automatic schedule after `framesLearnt` frames: 1 / min(pace * frames learnt, history).
[[nodiscard]] inline double AutomaticRate(long long framesLearnt, int history, double pace = 1) {
    return 1.0 / std::min(pace * static_cast<double>(framesLearnt), static_cast<double>(history));
}

// The learning rate a frame applies: the automatic schedule for a negative rate, the rate
// itself otherwise. Counts the frames that learn.
[[nodiscard]] inline double LearningRate(double rate, long long& framesLearnt, int history) {
    if (rate == 0) return 0;
    ++framesLearnt;
    if (rate > 0) return rate;
    return AutomaticRate(framesLearnt, history);
}

// Appends the raw bytes of `count` objects at `data`.
template <class T> void AppendBytes(std::vector<uint8_t>& out, const T* data, size_t count) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + count * sizeof(T));
}

// A well-mixed 32-bit hash of a pixel position and a frame number; methods use it
// where they choose pixels at random, so that runs repeat exactly.
[[nodiscard]] inline uint32_t PixelHash(uint32_t x, uint32_t y, uint32_t frame) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ frame * 0xC2B2AE3Du;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

} // namespace ombrix
