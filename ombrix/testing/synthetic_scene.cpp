// Scene rendering: value-noise textures, moving ellipses, soft shadows, noise.
#include "ombrix/testing/synthetic_scene.h"

#include "ombrix/background_method.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace ombrix::testing {
namespace {

// Builds and renders a repeatable test video whose truth is known for every pixel. The constructor
// does the work that does not depend on time: the textured background, the objects' looks and
// paths, and a table of noise, derived from the seed. Render copies that background and composes a
// frame in a fixed order: water, shadows, objects, then the camera's shake, gain, drift and noise.
// It changes no member and takes time from the frame number alone, so frames can be rendered in
// any order. The condition tables supply named settings for the constructor.
constexpr double kShadowFactor = 0.6;
constexpr double kPenumbra = 4.0; // pixels of 640 x 480 over which a shadow fades in
// Must stay a power of two: Render wraps its index with the mask kNoiseTable - 1.
constexpr int kNoiseTable = 1 << 20;

// A value in [-1, 1] for lattice point (ix, iy) of texture `seed`.
float Lattice(int ix, int iy, uint32_t seed) {
    // Dividing a 32-bit hash by 2^31 gives 0 to 2, and subtracting 1 centres it: 0x40000000
    // becomes -0.5.
    return static_cast<float>(
               PixelHash(static_cast<uint32_t>(ix), static_cast<uint32_t>(iy), seed)) /
               2147483648.0f -
           1.0f;
}

// Smoothly interpolated value noise with cells of `cell` units.
float ValueNoise(double u, double v, double cell, uint32_t seed) {
    const double fu = u / cell, fv = v / cell;
    // Object textures are sampled at negative offsets from the centre, so this needs floor, not
    // truncation: -0.3 falls in cell -1 with fraction 0.7.
    const int iu = static_cast<int>(std::floor(fu)), iv = static_cast<int>(std::floor(fv));
    // The slope is zero at both ends, which hides creases at cell borders; 0.25 maps to about
    // 0.156.
    auto smooth = [](double t) { return static_cast<float>(t * t * (3 - 2 * t)); };
    const float su = smooth(fu - iu), sv = smooth(fv - iv);
    const float a = Lattice(iu, iv, seed), b = Lattice(iu + 1, iv, seed);
    const float c = Lattice(iu, iv + 1, seed), d = Lattice(iu + 1, iv + 1, seed);
    return (a + (b - a) * su) * (1 - sv) + (c + (d - c) * su) * sv;
}

// Sums three layers of falling cell size, for example 40, 10 and 2 units. The weights add up to 1,
// so the result stays within -1 to 1, and callers scale it to levels.
float Texture(double u, double v, uint32_t seed, double coarse) {
    return ValueNoise(u, v, coarse, seed) * 0.6f + ValueNoise(u, v, coarse / 4, seed + 1) * 0.3f +
           ValueNoise(u, v, 2.0, seed + 2) * 0.1f;
}

// Normalised radius of (dx, dy) in an ellipse of half axes a, b: below 1 inside.
double Radius(double dx, double dy, double a, double b) {
    return std::sqrt((dx * dx) / (a * a) + (dy * dy) / (b * b));
}

// Calls inside(index, dx, dy, radius) for every pixel of a width x height picture whose
// centre lies in the ellipse of centre (cx, cy) and half axes a, b.
template <class F>
void ForEachInEllipse(int width, int height, double cx, double cy, double a, double b, F&& inside) {
    // Clipping the box to the picture keeps the index passed to the callback valid. An ellipse
    // beyond the border yields an empty range or pixels that the radius test rejects.
    const int x0 = std::max(0, static_cast<int>(cx - a)),
              x1 = std::min(width, static_cast<int>(cx + a) + 1);
    const int y0 = std::max(0, static_cast<int>(cy - b)),
              y1 = std::min(height, static_cast<int>(cy + b) + 1);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            const double r = Radius(dx, dy, a, b);
            if (r < 1) inside(static_cast<size_t>(y) * width + x, dx, dy, r);
        }
}

