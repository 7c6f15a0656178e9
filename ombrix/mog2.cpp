// Adaptive Gaussian mixture per pixel (Zivkovic 2004; Zivkovic and van der Heijden
// 2006): the number of modes follows the data through a prior that drives weak
// modes below zero weight, so a still background needs one mode and touches one.
//
// Modes of a pixel are kept sorted by weight. A pixel's weights sit together in
// one short array; the variance and mean of mode k of every pixel live in plane k.
// The common still pixel (one mode, weight 1) reads and writes one 16-byte record
// and never its weight, in a vector pass over the row (ombrix/mog2_rows.h); a frozen
// model is read from compact entries made on its first frozen frame (ombrix/mog2_rows.h).
// Distances and variances are summed over the channels
// (isotropic covariance). Shadows: a pixel darker than the leading mode by a factor in
// [tau, 1] whose colour lies along that mode's colour is marked 127.
#include "ombrix/background_method.h"
#include "ombrix/light_compensation.h"
#include "ombrix/mog2_rows.h"
#include "ombrix/thread_pool.h"
#include "ombrix/zeroed_buffer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ombrix {
namespace {

using namespace mog2;

class Mog2 final : public BackgroundMethod, private ModelShape {
public:
    Mog2(const Mog2Params& p, int width, int height, int channels)
        : ModelShape(width, height, channels)
        , params_(p)
        , count_(pixels_)
        , weights_(pixels_ * kModes, kLine)
        , modes_(kModes * pixels_ * (1 + dims_), kLine)
        , light_(width, height, dims_) {}

    void Apply(const FrameView& frame, double rate, const MaskView& mask) override {
        const auto alpha = static_cast<float>(LearningRate(rate, frames_, params_.history));
        // The weights' own rate: slower at the start when the rate is automatic.
        const auto weightAlpha =
            rate < 0 && alpha > 0
                ? static_cast<float>(AutomaticRate(frames_, params_.history, kWeightPace))
                : alpha;
        if (alpha > 0) {
            frozenValid_ = false; // the model moves: the entries are made again when it stops
        } else if (!frozen_.data()) {
            frozen_ = ZeroedBuffer<FrozenEntry>(pixels_);
            second_ = ZeroedBuffer<FrozenEntry>(pixels_);
            extras_ = ZeroedBuffer<FrozenEntry>(pixels_ * (kModes - 1));
        }
        const FrameView judged = light_.Judge(frame, alpha > 0, [&](size_t i, float* colour) {
            // The leading mode, when it holds at least half the weight.
            const float* m = modes_.data() + i * (1 + dims_);
            if (count_[i] == 0 || !(weights_[i * kModes] >= 0.5f)) return false;
            for (int c = 0; c < dims_; ++c) colour[c] = m[1 + c];
            return true;
        });
        WithLayout([&]<int D, int C>() { Dispatch<D, C>(judged, alpha, weightAlpha, mask); });
        if (alpha <= 0) frozenValid_ = true;
    }

    size_t ModelBytes() const override {
        return count_.bytes() + weights_.bytes() + modes_.bytes() + frozen_.bytes() +
               second_.bytes() + extras_.bytes();
    }

    void AppendState(std::vector<uint8_t>& out) const override {
        AppendBytes(out, &frames_, 1);
        AppendBytes(out, count_.data(), count_.size());
        AppendBytes(out, weights_.data(), weights_.size());
        AppendBytes(out, modes_.data(), modes_.size());
    }

    void SetLightCompensation(bool on) override { light_.SetEnabled(on); }

private:
    // One pixel's model: its weights and the planes of its modes' records
    // (variance, then mean), mode k at record + k * plane.
    struct Pixel {
        float* weight;
        float* record;
        size_t plane;
        float* Mode(int k) const { return record + k * plane; }
    };

    template <int D, int C>
    void Dispatch(const FrameView& frame, float alpha, float weightAlpha, const MaskView& m) {
        ParallelRows(height_, 8, [&](int y0, int y1) {
            if (alpha > 0)
                Rows<D, C, true>(frame, alpha, weightAlpha, m, y0, y1);
            else
                Rows<D, C, false>(frame, 0, 0, m, y0, y1);
        });
    }

