// Adaptive Gaussian mixture per pixel (Zivkovic 2004; Zivkovic and van der Heijden
// 2006): the number of modes follows the data through a prior that drives weak
// modes below zero weight, so a still background needs one mode and touches one.
//
// Modes of a pixel are kept sorted by weight; mode k of every pixel lives in plane
// k, so the common one-mode pixel reads one short record. Distances and variances
// are summed over the channels (isotropic covariance). Shadows: a pixel darker
// than a background mode by a factor in [tau, 1] whose colour lies along that
// mode's colour is marked 127.
#include "ombrix/background_method.h"
#include "ombrix/thread_pool.h"
#include "ombrix/zeroed_buffer.h"

#include <algorithm>
#include <utility>

namespace ombrix {
namespace {

constexpr int kModes = 4;
constexpr float kBackgroundShare = 0.9f; // weight the background modes hold together
constexpr float kOwnThreshold = 9.0f;    // squared distance, in variances, that owns a mode
constexpr float kComplexityPrior = 0.05f;
constexpr float kVarInit = 15.0f, kVarMin = 4.0f, kVarMax = 75.0f;
constexpr float kShadowTau = 0.5f;

class Mog2 final : public BackgroundMethod {
public:
    Mog2(const Mog2Params& p, int width, int height, int channels)
        : params_(p)
        , width_(width)
        , height_(height)
        , channels_(channels)
        , dims_(channels == 1 ? 1 : 3)
        , pixels_(static_cast<size_t>(width) * height)
        , count_(pixels_)
        , modes_(kModes * pixels_ * (2 + dims_)) {}

    void Apply(const FrameView& frame, double rate, const MaskView& mask) override {
        float alpha = 0;
        if (rate < 0) {
            ++frames_;
            alpha = 1.0f / static_cast<float>(std::min<long long>(frames_, params_.history));
        } else if (rate > 0) {
            ++frames_;
            alpha = static_cast<float>(rate);
        }
        if (channels_ == 1)
            Dispatch<1, 1>(frame, alpha, mask);
        else if (channels_ == 3)
            Dispatch<3, 3>(frame, alpha, mask);
        else
            Dispatch<3, 4>(frame, alpha, mask);
    }

    size_t ModelBytes() const override { return count_.bytes() + modes_.bytes(); }

    void AppendState(std::vector<uint8_t>& out) const override {
        AppendBytes(out, &frames_, 1);
        AppendBytes(out, count_.data(), count_.size());
        AppendBytes(out, modes_.data(), modes_.size());
    }

private:
    template <int D, int C> void Dispatch(const FrameView& frame, float alpha, const MaskView& m) {
        ParallelRows(height_, 8, [&](int y0, int y1) {
            if (alpha > 0)
                Rows<D, C, true>(frame, alpha, m, y0, y1);
            else
                Rows<D, C, false>(frame, 0, m, y0, y1);
        });
    }

    template <int D, int C, bool Learn>
    void Rows(const FrameView& frame, float alpha, const MaskView& mask, int y0, int y1) {
        constexpr size_t P = 2 + D; // weight, variance, mean
        const size_t plane = pixels_ * P;
        const float tb = static_cast<float>(params_.varThreshold);
        const float tg = std::min(kOwnThreshold, tb);
        const float soleRho = std::min(1.0f, alpha / (1.0f - alpha * kComplexityPrior));
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            uint8_t* out = mask.Row(y);
            size_t i = static_cast<size_t>(y) * width_;
            for (int x = 0; x < width_; ++x, ++i) {
                float px[D];
                for (int c = 0; c < D; ++c) px[c] = src[x * C + c];
                int n = count_[i];
                float* base = modes_.data() + i * P;
                bool background = false;
                int owner = -1;
                float before = 0; // weight of the modes ahead of mode k
                for (int k = 0; k < n; ++k) {
                    const float* m = base + k * plane;
                    float d2 = 0;
                    for (int c = 0; c < D; ++c) {
                        const float d = px[c] - m[2 + c];
                        d2 += d * d;
                    }
                    if (!background && before < kBackgroundShare && d2 < tb * m[1])
                        background = true;
                    if constexpr (Learn) {
                        if (d2 < tg * m[1]) {
                            owner = k;
                            break;
                        }
                    } else if (background) {
                        break;
                    }
                    before += m[0];
                    if (!Learn && before >= kBackgroundShare) break;
                }
                uint8_t label = kMaskBackground;
                if (!background)
                    label = params_.detectShadows && IsShadow<D>(px, base, plane, n, tb)
                                ? kMaskShadow
                                : kMaskForeground;
                out[x] = label;
                if constexpr (Learn) {
                    Update<D>(px, base, plane, n, owner, alpha, soleRho);
                    count_[i] = static_cast<uint8_t>(n);
                }
            }
        }
    }