// Water ripples in the lower right of the picture, in units of 640 x 480.
constexpr double kWaterX0 = 0.5, kWaterX1 = 0.95, kWaterY0 = 0.62, kWaterY1 = 0.95;
// Blue, green, red, the channel order of the other colours here too.
constexpr float kWaterColour[3] = {125, 105, 70};

// The slow object: enters on the left at frame 120 and stops at frame 280.
constexpr int kStopEnter = 120, kStopHalt = 280;

constexpr int kPanels = 8;

// The entering object: width, height and resting centre in parts of the picture, and the frames it
// takes to come in from beyond the right edge.
constexpr double kEnterWidth = 0.55, kEnterHeight = 0.78, kEnterX = 0.68, kEnterY = 0.54;
constexpr int kEnterFrames = 8;
constexpr double kFlickerHz = 5.0, kFramesPerSecond = 30.0;
constexpr double kPi = 3.14159265358979323846;

// Fields not named keep their defaults, and designated initialisers must follow the declaration
// order in SceneConditions. The ramp and flicker rows of kLightConditions refer to "plain" by
// name.
constexpr NamedConditions kCameraConditions[] = {
    {"plain", {.panels = true}},
    {"noise3", {.noiseSigma = 3, .panels = true}},
    {"noise6", {.noiseSigma = 6, .panels = true}},
    {"noise10", {.noiseSigma = 10, .panels = true}},
    {"gain_up", {.noiseSigma = 3, .gainDrift = 0.06, .panels = true}},
    {"gain_down", {.noiseSigma = 3, .gainDrift = -0.06, .panels = true}},
    {"noise6_gain", {.noiseSigma = 6, .gainDrift = 0.05, .panels = true}},
    {"shadows", {.noiseSigma = 4, .shadows = true, .panels = true}},
    {"mixed", {.noiseSigma = 6, .gainDrift = -0.04, .shadows = true, .panels = true}},
    {"water", {.noiseSigma = 3, .dynamicRegion = true, .panels = true}},
    {"shake", {.noiseSigma = 3, .shake = true, .panels = true}},
    {"stopping", {.noiseSigma = 3, .stoppingObject = true, .panels = true}},
    {"edges", {.noiseSigma = 3, .panels = true, .antialiased = true}},
};

// The object enters at the same frames here as in the stepped scenes, so a stepped scene and its
// reference differ in light alone.
constexpr SceneConditions kEntry = {.panels = true, .entering = true};
constexpr SceneConditions kEntryNoise = {.noiseSigma = 6, .panels = true, .entering = true};

// Works on a copy, so one base can serve several rows of the table.
constexpr SceneConditions Step(SceneConditions c, double step) {
    c.exposureStep = step;
    return c;
}
constexpr SceneConditions WhiteBalance(SceneConditions c) {
    c.whiteBalanceStep = true;
    return c;
}

// The third string links a row to its steady scene by text alone, in this table or in
// kCameraConditions; renaming a scene means changing both ends.
constexpr NamedConditions kLightConditions[] = {
    {"entry", kEntry},
    {"entry_noise6", kEntryNoise},
    {"step_up10", Step(kEntry, 0.10), "entry"},
    {"step_up25", Step(kEntry, 0.25), "entry"},
    {"step_down10", Step(kEntry, -0.10), "entry"},
    {"step_down25", Step(kEntry, -0.25), "entry"},
    {"step_up10_noise6", Step(kEntryNoise, 0.10), "entry_noise6"},
    {"step_up25_noise6", Step(kEntryNoise, 0.25), "entry_noise6"},
    {"step_down10_noise6", Step(kEntryNoise, -0.10), "entry_noise6"},
    {"step_down25_noise6", Step(kEntryNoise, -0.25), "entry_noise6"},
    {"white_balance", WhiteBalance(kEntry), "entry"},
    {"white_balance_noise6", WhiteBalance(kEntryNoise), "entry_noise6"},
    {"ramp_up30", {.panels = true, .exposureRamp = 0.30}, "plain"},
    {"ramp_down30", {.panels = true, .exposureRamp = -0.30}, "plain"},
    {"flicker", {.panels = true, .flicker = 0.05}, "plain"},
};