    template <int D, int C, bool Learn>
    void Rows(const FrameView& frame, float alpha, float weightAlpha, const MaskView& mask, int y0,
              int y1) {
        constexpr size_t R = 1 + D; // variance, mean
        const size_t plane = pixels_ * R;
        const float tb = static_cast<float>(params_.varThreshold);
        const float tg = std::min(kOwnThreshold, tb);
        // The update rate of a sole mode, whose weight before normalising is 1 - prior.
        const float soleRho = std::min(1.0f, alpha / (1.0f - alpha * kComplexityPrior));
        const float scale = FrozenScale(tb);
        const bool compact = !Learn && frozenValid_;
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            uint8_t* out = mask.Row(y);
            const size_t row = static_cast<size_t>(y) * width_;
            // A still pixel learns from its own mode, which it owns within tg variances (tg
            // is at most tb, so it is background too); frozen, being within tb suffices. The
            // first frozen frame makes the compact entries, which decide the later ones.
            if (compact) {
                BoxRow<D, C>(src, frozen_.data() + row, second_.data() + row, out, width_);
            } else {
                StillRow<D, C, Learn>(src, count_.data() + row, modes_.data() + row * R,
                                      Learn ? tg : tb, soleRho, out, width_);
                if (!Learn)
                    BuildFrozenRow<D>(count_.data() + row, weights_.data() + row * kModes,
                                      modes_.data() + row * R, plane, tb, frozen_.data() + row,
                                      second_.data() + row, extras_.data() + row * (kModes - 1),
                                      width_);
            }
            // The full test of one pixel the row pass left undecided.
            auto full = [&](int x) {
                const size_t i = row + x;
                float px[D];
                for (int c = 0; c < D; ++c) px[c] = src[x * C + c];
                if (compact && ExtrasHold<D>(px, frozen_[i], extras_.data() + i * (kModes - 1),
                                             kModes - 1, scale)) {
                    out[x] = kMaskBackground;
                    return;
                }
                // A frozen pixel whose entry has no further background modes is decided by
                // its first mode (or has none).
                int n = compact && !(frozen_[i].code & kMoreModes) ? std::min<int>(count_[i], 1)
                                                                   : count_[i];
                const Pixel p{weights_.data() + i * kModes, modes_.data() + i * R, plane};
                bool background = false;
                int owner = -1;
                float before = 0; // weight of the modes ahead of mode k
                float d2 = 0;
                for (int k = 0; k < n; ++k) {
                    const float* m = p.Mode(k);
                    d2 = 0;
                    for (int c = 0; c < D; ++c) {
                        const float d = px[c] - m[1 + c];
                        d2 += d * d;
                    }
                    if (!background && before < kBackgroundShare && d2 < tb * m[0])
                        background = true;
                    if constexpr (Learn) {
                        if (d2 < tg * m[0]) {
                            owner = k;
                            break;
                        }
                    } else if (background) {
                        break;
                    }
                    if (k + 1 == n) break;
                    before += p.weight[k];
                    if (!Learn && before >= kBackgroundShare) break;
                }
                uint8_t label = kMaskBackground;
                if (!background)
                    label = params_.detectShadows && IsShadow<D>(px, p, n, tb) ? kMaskShadow
                                                                               : kMaskForeground;
                out[x] = label;
                if constexpr (Learn) {
                    if (n == 1 && owner == 0) {
                        // The still pixel: its sole mode keeps weight 1 after normalising.
                        Own<D>(px, p.record, d2, soleRho);
                    } else {
                        Update<D>(px, p, n, owner, d2, alpha, weightAlpha);
                        count_[i] = static_cast<uint8_t>(n);
                    }
                }
            };
            int from = 0;
            if constexpr (Learn && D == 3)
                if (Avx2Available())
                    from = LearnFullRowAvx2<C>(
                        src, count_.data() + row, weights_.data() + row * kModes,
                        modes_.data() + row * R, plane, tb, tg, alpha, weightAlpha, soleRho,
                        params_.detectShadows, out, width_, full);
            if constexpr (!Learn && D == 3)
                if (Avx2Available())
                    from = FrozenFullRowAvx2<C>(
                        src, count_.data() + row, weights_.data() + row * kModes,
                        modes_.data() + row * R, plane, tb, params_.detectShadows,
                        compact ? frozen_.data() + row : nullptr,
                        extras_.data() + row * (kModes - 1), scale, out, width_, full);
            for (int x = NextUndecided(out, from, width_); x < width_;
                 x = NextUndecided(out, x + 1, width_))
                full(x);
        }
    }

