// K nearest neighbours per pixel (Zivkovic and van der Heijden 2006): each pixel
// keeps a small set of past samples; it is background when at least kNeighbours
// of them lie within the distance threshold (squared, summed over channels).
//
// The set holds kSamples samples covering about `history` frames: each learning
// frame a pixel takes a new sample with probability kSamples x rate (chosen by a
// hash of position and frame, so runs repeat). Every pixel that takes one in a
// frame writes it into the same slot, and the slot moves on each frame, so a
// sample is replaced after kSamples samples on average as with replacing the
// oldest, while one learning frame writes into one plane of the model. Taking
// samples whatever the pixel's class lets an object that stays become background
// and lets the ghost of one that leaves fade, after about kNeighbours samples.
//
// Sample j of every pixel lives in plane j. A pixel's test stops as soon as
// kNeighbours samples lie within reach, so a still pixel reads the first two planes
// only: 2 x 3 bytes of model instead of all eight samples.
#include "ombrix/background_method.h"
#include "ombrix/light_compensation.h"
#include "ombrix/thread_pool.h"
#include "ombrix/zeroed_buffer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ombrix {
namespace {

constexpr int kSamples = 8;
constexpr int kNeighbours = 2; // samples within reach that make a pixel background
constexpr float kShadowTau = 0.5f;

// Uniform 16-bit random values, read along a row from a hashed offset.
constexpr int kRandomSize = 8192;
const std::array<uint16_t, kRandomSize> kRandom = [] {
    std::array<uint16_t, kRandomSize> table{};
    for (int k = 0; k < kRandomSize; ++k)
        table[k] = static_cast<uint16_t>(PixelHash(static_cast<uint32_t>(k), 0, 0x5EED) >> 16);
    return table;
}();

class Knn final : public BackgroundMethod, private ModelShape {
public:
    Knn(const KnnParams& p, int width, int height, int channels)
        : ModelShape(width, height, channels)
        , params_(p)
        , samples_(pixels_ * kSamples * dims_)
        , light_(width, height, dims_) {
        reach_ = static_cast<int>(std::min(std::ceil(p.dist2Threshold), 3.0 * 255 * 255 + 1));
    }

    void Apply(const FrameView& frame, double rate, const MaskView& mask) override {
        const double alpha = LearningRate(rate, frames_, params_.history);
        const bool seed = alpha > 0 && !seeded_;
        // Pixels whose random value (of 65536) falls below this take a sample this frame.
        const double share = std::min(1.0, alpha * kSamples);
        const auto below = static_cast<uint64_t>(share * 65536.0);
        const FrameView judged =
            light_.Judge(frame, seed || below > 0,
                         [&](size_t i, float* colour) { return Reference(i, colour); });
        // A frame brought back from a darker light carries more noise: the reach grows with it.
        judgedReach_ = static_cast<int>(
            std::min(std::ceil(reach_ * double(light_.NoiseGrowth())), 3.0 * 255 * 255 + 1));
        WithLayout([&]<int D, int C>() { Dispatch<D, C>(judged, below, seed, mask); });
        seeded_ = seeded_ || seed;
    }

    size_t ModelBytes() const override { return samples_.bytes(); }

    void AppendState(std::vector<uint8_t>& out) const override {
        AppendBytes(out, &frames_, 1);
        AppendBytes(out, &seeded_, 1);
        AppendBytes(out, samples_.data(), samples_.size());
    }

    void SetLightCompensation(bool on) override { light_.SetEnabled(on); }

private:
    // The mean of pixel i's samples, when they lie close together: on average within half
    // the distance threshold of their mean.
    bool Reference(size_t i, float* colour) const {
        if (!seeded_) return false;
        const size_t plane = pixels_ * dims_;
        const uint8_t* s = samples_.data() + i * dims_;
        float sum[3] = {}, squares = 0;
        for (int j = 0; j < kSamples; ++j)
            for (int c = 0; c < dims_; ++c) {
                const float v = s[j * plane + c];
                sum[c] += v;
                squares += v * v;
            }
        float spread = squares;
        for (int c = 0; c < dims_; ++c) {
            colour[c] = sum[c] / kSamples;
            spread -= sum[c] * colour[c];
        }
        return spread / kSamples < 0.5f * static_cast<float>(reach_);
    }

    template <int D, int C>
    void Dispatch(const FrameView& frame, uint64_t below, bool seed, const MaskView& m) {
        ParallelRows(height_, 8, [&](int y0, int y1) {
            if (seed)
                Seed<D, C>(frame, m, y0, y1);
            else if (below > 0)
                Rows<D, C, true>(frame, below, m, y0, y1);
            else
                Rows<D, C, false>(frame, 0, m, y0, y1);
        });
    }

