// A synthetic video scene with exact ground truth, for accuracy tests and figures.
//
// Deterministic from its seed. A textured static background; six textured
// elliptic objects (20 x 20 to 120 x 160 at 640 x 480) crossing the picture at
// different speeds, leaving on one side and coming back on the other. Conditions
// that real cameras produce can be added: Gaussian sensor noise, a global gain
// drift, an additive brightness drift, hard-edged panels in the background, a soft shadow beside
// each object that scales the background by 0.6, a region of rippling water texture, a one-pixel
// camera shake, and a slow object that walks in and stays. Changes of light over the whole picture
// can follow, from one frame on: an exposure step or ramp, a white-balance step, mains flicker,
// and a large object that enters just after a step. Sizes and speeds are given for 640 x 480 and
// scale with the picture, so a smaller picture shows the same scene.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ombrix::testing {

struct SceneConditions {
    double noiseSigma = 0;       // standard deviation of the noise added to every sample
    double gainDrift = 0;        // relative gain change reached at frame 400, e.g. 0.06 or -0.06
    double offsetDrift = 0;      // levels added at frame 300, back to 0 at 600
    bool shadows = false;        // a soft shadow beside every object
    bool dynamicRegion = false;  // a patch of rippling water texture: background that moves
    bool shake = false;          // the camera jitters by up to one pixel each frame
    bool stoppingObject = false; // an object walks in slowly and stays from frame 280 on
    bool panels = false;         // hard-edged panels in the background
    bool antialiased = false;    // object edges blend with what is behind by the pixel's coverage
    // The light, from frame lightFrom on: the exposure's relative change at once (0.10 = 10 %
    // brighter), or reached evenly over rampFrames frames and held; red x 1.12 and blue x 0.90
    // at once. Flicker scales every frame by 1 +- flicker at 5 Hz of a 30 frames a second
    // sequence. An entering object, a third of the picture, comes in from the right two frames
    // after lightFrom and stays.
    int lightFrom = 250;
    int rampFrames = 100;
    double exposureStep = 0;
    double exposureRamp = 0;
    bool whiteBalanceStep = false;
    double flicker = 0;
    bool entering = false;
};

// The conditions the figures and tests score, each under a short name; a condition of
// changing light names the one it changes (the same scene in a steady light).
struct NamedConditions {
    std::string_view name;
    SceneConditions conditions;
    std::string_view steadyLight = {};
};
[[nodiscard]] std::span<const NamedConditions> CameraConditions();
// The changes of light after the model is frozen, and the steady scenes they are measured
// against that CameraConditions does not have.
[[nodiscard]] std::span<const NamedConditions> LightConditions();

// The scenes of older figures, kept for the tests that use them.
enum class SceneKind {
    Plain,      // no noise, no drift, no shadows
    NoiseDrift, // noise sigma 4, brightness drift of 8 levels, up or down by the seed
    Shadows,    // shadows beside every object, noise sigma 4
};

// Ground truth per pixel.
inline constexpr uint8_t kTruthBackground = 0;
inline constexpr uint8_t kTruthShadow = 1;
inline constexpr uint8_t kTruthObject = 2;

class SyntheticScene {
public:
    SyntheticScene(const SceneConditions& conditions, int width, int height, uint32_t seed = 1);
    SyntheticScene(SceneKind kind, int width, int height, uint32_t seed = 1);

    [[nodiscard]] int Width() const { return width_; }
    [[nodiscard]] int Height() const { return height_; }

    // Frame `t` (from 1) as blue, green, red rows of width x 3 bytes, and its truth. With
    // `coverage`, also the share of each pixel the objects cover, 0 to 255 (with anti-aliased
    // edges; otherwise 0 or 255); the truth marks an object where it covers half or more.
    void Render(int t, std::vector<uint8_t>& bgr, std::vector<uint8_t>& truth,
                std::vector<uint8_t>* coverage = nullptr) const;

    // The brightness offset added to every sample of frame t, and the gain it is scaled by:
    // the slow drift alone, and with the light's changes on channel c (blue, green, red).
    [[nodiscard]] double Drift(int t) const;
    [[nodiscard]] double Gain(int t) const;
    [[nodiscard]] double ChannelGain(int t, int c) const;

private:
    struct Object {
        double width, height;      // in pixels of this picture
        double x0, y0, vx, vy;     // centre at frame 0 and speed per frame
        double shadowDx, shadowDy; // offset of the shadow's centre
        float colour[3];
        uint32_t textureSeed;
    };

    void DrawObject(const Object& o, double cx, double cy, std::vector<float>& image,
                    std::vector<uint8_t>& truth, std::vector<float>& covered) const;
    void DrawWater(int t, std::vector<float>& image) const;

    SceneConditions conditions_;
    int width_, height_;
    uint32_t seed_;
    std::vector<float> background_; // width x height x 3
    std::vector<Object> objects_;
    Object stopping_{}, entering_{};
    std::vector<float> noise_; // standard normal samples, drawn from by offset
};

} // namespace ombrix::testing