    template <int D>
    static bool IsShadow(const float* px, const float* base, size_t plane, int n, float tb) {
        float before = 0;
        for (int k = 0; k < n && before < kBackgroundShare; ++k) {
            const float* m = base + k * plane;
            float dot = 0, norm = 0;
            for (int c = 0; c < D; ++c) {
                dot += px[c] * m[2 + c];
                norm += m[2 + c] * m[2 + c];
            }
            if (norm > 0) {
                const float a = dot / norm;
                if (a >= kShadowTau && a <= 1.0f) {
                    float dist = 0;
                    for (int c = 0; c < D; ++c) {
                        const float d = px[c] - a * m[2 + c];
                        dist += d * d;
                    }
                    if (dist < tb * m[1] * a * a) return true;
                }
            }
            before += m[0];
        }
        return false;
    }

    template <int D> static void SwapModes(float* a, float* b) {
        for (int c = 0; c < 2 + D; ++c) std::swap(a[c], b[c]);
    }

    template <int D>
    static void Update(const float* px, float* base, size_t plane, int& n, int owner, float alpha,
                       float soleRho) {
        const float keep = 1.0f - alpha, prior = alpha * kComplexityPrior;
        if (n == 1 && owner == 0) {
            // The common still pixel: its one mode keeps weight 1 after normalising,
            // and its weight before normalising was 1 - prior.
            float* m = base;
            const float rho = soleRho;
            float d2 = 0;
            for (int c = 0; c < D; ++c) {
                const float d = px[c] - m[2 + c];
                m[2 + c] += rho * d;
                d2 += d * d;
            }
            m[1] = std::clamp(m[1] + rho * (d2 - m[1]), kVarMin, kVarMax);
            return;
        }
        for (int k = 0; k < n; ++k) base[k * plane] = base[k * plane] * keep - prior;
        int moved;
        if (owner >= 0) {
            float* m = base + owner * plane;
            m[0] += alpha;
            const float rho = std::min(1.0f, alpha / m[0]);
            float d2 = 0;
            for (int c = 0; c < D; ++c) {
                const float d = px[c] - m[2 + c];
                m[2 + c] += rho * d;
                d2 += d * d;
            }
            m[1] = std::clamp(m[1] + rho * (d2 - m[1]), kVarMin, kVarMax);
            moved = owner;
        } else {
            moved = n < kModes ? n++ : n - 1;
            float* m = base + moved * plane;
            m[0] = alpha;
            m[1] = kVarInit;
            for (int c = 0; c < D; ++c) m[2 + c] = px[c];
        }
        for (; moved > 0 && base[moved * plane] > base[(moved - 1) * plane]; --moved)
            SwapModes<D>(base + moved * plane, base + (moved - 1) * plane);
        while (n > 0 && base[(n - 1) * plane] <= 0) --n;
        float total = 0;
        for (int k = 0; k < n; ++k) total += base[k * plane];
        if (total > 0 && total != 1.0f) {
            const float scale = 1.0f / total;
            for (int k = 0; k < n; ++k) base[k * plane] *= scale;
        }
    }

    Mog2Params params_;
    int width_, height_, channels_, dims_;
    size_t pixels_;
    long long frames_ = 0;
    ZeroedBuffer<uint8_t> count_;
    ZeroedBuffer<float> modes_;
};

} // namespace

std::unique_ptr<BackgroundMethod> MakeMog2(const Mog2Params& p, int width, int height,
                                           int channels) {
    return std::make_unique<Mog2>(p, width, height, channels);
}

} // namespace ombrix
