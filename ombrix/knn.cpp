// K nearest neighbours per pixel (Zivkovic and van der Heijden 2006): each pixel
// keeps a small set of past samples; it is background when at least kNeighbours
// of them lie within the distance threshold (squared, summed over channels).
//
// The set holds kSamples samples covering about `history` frames: each learning
// frame a pixel takes a new sample with probability kSamples x rate (chosen by a
// hash of position and frame, so runs repeat). Every pixel that takes one in a
// frame writes it into the same slot, and the slot moves on each frame, so a
// sample is replaced after kSamples samples on average as with replacing the
// oldest, while one learning frame writes into one sample's planes of the model. Taking
// samples whatever the pixel's class lets an object that stays become background
// and lets the ghost of one that leaves fade, after about kNeighbours samples.
//
// Colour value c of sample j of every pixel lives in plane j x dims + c (ombrix/knn_rows.h).
// A pixel's test stops as soon as kNeighbours samples lie within reach, so a still pixel
// reads the first two samples only: 2 x 3 bytes of model instead of all eight samples.
#include "ombrix/background_method.h"
#include "ombrix/knn_rows.h"
#include "ombrix/light_compensation.h"
#include "ombrix/thread_pool.h"
#include "ombrix/zeroed_buffer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace ombrix {
namespace {

using knn::kSamples;
using knn::kStretch;

// Uniform 16-bit random values, read along a row from a hashed offset (modulo kRandomSize);
// the first kStretch values repeat at the end, so a stretch reads them in one run.
constexpr int kRandomSize = 8192;
const std::array<uint16_t, kRandomSize + kStretch> kRandom = [] {
    std::array<uint16_t, kRandomSize + kStretch> table{};
    for (int k = 0; k < kRandomSize + kStretch; ++k)
        table[k] = static_cast<uint16_t>(
            PixelHash(static_cast<uint32_t>(k & (kRandomSize - 1)), 0, 0x5EED) >> 16);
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
        const uint8_t* s = samples_.data() + i;
        float sum[3] = {}, squares = 0;
        for (int j = 0; j < kSamples; ++j)
            for (int c = 0; c < dims_; ++c) {
                const float v = s[(j * dims_ + c) * pixels_];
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
        const bool fast = Avx2Available();
        uint8_t values[D][kStretch];
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            uint8_t* s = samples_.data() + static_cast<size_t>(y) * width_;
            for (int x0 = 0; x0 < width_; x0 += kStretch) {
                const int n = std::min(kStretch, width_ - x0);
                if (fast)
                    knn::SplitAvx2<D, C>(src + x0 * C, n, values);
                else
                    knn::Split<D, C>(src + x0 * C, 0, n, values);
                for (int j = 0; j < kSamples; ++j)
                    for (int c = 0; c < D; ++c)
                        std::memcpy(s + (j * D + c) * pixels_ + x0, values[c], n);
            }
            std::fill_n(mask.Row(y), width_, kMaskBackground);
        }
    }

    // Each row a stretch at a time: its colour values split on the stack, its pixels
    // labelled, and when learning, the stretch's new samples written after (which pixels
    // take one: each row reads the random table from its own hashed offset). A frame
    // allocates nothing.
    template <int D, int C, bool Learn>
    void Rows(const FrameView& frame, uint64_t below, const MaskView& mask, int y0, int y1) {
        const int reach = judgedReach_;
        const bool fast = Avx2Available() && reach <= knn::kFastReachMax;
        const bool shadows = params_.detectShadows;
        const auto frameNumber = static_cast<uint32_t>(frames_);
        const auto slot = static_cast<size_t>(frames_ % kSamples); // the sample taken
        const bool all = below > 0xFFFF;
        const auto limit = static_cast<uint16_t>(std::min<uint64_t>(below, 0xFFFF));
        uint8_t values[D][kStretch];
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            uint8_t* out = mask.Row(y);
            const size_t row = static_cast<size_t>(y) * width_;
            const uint32_t from = PixelHash(0, static_cast<uint32_t>(y), frameNumber);
            for (int x0 = 0; x0 < width_; x0 += kStretch) {
                const int n = std::min(kStretch, width_ - x0);
                const uint8_t* s = samples_.data() + row + x0;
                int done = 0;
                if (fast) {
                    knn::SplitAvx2<D, C>(src + x0 * C, n, values);
                    done = knn::LabelRunAvx2<D>(values, n, s, pixels_, reach, shadows, out + x0);
                } else {
                    knn::Split<D, C>(src + x0 * C, 0, n, values);
                }
                knn::LabelRun<D>(values, done, n, s, pixels_, reach, shadows, out + x0);
                if constexpr (Learn) {
                    const uint16_t* random = kRandom.data() + ((from + x0) & (kRandomSize - 1));
                    uint8_t* to = samples_.data() + slot * D * pixels_ + row + x0;
                    if (fast)
                        knn::TakeAvx2<D>(values, n, random, all, limit, to, pixels_);
                    else
                        knn::TakeBody<D>(values, n, random, all, limit, to, pixels_);
                }
            }
        }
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