SceneConditions ConditionsOf(SceneKind kind, uint32_t seed) {
    switch (kind) {
    case SceneKind::Plain: return {};
    case SceneKind::NoiseDrift: {
        // The first output picks the direction: odd gives +8 levels, even gives -8.
        std::mt19937 random(seed);
        return {.noiseSigma = 4, .offsetDrift = (random() & 1) ? 8.0 : -8.0};
    }
    case SceneKind::Shadows: return {.noiseSigma = 4, .shadows = true};
    }
    return {};
}

} // namespace

// The span views a table with static storage, so callers may keep it.
std::span<const NamedConditions> CameraConditions() {
    return kCameraConditions;
}

std::span<const NamedConditions> LightConditions() {
    return kLightConditions;
}

SyntheticScene::SyntheticScene(SceneKind kind, int width, int height, uint32_t seed)
    : SyntheticScene(ConditionsOf(kind, seed), width, height, seed) {}

SyntheticScene::SyntheticScene(const SceneConditions& conditions, int width, int height,
                               uint32_t seed)
    : conditions_(conditions)
    , width_(width)
    , height_(height)
    , seed_(seed) {
    // The shuffle, the positions and the noise draw from this one generator in that order.
    // Inserting or moving a draw changes all later values for the same seed.
    std::mt19937 random(seed);
    // Without this discard, scenes with an offset drift would get other colours and positions for
    // the same seed.
    if (conditions.offsetDrift != 0) random(); // the draw that once chose the drift's sign
    // Factors from 640 x 480 units to pixels. Dividing by them goes back: at width 320, pixel 100
    // samples the texture at 200, so a smaller picture shows the same pattern.
    const double sx = width / 640.0, sy = height / 480.0;

    // Background: muted colours, every channel within about 40 to 170.
    background_.resize(static_cast<size_t>(width) * height * 3);
    // Mean levels, around which the texture swings by up to 60. The seed step of 131 per channel
    // keeps clear of the seed + 1 and seed + 2 that Texture uses itself.
    static constexpr float kBase[3] = {95, 110, 105};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                background_[(static_cast<size_t>(y) * width + x) * 3 + c] =
                    kBase[c] + 60.0f * Texture(x / sx, y / sy, seed * 977 + c * 131, 40.0);

    // Hard-edged panels, as window frames, shelves and furniture give a real background.
    if (conditions.panels)
        for (int k = 0; k < kPanels; ++k) {
            const uint32_t h = PixelHash(static_cast<uint32_t>(k), 3, seed * 53 + 9);
            // Different shifts of one hash give size and place. Before scaling, a panel measures
            // 40 to 159 units each way.
            const int pw = static_cast<int>((40 + h % 120) * sx),
                      ph = static_cast<int>((40 + (h >> 8) % 120) * sy);
            const int px = static_cast<int>((h >> 16) % 600 * sx),
                      py = static_cast<int>((h >> 24) % 440 * sy);
            // Bit 0 chooses lighter or darker, and the size is 30 to 59 levels. Overlapping panels
            // add up; Render clamps when it stores the frame.
            const float shift = (h & 1 ? 1.0f : -1.0f) * (30.0f + (h >> 4) % 30);
            // The top left corner cannot be negative, so clipping is needed just at the right and
            // bottom.
            for (int y = py; y < std::min(height, py + ph); ++y)
                for (int x = px; x < std::min(width, px + pw); ++x)
                    for (int c = 0; c < 3; ++c)
                        background_[(static_cast<size_t>(y) * width + x) * 3 + c] += shift;
        }

    // Objects: (width, height, speed x, speed y) at 640 x 480, saturated colours.
    struct Shape {
        double w, h, vx, vy;
    };
    static constexpr Shape kShapes[] = {{20, 20, 3.1, 1.2},  {40, 30, -2.3, 0.6},
                                        {60, 80, 1.6, -1.1}, {120, 160, 2.2, 0.3},
                                        {30, 50, 0.4, 2.6},  {80, 40, -3.6, -1.3}};
    // There must be at least as many colours as shapes, since the loop below takes one palette
    // entry per shape.
    static constexpr float kColours[][3] = {{230, 60, 40},  {40, 215, 235}, {205, 45, 210},
                                            {35, 210, 70},  {245, 235, 90}, {70, 90, 240},
                                            {225, 150, 30}, {30, 80, 200}};
    // The standard leaves the algorithms of shuffle and of the distributions open, so another
    // standard library may lay out the same seed differently.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<int> palette(std::size(kColours));
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<int>(i);
    // Shuffling indices, rather than drawing a colour per object, keeps two objects from sharing
    // one.
    std::shuffle(palette.begin(), palette.end(), random);
    for (size_t i = 0; i < std::size(kShapes); ++i) {
        const Shape& s = kShapes[i];
        Object o;
        o.width = s.w * sx;
        o.height = s.h * sy;
        o.x0 = unit(random) * width;
        o.y0 = unit(random) * height;
        o.vx = s.vx * sx;
        o.vy = s.vy * sy;
        // The offset grows with the object: the 20 x 20 one casts its shadow 13 units right and 9
        // down.
        o.shadowDx = (0.35 * s.w + 6) * sx;
        o.shadowDy = (0.25 * s.h + 4) * sy;
        for (int c = 0; c < 3; ++c) o.colour[c] = kColours[palette[i]][c];
        o.textureSeed = seed * 7919 + static_cast<uint32_t>(i) * 104729;
        objects_.push_back(o);
    }

    // The slow object: muted colours, like a person in everyday clothes.
    stopping_.width = 70 * sx;
    stopping_.height = 120 * sy;
    // Half its width outside, so the right edge touches the border when the walk starts. At one
    // unit per frame for 160 frames it comes to rest with its centre at 125 units.
    stopping_.x0 = -35 * sx;
    stopping_.y0 = 0.55 * height;
    stopping_.vx = sx;
    stopping_.colour[0] = 70;
    stopping_.colour[1] = 75;
    stopping_.colour[2] = 145;
    stopping_.textureSeed = seed * 6007 + 17;

    // The entering object: a person close to the camera.
    entering_.width = kEnterWidth * width;
    entering_.height = kEnterHeight * height;
    entering_.x0 = kEnterX * width;
    entering_.y0 = kEnterY * height;
    // Positive although the object moves left, because Render multiplies it by the frames still to
    // go. At width 640 it is 47.6 pixels: 8 frames before rest the centre is at 816 and the left
    // edge at 640, just outside.
    entering_.vx = ((1 + kEnterWidth / 2) * width - entering_.x0) / kEnterFrames;
    entering_.colour[0] = 60;
    entering_.colour[1] = 80;
    entering_.colour[2] = 150;
    entering_.textureSeed = seed * 4111 + 29;

    // Drawn last, so switching noise on leaves the layout of a seed unchanged. Render tests the
    // same condition before it reads the table, which is otherwise empty.
    if (conditions.noiseSigma > 0) {
        std::normal_distribution<float> normal(0.0f, 1.0f);
        noise_.resize(kNoiseTable);
        for (float& n : noise_) n = normal(random);
    }
}

