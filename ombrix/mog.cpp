// Gaussian mixture per pixel (KaewTraKulPong and Bowden 2001): a fixed number of
// components ranked by weight over standard deviation; the leading components
// whose weights add up to the background ratio model the background. Learning
// follows the paper's two phases through the rate 1/min(frames, history):
// sufficient statistics first, then a window of `history` recent frames.
//
// A frozen model also takes as background a pixel whose colour it keeps as a component
// outside its background share when a background component of one of its eight neighbours
// matches it: a camera that shakes by a pixel moves every edge onto its neighbours, while
// something new in the picture matches no component of its own pixel.
//
// No component becomes narrower than the sensor noise (the noise sigma, 15 levels
// unless configured) along its own colour: the sample variance of a still pixel under a
// few levels of noise would otherwise leave a match window that a frozen model loses to
// the slow gain changes of a real camera, which move a colour along itself. Across its
// colour, where a gain does not move it, a component keeps at least 0.8 of the noise sigma,
// so that a new object of a colour near the background's brightness still stands out.
//
// A pixel's weights are kept as W_k times one per-pixel scale, so that decaying
// all weights by (1 - rate) is a single multiplication and a matched pixel writes
// only its matched component. Components live in planes, one plane per rank, in groups of
// 16 pixels (ombrix/mog_rows.h). A learning frame takes the pixels their leading component
// matches in a vector pass over the row, and finds the first matching component of the rest
// 8 pixels at a time where they are many. A frozen model is read from 4-byte entries made on
// its first frozen frame (ombrix/frozen_entries.h).
#include "ombrix/background_method.h"
#include "ombrix/frozen_entries.h"
#include "ombrix/light_compensation.h"
#include "ombrix/mog_rows.h"
#include "ombrix/thread_pool.h"
#include "ombrix/zeroed_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace ombrix {
namespace {

constexpr float kMatchSigmas2 = 2.5f * 2.5f; // a match lies within 2.5 deviations per channel
constexpr float kDefaultSigma = 15.0f;       // the sensor noise assumed when none is given
constexpr float kAnyShare = 2.0f;            // more than all weights together
constexpr float kAcrossSigma = 0.8f;         // the least deviation across a colour, in noise sigmas

class Mog final : public BackgroundMethod, private ModelShape {
public:
    Mog(const MogParams& p, int width, int height, int channels)
        : ModelShape(width, height, channels)
        , params_(p)
        , count_(pixels_)
        , scale_(pixels_)
        , plane_(mog::PlaneFloats(pixels_, dims_))
        // A line more, to start the planes on a line.
        , modes_(p.mixtures * plane_ + kLineFloats)
        , light_(width, height, dims_) {
        const float sigma = p.noiseSigma > 0 ? static_cast<float>(p.noiseSigma) : kDefaultSigma;
        varInit_ = sigma * sigma;
        varMin_ = varInit_ * kAcrossSigma * kAcrossSigma;
    }

    void Apply(const FrameView& frame, double rate, const MaskView& mask) override {
        const auto alpha = static_cast<float>(LearningRate(rate, frames_, params_.history));
        if (alpha > 0)
            frozenValid_ = false; // the model moves: the entries are made again when it stops
        else if (!frozen_.data())
            frozen_ = ZeroedBuffer<FrozenEntry>(pixels_);
        const auto measure = [&] {
            light_.Measure(frame, alpha > 0, [&](size_t i, float* colour) {
                // The leading component, when it holds at least half the weight.
                const Pixel p = PixelAt(i, dims_);
                if (count_[i] == 0 || !(p.At(0)[0] * scale_[i] >= 0.5f)) return false;
                for (int c = 0; c < dims_; ++c) colour[c] = p.At(0)[mog::MeanAt(c)];
                return true;
            });
        };
        if (alpha <= 0 && frozenValid_ && light_.Unchanged()) {
            // A frozen model only reads, and the light held on the last frame: the frame is
            // judged as it is while the estimate runs beside the workers' first bands, and
            // judged again in the rare frame where the light turns out changed.
            WithLayout([&]<int D, int C>() { Dispatch<D, C>(frame, alpha, mask, measure); });
            if (!light_.Unchanged())
                WithLayout(
                    [&]<int D, int C>() { Dispatch<D, C>(light_.Judged(frame), alpha, mask); });
        } else {
            measure();
            const FrameView judged = light_.Judged(frame);
            WithLayout([&]<int D, int C>() { Dispatch<D, C>(judged, alpha, mask); });
        }
        if (alpha <= 0) frozenValid_ = true;
    }

    size_t ModelBytes() const override {
        return count_.bytes() + scale_.bytes() + modes_.bytes() + frozen_.bytes();
    }