    // The first learning frame fills every sample with the pixel itself.
    template <int D, int C>
    void Seed(const FrameView& frame, const MaskView& mask, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            const size_t row = static_cast<size_t>(y) * width_ * D;
            for (int j = 0; j < kSamples; ++j) {
                uint8_t* s = samples_.data() + j * pixels_ * D + row;
                for (int x = 0; x < width_; ++x)
                    for (int c = 0; c < D; ++c) s[x * D + c] = src[x * C + c];
            }
            std::fill_n(mask.Row(y), width_, kMaskBackground);
        }
    }

    static constexpr int kTakeStretch = 512;

    template <int D, int C, bool Learn>
    void Rows(const FrameView& frame, uint64_t below, const MaskView& mask, int y0, int y1) {
        const int reach = judgedReach_;
        const auto frameNumber = static_cast<uint32_t>(frames_);
        const size_t plane = pixels_ * D;
        const auto slot = static_cast<size_t>(frames_ % kSamples); // the plane samples go to
        const bool all = below > 0xFFFF;
        const auto limit = static_cast<uint16_t>(std::min<uint64_t>(below, 0xFFFF));
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            uint8_t* out = mask.Row(y);
            size_t i = static_cast<size_t>(y) * width_;
            for (int x = 0; x < width_; ++x, ++i) {
                int px[D];
                for (int c = 0; c < D; ++c) px[c] = src[x * C + c];
                uint8_t* s = samples_.data() + i * D; // sample j at s + j * plane
                int near = 0;
                for (int j = 0; j < kSamples && near < kNeighbours; ++j) {
                    int d2 = 0;
                    for (int c = 0; c < D; ++c) {
                        const int d = px[c] - s[j * plane + c];
                        d2 += d * d;
                    }
                    near += d2 < reach;
                }
                const bool background = near >= kNeighbours;
                uint8_t label = kMaskBackground;
                if (!background)
                    label = params_.detectShadows && IsShadow<D>(px, s, plane) ? kMaskShadow
                                                                               : kMaskForeground;
                out[x] = label;
            }
            if constexpr (Learn) {
                // The row's new samples, after its pixels were classified, a stretch at a
                // time: which pixels take one is decided in one plain pass the compiler
                // vectorises (each row reads the random table from its own hashed offset),
                // into a buffer on the stack, so that a frame allocates nothing.
                uint8_t* to = samples_.data() + slot * plane + static_cast<size_t>(y) * width_ * D;
                const uint32_t from = PixelHash(0, static_cast<uint32_t>(y), frameNumber);
                uint8_t take[kTakeStretch];
                for (int x0 = 0; x0 < width_; x0 += kTakeStretch) {
                    const int n = std::min(kTakeStretch, width_ - x0);
                    for (int k = 0; k < n; ++k)
                        take[k] = all | (kRandom[(from + x0 + k) & (kRandomSize - 1)] < limit);
                    for (int k = 0; k < n; ++k)
                        for (int c = 0; c < D; ++c)
                            to[(x0 + k) * D + c] =
                                take[k] ? src[(x0 + k) * C + c] : to[(x0 + k) * D + c];
                }
            }
        }
    }

    // Enough samples of which the pixel is a darker copy of the same colour.
    template <int D> bool IsShadow(const int* px, const uint8_t* samples, size_t plane) const {
        int votes = 0;
        const auto reach = static_cast<float>(judgedReach_);
        for (int j = 0; j < kSamples; ++j) {
            const uint8_t* s = samples + j * plane;
            float dot = 0, norm = 0;
            for (int c = 0; c < D; ++c) {
                dot += static_cast<float>(px[c] * s[c]);
                norm += static_cast<float>(s[c] * s[c]);
            }
            if (norm <= 0) continue;
            const float a = dot / norm;
            if (a < kShadowTau || a > 1.0f) continue;
            float dist = 0;
            for (int c = 0; c < D; ++c) {
                const float d = static_cast<float>(px[c]) - a * s[c];
                dist += d * d;
            }
            if (dist < reach * a * a && ++votes >= kNeighbours) return true;
        }
        return false;
    }

    KnnParams params_;
    int reach_ = 0;
    int judgedReach_ = 0; // the reach for the frame being judged
    long long frames_ = 0;
    bool seeded_ = false;
    ZeroedBuffer<uint8_t> samples_;
    LightCompensation light_;
};

} // namespace

std::unique_ptr<BackgroundMethod> MakeKnn(const KnnParams& p, int width, int height, int channels) {
    return std::make_unique<Knn>(p, width, height, channels);
}

} // namespace ombrix