double SyntheticScene::Drift(int t) const {
    // A triangle: 0 at frame 0, the full amplitude at frame 300, 0 again at 600.
    const int phase = t % 600;
    // An amplitude of 8 gives 4 at frame 150 and again at frame 450.
    return conditions_.offsetDrift * (1.0 - std::abs(phase - 300) / 300.0);
}

double SyntheticScene::Gain(int t) const {
    // A triangle: 1 at frame 0, 1 + drift at frame 400, 1 again at 800.
    const int phase = t % 800;
    // A drift of 0.06 gives 1.015 at frame 100.
    return 1.0 + conditions_.gainDrift * (1.0 - std::abs(phase - 400) / 400.0);
}

double SyntheticScene::ChannelGain(int t, int c) const {
    const SceneConditions& k = conditions_;
    double gain = Gain(t);
    // At 5 Hz and 30 frames a second the period is 6 frames, so the sine takes the values 0 and
    // about +-0.866: a flicker of 0.05 gives gains near 1, 1.043 and 0.957.
    if (k.flicker != 0)
        gain *= 1 + k.flicker * std::sin(2 * kPi * kFlickerHz * t / kFramesPerSecond);
    // Flicker is already applied here and so acts from the first frame; the step, ramp and white
    // balance wait for lightFrom.
    if (t < k.lightFrom) return gain;
    const double ramp =
        k.rampFrames > 0 ? std::min(1.0, (t - k.lightFrom) / double(k.rampFrames)) : 1;
    // Step and ramp are added before they scale the gain. With lightFrom 250, 100 ramp frames and
    // a ramp of 0.30, frame 300 gets 1.15 and frames from 350 on get 1.30. A ramp length of 0 or
    // less acts at once.
    gain *= 1 + k.exposureStep + k.exposureRamp * ramp;
    if (k.whiteBalanceStep) gain *= c == 2 ? 1.12 : c == 0 ? 0.90 : 1.0;
    return gain;
}