    void AppendState(std::vector<uint8_t>& out) const override {
        AppendBytes(out, &frames_, 1);
        AppendBytes(out, count_.data(), count_.size());
        AppendBytes(out, scale_.data(), scale_.size());
        AppendBytes(out, Planes(), params_.mixtures * plane_);
    }

    void SetLightCompensation(bool on) override { light_.SetEnabled(on); }

private:
    static constexpr size_t kLine = 64, kLineFloats = kLine / sizeof(float);

    // Plane 0, at the first line boundary of modes_.
    float* Planes() const {
        const auto at = reinterpret_cast<uintptr_t>(modes_.data());
        return modes_.data() + (kLine - at % kLine) % kLine / sizeof(float);
    }

    // One pixel's components: component k's weight W at At(k)[0], its variance at
    // At(k)[mog::kVarAt], its means at At(k)[mog::MeanAt(c)].
    struct Pixel {
        float* lead;
        size_t plane;
        float* At(int k) const { return lead + k * plane; }
    };

    Pixel PixelAt(size_t i, int dims) const { return {Planes() + mog::LaneOf(i, dims), plane_}; }

    // `beside()` runs on the calling thread beside the workers' first bands.
    template <int D, int C, class Beside = void (*)()>
    void Dispatch(
        const FrameView& frame, float alpha, const MaskView& m, Beside&& beside = [] {}) {
        ParallelRowsBeside(
            height_, 8,
            [&](int y0, int y1) {
                if (alpha > 0)
                    Rows<D, C, true>(frame, alpha, m, y0, y1);
                else
                    Rows<D, C, false>(frame, 0, m, y0, y1);
            },
            beside);
    }

    // The variance of the sphere a component's match window holds (its compact entry's limit).
    template <int D> float Inscribed(float var) const {
        return D == 1 ? std::max(var, varInit_) : var;
    }

    // True when component a ranks before b: larger weight over deviation.
    static bool Fitter(const float* a, const float* b) {
        return a[0] * a[0] * b[mog::kVarAt] > b[0] * b[0] * a[mog::kVarAt];
    }

    template <int D, int C, bool Learn>
    void Rows(const FrameView& frame, float alpha, const MaskView& mask, int y0, int y1) {
        const float matchScale = kMatchSigmas2 * D;
        const float ratio = static_cast<float>(params_.backgroundRatio);
        // The entries' code reaches variances of 16 times a new component's.
        const float scale = std::sqrt(matchScale * 16.0f * varInit_) / 127.0f;
        const bool compact = !Learn && frozenValid_;
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            uint8_t* out = mask.Row(y);
            const size_t row = static_cast<size_t>(y) * width_;
            // Frozen, the first component decides a pixel it matches (nothing ranks before
            // it): the first frozen frame records it compactly for the later ones.
            // Learning, the first component takes the pixels it matches (a background
            // whenever the ratio is positive) in the row pass, and the rest find their
            // component in runs of 8 where they are many.
            if (Learn && ratio > 0) {
                const mog::StillStep step{alpha, matchScale, varInit_, varMin_};
                mog::StillRow<D, C>(src, count_.data() + row, scale_.data() + row, Planes(), row,
                                    step, out, width_);
                mog::FullRow<D, C>(src, count_.data() + row, scale_.data() + row, Planes(), plane_,
                                   row, step, out, FetchOthers<D>(out, row), width_,
                                   [&](int x, int match, float d2, float before) {
                                       float px[D];
                                       for (int c = 0; c < D; ++c) px[c] = src[x * C + c];
                                       out[x] = match >= 0 && before < ratio ? kMaskBackground
                                                                             : kMaskForeground;
                                       const size_t i = row + x;
                                       Update<D>(px, PixelAt(i, D), count_[i], i, match, d2, alpha);
                                   });
                continue;
            }
            if (compact)
                FrozenRow<D, C>(src, frozen_.data() + row, scale, out, width_);
            else if (!Learn)
                for (int x = 0; x < width_; ++x) {
                    const float* lead = PixelAt(row + x, D).At(0);
                    float mean[D];
                    for (int c = 0; c < D; ++c) mean[c] = lead[mog::MeanAt(c)];
                    frozen_[row + x] =
                        count_[row + x] > 0 && ratio > 0
                            ? EncodeEntry<D>(mean, matchScale * Inscribed<D>(lead[mog::kVarAt]),
                                             scale)
                            : FrozenEntry{};
                }
            for (int x = compact ? NextUndecided(out, 0, width_) : 0; x < width_;
                 x = compact ? NextUndecided(out, x + 1, width_) : x + 1) {
                const size_t i = row + x;
                float px[D];
                for (int c = 0; c < D; ++c) px[c] = src[x * C + c];
                const int n = count_[i];
                const Pixel p = PixelAt(i, D);
                const float s = scale_[i];
                float before, matchD2 = 0;
                const int match =
                    mog::FirstMatch<D>(px, p.lead, plane_, n, s, matchScale, varInit_,
                                       Learn ? mog::kAnyBefore : ratio, matchD2, before);
                bool background = match >= 0 && before < ratio;
                if constexpr (!Learn) {
                    // Neighbours' models are read only while nothing learns.
                    if (!background && Matches<D>(px, p, n, matchScale, varInit_, s, kAnyShare) &&
                        NeighbourExplains<D>(px, x, y, matchScale, ratio))
                        background = true;
                }
                out[x] = background ? kMaskBackground : kMaskForeground;
                if constexpr (Learn) Update<D>(px, p, n, i, match, matchD2, alpha);
            }
        }
    }

