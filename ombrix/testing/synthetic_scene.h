// A synthetic video scene with exact ground truth, for accuracy tests and figures.
//
// Deterministic from its seed. A textured static background; six textured
// elliptic objects (20 x 20 to 120 x 160 at 640 x 480) crossing the picture at
// different speeds, leaving on one side and coming back on the other; optionally
// a soft shadow beside each object that scales the background by 0.6, Gaussian
// sensor noise and a global brightness drift. Sizes and speeds are given for
// 640 x 480 and scale with the picture, so a smaller picture shows the same scene.
#pragma once

#include <cstdint>
#include <vector>

namespace ombrix::testing {

enum class SceneKind {
    Plain,      // no noise, no drift, no shadows
    NoiseDrift, // noise sigma 4, brightness drift up to 8 levels over 300 frames
    Shadows,    // shadows beside every object, noise sigma 4
};

// Ground truth per pixel.
inline constexpr uint8_t kTruthBackground = 0;
inline constexpr uint8_t kTruthShadow = 1;
inline constexpr uint8_t kTruthObject = 2;

class SyntheticScene {
public:
    SyntheticScene(SceneKind kind, int width, int height, uint32_t seed = 1);

    [[nodiscard]] int Width() const { return width_; }
    [[nodiscard]] int Height() const { return height_; }

    // Frame `t` (from 1) as blue, green, red rows of width x 3 bytes, and its truth.
    void Render(int t, std::vector<uint8_t>& bgr, std::vector<uint8_t>& truth) const;

    // The brightness offset added to every sample of frame t.
    [[nodiscard]] double Drift(int t) const;

private:
    struct Object {
        double width, height;      // in pixels of this picture
        double x0, y0, vx, vy;     // centre at frame 0 and speed per frame
        double shadowDx, shadowDy; // offset of the shadow's centre
        float colour[3];
        uint32_t textureSeed;
    };

    SceneKind kind_;
    int width_, height_;
    uint32_t seed_;
    double noiseSigma_ = 0, driftAmplitude_ = 0;
    std::vector<float> background_; // width x height x 3
    std::vector<Object> objects_;
    std::vector<float> noise_; // standard normal samples, drawn from by offset
};

} // namespace ombrix::testing