    // A shadow darkens what the pixel shows most: its leading mode. The further background
    // modes are often the colours of objects that crossed the pixel while it learned, wide
    // from their texture, of which a new object would pass for a shadow.
    template <int D> static bool IsShadow(const float* px, const Pixel& p, int n, float tb) {
        if (n == 0) return false;
        const float* m = p.Mode(0);
        float dot = 0, norm = 0;
        for (int c = 0; c < D; ++c) {
            dot += px[c] * m[1 + c];
            norm += m[1 + c] * m[1 + c];
        }
        if (!(norm > 0)) return false;
        const float a = dot / norm;
        if (a < kShadowTau || a > 1.0f) return false;
        float dist = 0;
        for (int c = 0; c < D; ++c) {
            const float d = px[c] - a * m[1 + c];
            dist += d * d;
        }
        return dist < tb * m[0] * a * a;
    }

    // Moves the owned mode towards the pixel at rate rho.
    template <int D> static void Own(const float* px, float* m, float d2, float rho) {
        for (int c = 0; c < D; ++c) m[1 + c] += rho * (px[c] - m[1 + c]);
        m[0] = std::clamp(m[0] + rho * (d2 - m[0]), kVarMin, kVarMax);
    }

    template <int D> static void Swap(const Pixel& p, int a, int b) {
        std::swap(p.weight[a], p.weight[b]);
        float* ma = p.Mode(a);
        float* mb = p.Mode(b);
        for (int c = 0; c < 1 + D; ++c) std::swap(ma[c], mb[c]);
    }

    // Weights move at rate wAlpha; the prior that retires weak modes takes alpha, as do the
    // owned mode's mean and variance (over its weight).
    template <int D>
    static void Update(const float* px, const Pixel& p, int& n, int owner, float d2, float alpha,
                       float wAlpha) {
        float* w = p.weight;
        const float keep = 1.0f - wAlpha, prior = alpha * kComplexityPrior;
        for (int k = 0; k < n; ++k) w[k] = w[k] * keep - prior;
        int moved;
        if (owner >= 0) {
            w[owner] += wAlpha;
            Own<D>(px, p.Mode(owner), d2, std::min(1.0f, alpha / w[owner]));
            moved = owner;
        } else {
            moved = n < kModes ? n++ : n - 1;
            float* m = p.Mode(moved);
            w[moved] = wAlpha;
            m[0] = kVarInit;
            for (int c = 0; c < D; ++c) m[1 + c] = px[c];
        }
        for (; moved > 0 && w[moved] > w[moved - 1]; --moved) Swap<D>(p, moved, moved - 1);
        while (n > 0 && w[n - 1] <= 0) --n;
        float total = 0;
        for (int k = 0; k < n; ++k) total += w[k];
        if (total > 0) {
            const float scale = 1.0f / total;
            for (int k = 0; k < n; ++k) w[k] *= scale;
        }
    }

    Mog2Params params_;
    long long frames_ = 0;
    ZeroedBuffer<uint8_t> count_;
    ZeroedBuffer<float> weights_;
    ZeroedBuffer<float> modes_;
    // The frozen model's compact entries, allocated on the first frozen frame.
    ZeroedBuffer<FrozenEntry> frozen_, second_, extras_;
    bool frozenValid_ = false;
    LightCompensation light_;
};

} // namespace

std::unique_ptr<BackgroundMethod> MakeMog2(const Mog2Params& p, int width, int height,
                                           int channels) {
    return std::make_unique<Mog2>(p, width, height, channels);
}

} // namespace ombrix