    // Asks for the lines of the other ranks' components of the pixels left undecided in the row
    // from pixel `row` on (those pixels lie scattered and their planes far apart, which the
    // processor's own fetching does not foresee), and returns the first such pixel.
    template <int D> int FetchOthers(const uint8_t* out, size_t row) const {
        constexpr size_t kGroup = mog::kLanes * (2 + D);
        const int first = NextUndecided(out, 0, width_);
        for (int x = first; x < width_;) {
            const size_t group = (row + x) / mog::kLanes;
            const float* lead = Planes() + group * kGroup;
            for (int k = 1; k < params_.mixtures; ++k)
                for (size_t f = 0; f < kGroup; f += mog::kLanes)
                    __builtin_prefetch(lead + k * plane_ + f);
            x = NextUndecided(out, static_cast<int>((group + 1) * mog::kLanes - row), width_);
        }
        return first;
    }

    // Whether one of the first components of a pixel's model (`n` in all, weights W times
    // `s`, taken until their weights reach `share`) matches px.
    template <int D>
    static bool Matches(const float* px, const Pixel& p, int n, float matchScale, float along,
                        float s, float share) {
        float before = 0;
        for (int k = 0; k < n && before < share; ++k) {
            float d2;
            if (mog::Match<D>(px, p.At(k), matchScale, along, d2)) return true;
            before += p.At(k)[0] * s;
        }
        return false;
    }

    // Whether a background component of one of the eight neighbours matches px.
    template <int D>
    bool NeighbourExplains(const float* px, int x, int y, float matchScale, float ratio) {
        for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height_ - 1); ++ny)
            for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width_ - 1); ++nx) {
                const size_t j = static_cast<size_t>(ny) * width_ + nx;
                if ((nx != x || ny != y) && Matches<D>(px, PixelAt(j, D), count_[j], matchScale,
                                                       varInit_, scale_[j], ratio))
                    return true;
            }
        return false;
    }

    // mog::StillPixel takes the same steps for a pixel its leading component matches.
    template <int D>
    void Update(const float* px, const Pixel& p, int n, size_t i, int match, float d2,
                float alpha) {
        float s = scale_[i] * (1.0f - alpha);
        if (s < mog::kRescaleBelow) {
            for (int k = 0; k < n; ++k) p.At(k)[0] *= s;
            s = 1.0f;
        }
        int moved;
        if (match >= 0) {
            mog::Follow<D>(px, p.At(match), s, d2, alpha, varMin_);
            moved = match;
        } else {
            // The least fit component makes room for one centred on the pixel.
            moved = n < params_.mixtures ? n++ : n - 1;
            float* g = p.At(moved);
            g[0] = alpha / s;
            g[mog::kVarAt] = varInit_;
            for (int c = 0; c < D; ++c) g[mog::MeanAt(c)] = px[c];
            float total = 0;
            for (int k = 0; k < n; ++k) total += p.At(k)[0];
            s = 1.0f / total;
            count_[i] = static_cast<uint8_t>(n);
        }
        for (; moved > 0 && Fitter(p.At(moved), p.At(moved - 1)); --moved) {
            float* a = p.At(moved);
            float* b = p.At(moved - 1);
            std::swap(a[0], b[0]);
            std::swap(a[mog::kVarAt], b[mog::kVarAt]);
            for (int c = 0; c < D; ++c) std::swap(a[mog::MeanAt(c)], b[mog::MeanAt(c)]);
        }
        scale_[i] = s;
    }

    MogParams params_;
    float varInit_ = 0; // variance of a new component, and the least along its colour
    float varMin_ = 0;  // the least variance across its colour
    long long frames_ = 0;
    ZeroedBuffer<uint8_t> count_;
    ZeroedBuffer<float> scale_;
    size_t plane_; // floats of one rank's plane
    ZeroedBuffer<float> modes_;
    // The frozen model's compact entries, allocated on the first frozen frame.
    ZeroedBuffer<FrozenEntry> frozen_;
    bool frozenValid_ = false;
    LightCompensation light_;
};

} // namespace

std::unique_ptr<BackgroundMethod> MakeMog(const MogParams& p, int width, int height, int channels) {
    return std::make_unique<Mog>(p, width, height, channels);
}

} // namespace ombrix
