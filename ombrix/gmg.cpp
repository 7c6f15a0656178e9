// Per-pixel Bayesian segmentation (Godbehere, Matsukawa and Goldberg 2012): each
// pixel keeps a sparse histogram of quantised colours. The first
// `initializationFrames` learning frames build it with equal weights, and the mask
// stays all background meanwhile. Afterwards a colour's posterior of being
// foreground follows from its histogram weight, a background prior and a flat
// foreground likelihood; thresholding it at the decision threshold and a 3 x 3
// opening then closing give the mask, and only background pixels update their
// histogram, by an exponential forgetting at the learning rate. Pixels whose own
// posterior says background update in the pass that classifies them, so that a
// learning frame reads the model once as a frozen one does; the few specks the
// opening turns to background update after it.
//
// The posterior test reduces to one weight limit per frame: foreground when
// weight < (1 - t)(1 - prior) u / (t prior), with t the threshold. A frozen model's test
// is then a set test: background when the colour is one of the pixel's entries at or above
// that limit. The first frozen frame gathers each pixel's set into 8 bytes: for grey, a bit
// for each of the 64 levels; for colour, the heaviest colour and a bit for each colour
// within one level of it on every channel (3 x 3 x 3), which holds the spread of a
// camera's noise, and a flag for background colours beyond. Frozen frames test those bits
// without a branch instead of searching the 32-byte histogram.
//
// A steady picture (no noise, as from a test pattern) need not read the histograms while
// learning: each pixel's head, 2 bytes, tells its heaviest colour. While initialising, a pixel
// whose colour is its head only counts the frame, to be added to that entry before any other
// change; after it, a pixel holding one entry at the fixed point of the learning step, whose
// colour is that entry's, is background and would learn nothing. The AVX2 loops test 8 heads
// at a time, and keep them only in rows where that spares work: a noisy row stops keeping
// them and tries again now and then.
//
// For the light estimate, the pixels it samples also keep the mean of the values they saw near
// their heaviest colour: a level's centre is up to half a level off a noise-free value.
#include "ombrix/avx2_available.h"
#include "ombrix/background_method.h"
#include "ombrix/gmg_rows.h"
#include "ombrix/light_compensation.h"
#include "ombrix/mask_bits.h"
#include "ombrix/thread_pool.h"
#include "ombrix/zeroed_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace ombrix {
namespace {

using namespace gmg;

constexpr double kBackgroundPrior = 0.8;    // prior probability of background
constexpr double kForegroundLikelihood = 1; // flat likelihood of a colour under foreground
constexpr double kDefaultRate = 0.025;      // forgetting rate after initialisation

class Gmg final : public BackgroundMethod, private ModelShape {
public:
    Gmg(const GmgParams& p, int width, int height, int channels)
        : ModelShape(width, height, channels)
        , params_(p)
        , count_(pixels_)
        , features_(pixels_ * kFeatures)
        , binary_(pixels_)
        , words_(mask_bits::Words(width))
        , before_(static_cast<size_t>(words_) * height)
        , bits_(before_.size())
        , bitsScratch_(before_.size())
        , frozen_(pixels_)
        , head_(pixels_)
        , pending_(pixels_)
        , rowHeads_(static_cast<size_t>(height), kRowProbe)
        , light_(width, height, dims_)
        , seen_(light_.SamplePixels().size()) {
        const double t = p.decisionThreshold;
        const double limit =
            (1 - t) * (1 - kBackgroundPrior) * kForegroundLikelihood / (t * kBackgroundPrior);
        weightLimit_ = static_cast<uint32_t>(std::min(1.0, limit) * kOne);
        initStep_ = static_cast<uint32_t>(std::lround(double(kOne) / p.initializationFrames));
        initStep_ = std::max<uint32_t>(initStep_, 1);
    }

