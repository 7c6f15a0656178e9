// K nearest neighbours per pixel (Zivkovic and van der Heijden 2006): each pixel
// keeps a small set of past samples; it is background when at least kNeighbours
// of them lie within the distance threshold (squared, summed over channels).
//
// The set holds kSamples samples covering about `history` frames: each learning
// frame a pixel takes a new sample, replacing its oldest, with probability
// kSamples x rate (chosen by a hash of position and frame, so runs repeat). Taking
// samples whatever the pixel's class lets an object that stays become background
// and lets the ghost of one that leaves fade, after about kNeighbours samples.
#include "ombrix/background_method.h"
#include "ombrix/thread_pool.h"
#include "ombrix/zeroed_buffer.h"

#include <algorithm>
#include <cmath>

namespace ombrix {
namespace {

constexpr int kSamples = 8;
constexpr int kNeighbours = 2; // samples within reach that make a pixel background
constexpr float kShadowTau = 0.5f;

class Knn final : public BackgroundMethod, private ModelShape {
public:
    Knn(const KnnParams& p, int width, int height, int channels)
        : ModelShape(width, height, channels)
        , params_(p)
        , samples_(pixels_ * kSamples * dims_)
        , next_(pixels_) {
        reach_ = static_cast<int>(std::min(std::ceil(p.dist2Threshold), 3.0 * 255 * 255 + 1));
    }

    void Apply(const FrameView& frame, double rate, const MaskView& mask) override {
        const double alpha = LearningRate(rate, frames_, params_.history);
        const bool seed = alpha > 0 && !seeded_;
        // Pixels whose hash falls below this take a sample this frame.
        const double share = std::min(1.0, alpha * kSamples);
        const auto below = static_cast<uint64_t>(share * 4294967296.0);
        WithLayout([&]<int D, int C>() { Dispatch<D, C>(frame, below, seed, mask); });
        seeded_ = seeded_ || seed;
    }

    size_t ModelBytes() const override { return samples_.bytes() + next_.bytes(); }

    void AppendState(std::vector<uint8_t>& out) const override {
        AppendBytes(out, &frames_, 1);
        AppendBytes(out, &seeded_, 1);
        AppendBytes(out, samples_.data(), samples_.size());
        AppendBytes(out, next_.data(), next_.size());
    }

private:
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
            uint8_t* s = samples_.data() + static_cast<size_t>(y) * width_ * kSamples * D;
            for (int x = 0; x < width_; ++x, s += kSamples * D)
                for (int j = 0; j < kSamples; ++j)
                    for (int c = 0; c < D; ++c) s[j * D + c] = src[x * C + c];
            std::fill_n(mask.Row(y), width_, kMaskBackground);
        }
    }

    template <int D, int C, bool Learn>
    void Rows(const FrameView& frame, uint64_t below, const MaskView& mask, int y0, int y1) {
        const int reach = reach_;
        const auto frameNumber = static_cast<uint32_t>(frames_);
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            uint8_t* out = mask.Row(y);
            size_t i = static_cast<size_t>(y) * width_;
            for (int x = 0; x < width_; ++x, ++i) {
                int px[D];
                for (int c = 0; c < D; ++c) px[c] = src[x * C + c];
                uint8_t* s = samples_.data() + i * kSamples * D;
                int near = 0;
                for (int j = 0; j < kSamples && near < kNeighbours; ++j) {
                    int d2 = 0;
                    for (int c = 0; c < D; ++c) {
                        const int d = px[c] - s[j * D + c];
                        d2 += d * d;
                    }
                    near += d2 < reach;
                }
                const bool background = near >= kNeighbours;
                uint8_t label = kMaskBackground;
                if (!background)
                    label =
                        params_.detectShadows && IsShadow<D>(px, s) ? kMaskShadow : kMaskForeground;
                out[x] = label;
                if constexpr (Learn) {
                    if (PixelHash(x, y, frameNumber) < below) {
                        const int slot = next_[i];
                        for (int c = 0; c < D; ++c) s[slot * D + c] = static_cast<uint8_t>(px[c]);
                        next_[i] = static_cast<uint8_t>((slot + 1) % kSamples);
                    }
                }
            }
        }
    }

    // Enough samples of which the pixel is a darker copy of the same colour.
    template <int D> bool IsShadow(const int* px, const uint8_t* s) const {
        int votes = 0;
        const auto reach = static_cast<float>(reach_);
        for (int j = 0; j < kSamples; ++j) {
            float dot = 0, norm = 0;
            for (int c = 0; c < D; ++c) {
                dot += static_cast<float>(px[c] * s[j * D + c]);
                norm += static_cast<float>(s[j * D + c] * s[j * D + c]);
            }
            if (norm <= 0) continue;
            const float a = dot / norm;
            if (a < kShadowTau || a > 1.0f) continue;
            float dist = 0;
            for (int c = 0; c < D; ++c) {
                const float d = static_cast<float>(px[c]) - a * s[j * D + c];
                dist += d * d;
            }
            if (dist < reach * a * a && ++votes >= kNeighbours) return true;
        }
        return false;
    }

    KnnParams params_;
    int reach_ = 0;
    long long frames_ = 0;
    bool seeded_ = false;
    ZeroedBuffer<uint8_t> samples_;
    ZeroedBuffer<uint8_t> next_;
};

} // namespace

std::unique_ptr<BackgroundMethod> MakeKnn(const KnnParams& p, int width, int height, int channels) {
    return std::make_unique<Knn>(p, width, height, channels);
}

} // namespace ombrix