// Paints over what image and truth already hold, so the order of calls decides which object is in
// front. The centre may lie outside the picture.
void SyntheticScene::DrawObject(const Object& o, double cx, double cy, std::vector<float>& image,
                                std::vector<uint8_t>& truth, std::vector<float>& covered) const {
    const double sx = width_ / 640.0, sy = height_ / 480.0;
    const double a = o.width / 2, b = o.height / 2;
    if (!conditions_.antialiased) {
        ForEachInEllipse(width_, height_, cx, cy, a, b,
                         [&](size_t i, double dx, double dy, double) {
                             // The texture moves with the object.
                             const float tex = Texture(dx / sx, dy / sy, o.textureSeed, 12.0);
                             for (int c = 0; c < 3; ++c)
                                 image[i * 3 + c] = o.colour[c] + 30.0f * tex;
                             truth[i] = kTruthObject;
                             covered[i] = 1.0f;
                         });
        return;
    }
    // Coverage from 4 x 4 samples in each pixel near the outline, 0 or 1 elsewhere.
    const int x0 = std::max(0, static_cast<int>(cx - a) - 1),
              x1 = std::min(width_, static_cast<int>(cx + a) + 2);
    // The box reaches one pixel further than in ForEachInEllipse, because a pixel whose centre is
    // outside can still be partly covered.
    const int y0 = std::max(0, static_cast<int>(cy - b) - 1),
              y1 = std::min(height_, static_cast<int>(cy + b) + 2);
    // A radius is relative to the axes, so 1.5 pixels are divided by the shorter one. With half
    // axes of 10 this is 0.15, and pixels of radius 0.85 to 1.15 are sampled, which includes those
    // the outline crosses.
    const double margin = 1.5 / std::min(a, b);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            const double r = Radius(dx, dy, a, b);
            double cover = r < 1 ? 1 : 0;
            if (std::abs(r - 1) < margin) {
                int inside = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i)
                        inside += Radius(dx - 0.375 + 0.25 * i, dy - 0.375 + 0.25 * j, a, b) < 1;
                // 10 of 16 samples inside give a cover of 0.625.
                cover = inside / 16.0;
            }
            if (cover <= 0) continue;
            const size_t k = static_cast<size_t>(y) * width_ + x;
            const float tex = Texture(dx / sx, dy / sy, o.textureSeed, 12.0);
            const auto f = static_cast<float>(cover);
            for (int c = 0; c < 3; ++c)
                image[k * 3 + c] = f * (o.colour[c] + 30.0f * tex) + (1 - f) * image[k * 3 + c];
            // Coverage accumulates over objects and never falls. Two that cover 0.3 each give 0.3
            // + 0.7 * 0.3 = 0.51, enough to mark the pixel as object although neither is alone.
            covered[k] = f + (1 - f) * covered[k];
            if (covered[k] >= 0.5f) truth[k] = kTruthObject;
        }
}