    void Apply(const FrameView& given, double rate, const MaskView& mask) override {
        const bool initialising = trained_ < params_.initializationFrames;
        const double alpha = rate < 0 ? kDefaultRate : rate;
        const auto step = static_cast<uint32_t>(std::lround(alpha * kOne));
        if (!initialising && pendingLive_) {
            ParallelRows(height_, 8, [&](int y0, int y1) { Settle(y0, y1); });
            std::fill(rowHeads_.begin(), rowHeads_.end(), kRowProbe);
            pendingLive_ = false;
            steadyStep_ = 0; // no head is known
        }
        const FrameView frame =
            light_.Judge(given, initialising ? rate != 0 : step > 0,
                         [&](size_t i, float* colour) { return Reference(i, colour); });
        const bool frozen = !initialising && step == 0;
        if (!frozen) frozenReady_ = false; // the model may change from here
        if (initialising) {
            if (rate != 0) {
                ParallelRows(height_, 8, [&](int y0, int y1) { Accumulate(frame, y0, y1); });
                pendingLive_ = true;
                ++trained_;
                ++learningFrames_;
                RememberSamples(frame, true, initStep_);
            }
            for (int y = 0; y < height_; ++y) std::fill_n(mask.Row(y), width_, kMaskBackground);
            return;
        }
        if (frozen && !frozenReady_) {
            ParallelRows(height_, 8, [&](int y0, int y1) { GatherFrozen(y0, y1); });
            frozenReady_ = true;
        }
        ParallelRows(height_, 8, [&](int y0, int y1) {
            if (frozen)
                ClassifyFrozen(frame, y0, y1);
            else
                Classify(frame, step, y0, y1);
        });
        if (!frozen) {
            steadyStep_ = step;
            ++learningFrames_;
        }
        // Opening removes specks, closing fills pinholes, on the mask packed into bits.
        ParallelRows(height_, 8, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y)
                mask_bits::Pack(binary_.data() + static_cast<size_t>(y) * width_, width_,
                                BitRow(before_, y));
        });
        Morph<true>(before_);
        Morph<false>(bits_);
        Morph<false>(bits_);
        Morph<true>(bits_);
        ParallelRows(height_, 8, [&](int y0, int y1) {
            const bool fast = Avx2Available();
            for (int y = y0; y < y1; ++y) {
                const uint64_t* after = BitRow(bits_, y);
                mask_bits::Unpack(after, width_, mask.Row(y));
                if (step == 0) continue;
                // The specks the opening took away learn too: their own posterior said
                // foreground, so Classify left them.
                const uint64_t* before = BitRow(before_, y);
                for (int w = 0; w < words_; ++w)
                    for (uint64_t specks = before[w] & ~after[w]; specks; specks &= specks - 1) {
                        const int x = w * 64 + __builtin_ctzll(specks);
                        const size_t i = static_cast<size_t>(y) * width_ + x;
                        Feature* f = features_.data() + i * kFeatures;
                        const uint16_t colour = Quantise(frame.rows[y] + x * channels_);
                        if (fast)
                            (void)LearnAvx2(f, count_[i], colour, step, 0);
                        else
                            Forget(i, f, Find(f, count_[i], colour), colour, step);
                        head_[i] = 0;
                    }
            }
        });
        if (step > 0) RememberSamples(frame, false, step);
    }

    size_t ModelBytes() const override { return count_.bytes() + features_.bytes(); }

    void AppendState(std::vector<uint8_t>& out) const override {
        AppendBytes(out, &trained_, 1);
        AppendBytes(out, count_.data(), count_.size());
        const size_t features = out.size();
        AppendBytes(out, features_.data(), features_.size());
        // The steps still pending, on their heaviest entries.
        for (size_t i = 0; i < pixels_; ++i)
            if (pending_[i]) {
                const uint16_t w = HeaviestWeight(i);
                std::memcpy(out.data() + features + (i * kFeatures) * sizeof(Feature) +
                                offsetof(Feature, weight),
                            &w, sizeof w);
            }
        AppendBytes(out, seen_.data(), seen_.size());
    }

    void SetLightCompensation(bool on) override { light_.SetEnabled(on); }

private:
    // The level of value c (0 to dims - 1) of the quantised colour q.
    int Level(uint16_t q, int c) const { return dims_ == 1 ? q : (q >> (4 * (2 - c))) & 15; }
    // Whether quantised colours a and b lie within one level of each other on every value.
    bool Near(uint16_t a, uint16_t b) const {
        bool near = true;
        for (int c = 0; c < dims_; ++c) near = near && std::abs(Level(a, c) - Level(b, c)) <= 1;
        return near;
    }

    // The background colour the model is sure of at pixel i, for the light estimate: where
    // the heaviest colour and the colours next to it hold at least half of the pixel's
    // weight, the mean of the values seen there when the pixel is sampled and those values
    // account for half of that weight, else the weighted mean of those colours' centres.
    // The centres alone put a noise-free value up to half a level off, the same way on
    // every frame: on a picture of flat colours a light fitted to that offset would beat
    // the light that holds.
    bool Reference(size_t i, float* colour) const {
        const Feature* f = features_.data() + i * kFeatures;
        const int n = count_[i];
        if (n == 0) return false;
        const float width = channels_ == 1 ? 4.0f : 16.0f;
        uint32_t total = 0, held = 0;
        float sum[3] = {};
        for (int k = 0; k < n; ++k) {
            const uint32_t weight = k == 0 ? HeaviestWeight(i) : f[k].weight;
            total += weight;
            if (!Near(f[k].colour, f[0].colour)) continue;
            held += weight;
            for (int c = 0; c < dims_; ++c)
                sum[c] += static_cast<float>(weight) *
                          (static_cast<float>(Level(f[k].colour, c)) + 0.5f) * width;
        }
        if (held == 0 || 2 * held < total) return false;
        const std::vector<size_t>& pixels = light_.SamplePixels();
        const auto at = std::lower_bound(pixels.begin(), pixels.end(), i);
        if (at != pixels.end() && *at == i) {
            const Seen& s = seen_[static_cast<size_t>(at - pixels.begin())];
            if (Near(static_cast<uint16_t>(s.colour), f[0].colour) &&
                2 * s.weight * kOne >= static_cast<float>(held)) {
                for (int c = 0; c < dims_; ++c) colour[c] = s.sum[c] / s.weight;
                return true;
            }
        }
        for (int c = 0; c < dims_; ++c) colour[c] = sum[c] / static_cast<float>(held) - 0.5f;
        return true;
    }

    // Adds what the sampled pixels that learnt from `frame` saw to seen_, at the weight the
    // histogram gave their colour (`add` / kOne), after the decay it gave every colour
    // (none while initialising): the values within one level of the pixel's heaviest colour.
    // A heaviest colour two levels or more from the one the sums began at (the background
    // changed) starts them afresh.
    void RememberSamples(const FrameView& frame, bool initialising, uint32_t add) {
        const std::vector<size_t>& pixels = light_.SamplePixels();
        const float share = static_cast<float>(add) / kOne, keep = initialising ? 1 : 1 - share;
        for (size_t k = 0; k < pixels.size(); ++k) {
            const size_t i = pixels[k];
            const int y = static_cast<int>(i / width_), x = static_cast<int>(i % width_);
            if (!initialising && mask_bits::Bit(BitRow(before_, y), x) &&
                mask_bits::Bit(BitRow(bits_, y), x))
                continue; // foreground: not learnt
            Seen& s = seen_[k];
            for (int c = 0; c < dims_; ++c) s.sum[c] *= keep;
            s.weight *= keep;
            if (count_[i] == 0) continue;
            const uint16_t heaviest = features_[i * kFeatures].colour;
            if (!Near(static_cast<uint16_t>(s.colour), heaviest)) s = {.colour = heaviest};
            const uint8_t* p = frame.rows[y] + x * channels_;
            if (!Near(Quantise(p), heaviest)) continue;
            for (int c = 0; c < dims_; ++c) s.sum[c] += share * p[c];
            s.weight += share;
        }
    }

    // The weight of pixel i's heaviest entry with its pending initialisation steps.
    uint16_t HeaviestWeight(size_t i) const {
        return Raised(features_[i * kFeatures].weight, uint64_t{pending_[i]} * initStep_);
    }

    // Whether the AVX2 loops keep the heads of row y this frame: a plain row tries again every
    // kProbeEvery learning frames.
    bool KeepsHeads(int y) {
        uint8_t& r = rowHeads_[y];
        if (r == kRowPlain && (learningFrames_ + static_cast<unsigned>(y)) % kProbeEvery == 0)
            r = kRowProbe;
        return r != kRowPlain;
    }

    // After row y kept its heads and `fast` of its groups of 8 pixels went the short way:
    // fewer than half, and the row goes plain (a noisy picture, where keeping them costs more
    // than it spares). A probe, whose heads were unknown, and a frame that set every head
    // (not `judged`) say nothing yet.
    void KeptHeads(int y, int fast, bool judged) {
        uint8_t& r = rowHeads_[y];
        if (r == kRowProbe || !judged) {
            r = kRowKept;
        } else if (2 * fast < width_ / 8) {
            r = kRowPlain;
            Settle(y, y + 1);
        }
    }

    // Puts the pending initialisation steps of rows [y0, y1) on their entries; no head is
    // known afterwards.
    void Settle(int y0, int y1) {
        const size_t end = static_cast<size_t>(y1) * width_;
        for (size_t i = static_cast<size_t>(y0) * width_; i < end; ++i) {
            if (pending_[i]) features_[i * kFeatures].weight = HeaviestWeight(i);
            pending_[i] = 0;
            head_[i] = 0;
        }
    }

    uint16_t Quantise(const uint8_t* p) const {
        return channels_ == 1 ? QuantiseAs<1>(p) : QuantiseAs<3>(p);
    }

    int Find(const Feature* f, int n, uint16_t colour) const {
        for (int k = 0; k < n; ++k)
            if (f[k].colour == colour) return k;
        return -1;
    }

    // Adds `weight` to the pixel's entry for `colour`, making room by dropping the
    // lightest entry when full; keeps heavier entries first so lookups end early.
    void Add(size_t i, uint16_t colour, uint32_t weight) {
        Feature* f = features_.data() + i * kFeatures;
        int n = count_[i];
        int k = Find(f, n, colour);
        if (k < 0) {
            if (n < kFeatures)
                k = n++;
            else
                k = n - 1;
            f[k] = {colour, 0};
        }
        f[k].weight = static_cast<uint16_t>(std::min<uint32_t>(kOne, f[k].weight + weight));
        for (; k > 0 && f[k].weight > f[k - 1].weight; --k) std::swap(f[k], f[k - 1]);
        count_[i] = static_cast<uint8_t>(n);
    }

    // Each pixel of rows [y0, y1) adds initStep_ to its entry for its colour. While its colour
    // is its head, the heaviest entry's, the pixel only counts the steps in pending_: on a
    // steady picture most pixels leave their 32 bytes of entries unread and unwritten.
    void Accumulate(const FrameView& frame, int y0, int y1) {
        const int c = channels_;
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            const size_t row = static_cast<size_t>(y) * width_;
            Feature* f = features_.data() + row * kFeatures;
            uint16_t* head = head_.data() + row;
            uint8_t* pending = pending_.data() + row;
            uint8_t* count = count_.data() + row;
            if (Avx2Available()) {
                const bool heads = KeepsHeads(y);
                int fast = 0;
                WithLayout([&]<int D, int C>() {
                    fast = heads ? AccumulateRowAvx2<C, true>(src, width_, f, count, head, pending,
                                                              initStep_)
                                 : AccumulateRowAvx2<C, false>(src, width_, f, count, head, pending,
                                                               initStep_);
                });
                if (heads) KeptHeads(y, fast, true);
                continue;
            }
            rowHeads_[y] = kRowKept;
            for (int x = 0; x < width_; ++x) {
                const uint16_t colour = Quantise(src + x * c);
                if (head[x] == (colour | kHeadKnown) && pending[x] < kMostPending) {
                    ++pending[x];
                    continue;
                }
                const size_t i = row + x;
                features_[i * kFeatures].weight = HeaviestWeight(i);
                pending[x] = 0;
                Add(i, colour, initStep_);
                head[x] = static_cast<uint16_t>(features_[i * kFeatures].colour | kHeadKnown);
            }
        }
    }

    // Whether `colour` is foreground at pixel i, by its histogram; with its entry.
    uint8_t Foreground(size_t i, uint16_t colour, int* entry = nullptr) const {
        const Feature* f = features_.data() + i * kFeatures;
        const int k = Find(f, count_[i], colour);
        if (entry) *entry = k;
        return (k < 0 ? 0 : f[k].weight) < weightLimit_ ? 1 : 0;
    }

    // Classifies the pixels of rows [y0, y1) into `binary_`, and the background ones forget at
    // `step` / kOne and add their colour. Where the last learning frame had the same step, a pixel
    // whose colour is its known head is background without reading its entries, which learning
    // would not change (a steady picture).
    void Classify(const FrameView& frame, uint32_t step, int y0, int y1) {
        const int c = channels_;
        const bool steady = step == steadyStep_;
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            const size_t row = static_cast<size_t>(y) * width_;
            uint8_t* b = binary_.data() + row;
            uint8_t* count = count_.data() + row;
            uint16_t* head = head_.data() + row;
            if (Avx2Available()) {
                Feature* f = features_.data() + row * kFeatures;
                const bool heads = KeepsHeads(y);
                int fast = 0;
                WithLayout([&]<int D, int C>() {
                    fast = heads ? ClassifyRowAvx2<C, true>(src, width_, f, count, step,
                                                            weightLimit_, b, head, steady)
                                 : ClassifyRowAvx2<C, false>(src, width_, f, count, step,
                                                             weightLimit_, b, head, steady);
                });
                if (heads) KeptHeads(y, fast, steady);
                continue;
            }
            rowHeads_[y] = kRowKept;
            for (int x = 0; x < width_; ++x) {
                const uint16_t colour = Quantise(src + x * c);
                if (steady && head[x] == (colour | kHeadKnown)) {
                    b[x] = 0;
                    continue;
                }
                const size_t i = row + x;
                Feature* f = features_.data() + i * kFeatures;
                int k = -1;
                b[x] = Foreground(i, colour, &k);
                if (!b[x]) {
                    Forget(i, f, k, colour, step);
                    head[x] =
                        k == 0 ? SteadyHead(f[0].weight, count[x], colour, step, weightLimit_) : 0;
                } else if (!steady) {
                    head[x] = 0;
                }
            }
        }
    }

    // The background colours of the pixels of rows [y0, y1) into `frozen_` (a limit of 0
    // makes every colour background: then every colour pixel asks its histogram).
    void GatherFrozen(int y0, int y1) {
        const size_t end = static_cast<size_t>(y1) * width_;
        for (size_t i = static_cast<size_t>(y0) * width_; i < end; ++i) {
            const Feature* f = features_.data() + i * kFeatures;
            uint64_t set = 0;
            if (channels_ == 1) {
                for (int k = 0; k < count_[i]; ++k)
                    if (f[k].weight >= weightLimit_) set |= uint64_t{1} << f[k].colour;
                if (weightLimit_ == 0) set = ~uint64_t{0};
            } else {
                const int n = count_[i];
                const uint16_t base = n > 0 ? f[0].colour : 0; // the heaviest
                set = uint64_t{base} << kBaseShift;
                for (int k = 0; k < n; ++k) {
                    if (f[k].weight < weightLimit_) continue;
                    const uint32_t cube = CubeIndex(f[k].colour, base);
                    set |= cube != kOutsideCube ? uint64_t{1} << cube : kBeyond;
                }
                if (weightLimit_ == 0) set |= kBeyond;
            }
            frozen_[i] = set;
        }
    }

    // Where the colour of levels (l0, l1, l2) lies in the 3 x 3 x 3 cube around the colour
    // `base` (0 to 26), or kOutsideCube; without a branch (levels below the base's wrap
    // round to large numbers).
    static uint32_t CubeIndex(uint32_t l0, uint32_t l1, uint32_t l2, uint32_t base) {
        const uint32_t d0 = l0 - ((base >> 8) & 15) + 1, d1 = l1 - ((base >> 4) & 15) + 1,
                       d2 = l2 - (base & 15) + 1;
        return (d0 < 3) & (d1 < 3) & (d2 < 3) ? d0 * 9 + d1 * 3 + d2 : kOutsideCube;
    }
    static uint32_t CubeIndex(uint16_t colour, uint32_t base) {
        return CubeIndex(colour >> 8, (colour >> 4) & 15, colour & 15, base);
    }

    // The frozen model's test through `frozen_`.
    void ClassifyFrozen(const FrameView& frame, int y0, int y1) {
        if (channels_ == 1)
            ClassifyFrozen<1>(frame, y0, y1);
        else if (channels_ == 3)
            ClassifyFrozen<3>(frame, y0, y1);
        else
            ClassifyFrozen<4>(frame, y0, y1);
    }
    template <int C> void ClassifyFrozen(const FrameView& frame, int y0, int y1) {
        const int width = width_; // not read again after each byte stored
        const bool fast = Avx2Available();
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = frame.rows[y];
            const size_t row = static_cast<size_t>(y) * width;
            const uint64_t* sets = frozen_.data() + row;
            uint8_t* b = binary_.data() + row;
            // A pass without branches; colours beyond the cube of a pixel that has some
            // background there ask the histogram after it.
            uint64_t beyond = 0;
            bool beyondFast = false;
            const int from = fast ? FrozenRowAvx2<C>(src, sets, width, b, beyondFast) : 0;
            if (beyondFast) beyond = kBeyond;
            for (int x = from; x < width; ++x) {
                const uint64_t set = sets[x];
                const uint8_t* p = src + x * C;
                uint64_t in;
                if constexpr (C == 1) {
                    in = set >> QuantiseAs<1>(p);
                } else {
                    const uint32_t cube = CubeIndex(p[0] >> 4u, p[1] >> 4u, p[2] >> 4u,
                                                    static_cast<uint32_t>(set >> kBaseShift));
                    in = cube != kOutsideCube ? set >> (cube & 31) : 0;
                }
                b[x] = static_cast<uint8_t>(~in & 1);
                beyond |= set & kBeyond & (0 - (~in & 1));
            }
            if (!beyond) continue;
            for (int x = 0; x < width; ++x)
                if (b[x] && (sets[x] & kBeyond)) {
                    const size_t i = row + x;
                    const uint16_t colour = QuantiseAs<C>(src + x * C);
                    b[x] = fast ? ForegroundAvx2(features_.data() + i * kFeatures, count_[i],
                                                 colour, weightLimit_)
                                : Foreground(i, colour);
                }
        }
    }

    // Decays pixel i's entries and adds `colour`, found at entry k (or -1). Weights
    // decay rounding up, so unused entries reach zero and are dropped. Decay keeps the
    // order of the weights, so zeros gather at the end, and entries past the count
    // hold weight zero, so every entry decays in one fixed loop.
    void Forget(size_t i, Feature* f, int k, uint16_t colour, uint32_t step) {
        for (int e = 0; e < kFeatures; ++e) {
            const uint32_t w = f[e].weight;
            f[e].weight = static_cast<uint16_t>(w - ((w * step + 0xFFFF) >> 16));
        }
        int n = count_[i];
        while (n > 0 && f[n - 1].weight == 0) --n;
        if (k >= n) k = -1; // its weight decayed to zero
        if (k < 0) {
            k = n < kFeatures ? n++ : n - 1;
            f[k] = {colour, 0};
        }
        f[k].weight = static_cast<uint16_t>(std::min(kOne, f[k].weight + step));
        for (; k > 0 && f[k].weight > f[k - 1].weight; --k) std::swap(f[k], f[k - 1]);
        count_[i] = static_cast<uint8_t>(n);
    }

    // Row y of a packed mask.
    uint64_t* BitRow(const ZeroedBuffer<uint64_t>& bits, int y) const {
        return bits.data() + static_cast<size_t>(y) * words_;
    }

    // 3 x 3 erosion (or dilation) of the packed mask `from` into bits_, as a row pass into
    // bitsScratch_ and a column pass.
    template <bool Erode> void Morph(const ZeroedBuffer<uint64_t>& from) {
        ParallelRows(height_, 64, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y)
                mask_bits::RowPass<Erode>(BitRow(from, y), BitRow(bitsScratch_, y), width_);
        });
        ParallelRows(height_, 64, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y)
                mask_bits::ColumnPass<Erode>(
                    BitRow(bitsScratch_, std::max(y - 1, 0)), BitRow(bitsScratch_, y),
                    BitRow(bitsScratch_, std::min(y + 1, height_ - 1)), BitRow(bits_, y), words_);
        });
    }

    GmgParams params_;
    int trained_ = 0;
    uint32_t weightLimit_ = 0, initStep_ = 1;
    ZeroedBuffer<uint8_t> count_;
    ZeroedBuffer<Feature> features_;
    // Per-frame work, not model: each pixel's test, 0 or 1, and packed (before_) and after the
    // opening and closing (bits_).
    ZeroedBuffer<uint8_t> binary_;
    int words_;
    ZeroedBuffer<uint64_t> before_, bits_, bitsScratch_;
    ZeroedBuffer<uint64_t> frozen_; // the frozen model's colour sets
    bool frozenReady_ = false;
    // Each pixel's head: its heaviest colour with kHeadKnown, where that is known without
    // reading its entries, else 0. While initialising, the heaviest colour and pending_ the
    // steps it has yet to add (pendingLive_: some may be). After it, the colour of a steady
    // pixel: one entry as heavy as the background needs, at its fixed point when learnt at
    // steadyStep_ (0: none is known).
    ZeroedBuffer<uint16_t> head_;
    ZeroedBuffer<uint8_t> pending_;
    bool pendingLive_ = false;
    uint32_t steadyStep_ = 0;
    // Whether the AVX2 loops keep each row's heads; learning frames so far.
    enum RowHeads : uint8_t { kRowPlain, kRowProbe, kRowKept };
    static constexpr unsigned kProbeEvery = 64;
    std::vector<uint8_t> rowHeads_;
    unsigned learningFrames_ = 0;
    LightCompensation light_;
    // At each pixel the light estimate samples: the sum of the values seen near its heaviest
    // colour, each at the weight the histogram gave it, and the sum of those weights.
    // colour: the heaviest colour when the sums began.
    struct Seen {
        float sum[3] = {};
        float weight = 0;
        uint32_t colour = 0;
    };
    std::vector<Seen> seen_;
};

} // namespace

std::unique_ptr<BackgroundMethod> MakeGmg(const GmgParams& p, int width, int height, int channels) {
    return std::make_unique<Gmg>(p, width, height, channels);
}

} // namespace ombrix