void SyntheticScene::DrawWater(int t, std::vector<float>& image) const {
    // A texture displaced by travelling waves: every pixel keeps changing among a
    // range of values, as water or foliage in the wind does.
    const double sx = width_ / 640.0, sy = height_ / 480.0;
    const int x0 = static_cast<int>(kWaterX0 * width_), x1 = static_cast<int>(kWaterX1 * width_);
    const int y0 = static_cast<int>(kWaterY0 * height_), y1 = static_cast<int>(kWaterY1 * height_);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double u = x / sx, v = y / sy;
            const double du = 6 * std::sin(0.37 * t + v / 6.0),
                         dv = 4 * std::cos(0.29 * t + u / 9.0);
            // The seed is the same at every frame, so the motion comes from the displacement
            // alone, up to 6 units across and 4 down.
            const float tex = Texture(u + du, v + dv, seed_ * 313 + 5, 12.0);
            const size_t i = static_cast<size_t>(y) * width_ + x;
            // Replaces the background, panels included. Truth is left alone, so the moving water
            // still counts as background.
            for (int c = 0; c < 3; ++c) image[i * 3 + c] = kWaterColour[c] + 55.0f * tex;
        }
}

void SyntheticScene::Render(int t, std::vector<uint8_t>& bgr, std::vector<uint8_t>& truth,
                            std::vector<uint8_t>* coverage) const {
    const size_t pixels = static_cast<size_t>(width_) * height_;
    // Painting goes into a float copy: background_ must survive for other frames, and rounding
    // happens once, at the end.
    std::vector<float> image(background_);
    std::vector<uint8_t> drawn(pixels, kTruthBackground);
    std::vector<float> covered(pixels, 0.0f);
    if (conditions_.dynamicRegion) DrawWater(t, image);

    // Where an object is at frame t: it wraps around a field larger than the picture,
    // so it leaves the picture entirely before coming back on the other side.
    auto centre = [&](const Object& o, double& cx, double& cy) {
        // The field starts one object width before the picture. A 20-pixel object with a shadow
        // offset of 13 in a 640-pixel picture has a span of 693, so its centre runs from -20 to
        // just under 673.
        const double spanX = width_ + 2 * o.width + o.shadowDx,
                     spanY = height_ + 2 * o.height + o.shadowDy;
        cx = std::fmod(o.x0 + o.vx * t, spanX);
        // fmod keeps the sign of its first argument, so objects moving left or up need the span
        // added back.
        if (cx < 0) cx += spanX;
        cy = std::fmod(o.y0 + o.vy * t, spanY);
        if (cy < 0) cy += spanY;
        cx -= o.width;
        cy -= o.height;
    };

    if (conditions_.shadows) {
        // The darkest shadow wins where shadows overlap.
        const double sx = width_ / 640.0;
        // Shadows are gathered here and applied once; multiplying each into the image would darken
        // an overlap to 0.36 instead of 0.6.
        std::vector<float> shade(pixels, 1.0f);
        for (const Object& o : objects_) {
            double cx, cy;
            centre(o, cx, cy);
            cx += o.shadowDx;
            cy += o.shadowDy;
            const double a = o.width / 2, b = o.height / 2, penumbra = kPenumbra * sx;
            ForEachInEllipse(
                width_, height_, cx, cy, a, b, [&](size_t i, double, double, double r) {
                    // Turns the radius into an approximate depth in pixels. At width 640, with
                    // half axes of 10, radius 0.8 lies 2 pixels inside, half the penumbra, and
                    // gives a shade of 0.8.
                    const double inside = std::min(1.0, (1 - r) * std::min(a, b) / penumbra);
                    shade[i] =
                        std::min(shade[i], static_cast<float>(1 - (1 - kShadowFactor) * inside));
                    // Even the faint rim is marked as shadow; objects drawn later overwrite the
                    // mark.
                    drawn[i] = kTruthShadow;
                });
        }
        // Runs before any object is drawn, so shadows darken background and water but no object.
        for (size_t i = 0; i < pixels; ++i)
            for (int c = 0; c < 3; ++c) image[i * 3 + c] *= shade[i];
    }

    if (conditions_.stoppingObject && t >= kStopEnter) {
        // Stops growing at 160, which keeps the object in place from then on.
        const int walked = std::min(t, kStopHalt) - kStopEnter;
        DrawObject(stopping_, stopping_.x0 + stopping_.vx * walked, stopping_.y0, image, drawn,
                   covered);
    }
    if (conditions_.entering && t >= conditions_.lightFrom + 2) {
        // With lightFrom 250 this is 8 at frame 252, 4 at frame 256 and 0 from frame 260 on.
        const int left = std::max(0, kEnterFrames - (t - conditions_.lightFrom - 2));
        DrawObject(entering_, entering_.x0 + entering_.vx * left, entering_.y0, image, drawn,
                   covered);
    }
    // Drawn last, so the crossing objects pass in front of the stopping and entering ones, and
    // later entries in front of earlier ones.
    for (const Object& o : objects_) {
        double cx, cy;
        centre(o, cx, cy);
        DrawObject(o, cx, cy, image, drawn, covered);
    }

    // The camera's view: shifted by the shake, scaled by the gain, offset by the drift,
    // with noise on every sample.
    int shakeX = 0, shakeY = 0;
    if (conditions_.shake) {
        // Each direction: one pixel back or forward a quarter of the time each.
        const uint32_t h = PixelHash(7, 11, seed_ * 131 + static_cast<uint32_t>(t));
        // The two lowest bits decide: 0 gives -1, 3 gives +1, 1 and 2 give no shift. The vertical
        // shift uses the next two bits.
        shakeX = (h & 3) == 0 ? -1 : (h & 3) == 3 ? 1 : 0;
        shakeY = (h >> 2 & 3) == 0 ? -1 : (h >> 2 & 3) == 3 ? 1 : 0;
    }
    float gain[3];
    for (int c = 0; c < 3; ++c) gain[c] = static_cast<float>(ChannelGain(t, c));
    const auto drift = static_cast<float>(Drift(t));
    const auto sigma = static_cast<float>(conditions_.noiseSigma);
    // Hashing seed and frame gives each frame its own start in the noise table, and the same one
    // whenever that frame is rendered again.
    const uint32_t start = PixelHash(0, 0, seed_ * 31 + static_cast<uint32_t>(t));
    bgr.resize(pixels * 3);
    truth.resize(pixels);
    if (coverage) coverage->resize(pixels);
    // Clamping comes first, so the cast stays in range: 300 becomes 255.5 and is cut to 255, while
    // 99.6 rounds to 100.
    auto store = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); };
    for (int y = 0; y < height_; ++y) {
        // A shift past the border repeats the edge row instead of reading outside the image; the
        // columns below do the same.
        const int fromY = std::clamp(y + shakeY, 0, height_ - 1);
        for (int x = 0; x < width_; ++x) {
            const size_t i = static_cast<size_t>(y) * width_ + x;
            const size_t from =
                static_cast<size_t>(fromY) * width_ + std::clamp(x + shakeX, 0, width_ - 1);
            // Truth and coverage are read from the same shifted position as the colours, so they
            // stay aligned under shake.
            truth[i] = drawn[from];
            if (coverage) (*coverage)[i] = static_cast<uint8_t>(covered[from] * 255.0f + 0.5f);
            for (int c = 0; c < 3; ++c) {
                const size_t j = i * 3 + c;
                // Gain scales the scene before the drift is added: level 100 with gain 1.1 and
                // drift 8 gives 118. Noise comes after both, so its strength does not follow the
                // light.
                float v = image[from * 3 + c] * gain[c] + drift;
                // The step 7 is odd and the table a power of two, so no entry repeats within
                // 1,048,576 samples; a 640 x 480 frame needs 921,600.
                if (sigma > 0) v += sigma * noise_[(start + j * 7) & (kNoiseTable - 1)];
                bgr[j] = store(v);
            }
        }
    }
}

} // namespace ombrix::testing
