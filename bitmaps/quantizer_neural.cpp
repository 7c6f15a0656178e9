/*
 * Trains a line of neurons on sampled pixels and then answers nearest-colour queries from them.
 * Build runs the stages in a fixed order: Learn moves the neurons, Unbias brings them back to byte
 * range, and BuildIndex sorts them and fills greenIndex_. While learning, the colours live in
 * separate component arrays shared by Contest, AlterSingle and AlterNeighbours, and Learn copies
 * them back at the end. Search and MapRow read the sorted network and its index, so they need a
 * finished Build.
 */
#include "bitmaps/quantizer_neural.h"

#include "settings/errors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vistrel {

namespace {

constexpr int kCycles = 100;          // learning cycles: alpha and radius shrink 100 times
constexpr int kInitAlpha = 1024;      // learning rate, scaled by 1024
constexpr int kRadiusBias = 64;       // radius scaled by 64
constexpr int kRadiusDecrease = 30;   // radius loses 1/30 per cycle
constexpr int kRadBias = 256;         // radpower fraction scale
constexpr int kAlphaRadBias = 262144; // kInitAlpha x kRadBias
constexpr int kIntBias = 65536;       // frequency scale
constexpr int kBeta = kIntBias >> 10; // frequency gain of the closest neuron
constexpr int kBetaGamma = kIntBias;  // bias loss of the closest neuron

} // namespace

// The result divides the pixel count in Learn, so 1 samples as many pixels as the picture has.
// Automatic quality gives 1924000 / 148000 + 2 = 15 for 150000 pixels; an explicit quality of 100
// gives 1, 50 gives 15 and 0 gives 30.
int TVXNeuralNet::SamplingFactor(int64_t pixels, int quality) {
    if (quality == -1) {
        if (pixels < 2000) return 1;
        const double f =
            std::nearbyint((static_cast<double>(pixels) * 13.0 - 26000.0) / 148000.0 + 2.0);
        return static_cast<int>(std::clamp(f, 1.0, 30.0));
    }
    const int q = std::clamp(quality, 0, 100);
    return static_cast<int>(std::trunc((100 - q) / 100.0 * 29.0)) + 1;
}

int TVXNeuralNet::SampleStep(int64_t pixels) {
    // Steps by a prime that does not divide the byte count, so the samples spread over
    // the whole picture instead of repeating a short cycle.
    const int64_t length = pixels * 3;
    // A picture of 499 pixels has 1497 bytes, a multiple of 499, and therefore steps by 491. The
    // last resort, 503, is returned without a test.
    if (length % 499 != 0) return 499;
    if (length % 491 != 0) return 491;
    if (length % 487 != 0) return 487;
    return 503;
}

TVXNeuralNet::TVXNeuralNet(int colours, int samplingFactor)
    : n_(colours)
    , factor_(std::clamp(samplingFactor, 1, 30)) {
    // Must come before the divisions by n_ below.
    if (colours < 1) throw EVXException("Invalid color count");
    initRad_ = n_ / 8;
    network_.resize(static_cast<size_t>(n_));
    freq_.assign(static_cast<size_t>(n_), kIntBias / n_);
    bias_.assign(static_cast<size_t>(n_), 0);
    radPower_.assign(static_cast<size_t>(initRad_), 0);
    // The neurons start as an even gray ramp in the scaled range: with 256 neurons, neuron i
    // starts at 16 x i. A picture without pixels keeps this ramp as its palette.
    for (int i = 0; i < n_; ++i) {
        const int v = static_cast<int>((static_cast<int64_t>(i) * 4096) / n_);
        network_[i] = Neuron{v, v, v, i};
    }
}

void TVXNeuralNet::Build(const TVXPictureRows& picture, TRGB* palette) {
    Learn(picture);
    Unbias();
    // The palette is written before BuildIndex reorders the network; afterwards only the index
    // field links a neuron to its palette entry.
    for (int i = 0; i < n_; ++i)
        palette[i] = TRGB{static_cast<uint8_t>(network_[i].b), static_cast<uint8_t>(network_[i].g),
                          static_cast<uint8_t>(network_[i].r)};
    BuildIndex();
}

// Fills a parabolic fall-off by distance from the winner. With rad 4 and alpha 1024, distance 0
// gets 262144, the full kAlphaRadBias, and distance 2 gets 1024 x 192 = 196608. With rad 0 the
// loop does not run, so rad2 is never a zero divisor.
void TVXNeuralNet::SetRadPower(int rad, int alpha) {
    const int64_t rad2 = static_cast<int64_t>(rad) * rad;
    for (int j = 0; j < rad; ++j)
        radPower_[j] = static_cast<int32_t>(
            alpha * (((rad2 - static_cast<int64_t>(j) * j) * kRadBias) / rad2));
}

int TVXNeuralNet::Contest(int b, int g, int r) {
    // The closest neuron gains frequency; the winner is the closest after subtracting
    // each neuron's bias (bias >> 12, floor division), which favours neurons that win
    // seldom. Distances and the frequency decay are one plain pass over the arrays, the
    // two smallest distances (first on ties) a second.
    int32_t* dist = dist_.data();
    int32_t* biasDist = biasDist_.data();
    for (int i = 0; i < n_; ++i) {
        const int32_t d = std::abs(nb_[i] - b) + std::abs(ng_[i] - g) + std::abs(nr_[i] - r);
        dist[i] = d;
        // Being closest costs a neuron 65536 of bias, which by itself adds 16 to this distance in
        // later rounds, one step of an 8-bit channel.
        biasDist[i] = d - (bias_[i] >> 12);
        // A frequency below 1024 gives 0 here, so it no longer decays and adds nothing to the
        // bias.
        const int32_t betaFreq = freq_[i] >> 10; // frequencies stay positive
        freq_[i] -= betaFreq;
        bias_[i] += betaFreq << 10;
    }
    int bestPos = 0, bestBiasPos = 0;
    for (int i = 1; i < n_; ++i) {
        if (dist[i] < dist[bestPos]) bestPos = i;
        if (biasDist[i] < biasDist[bestBiasPos]) bestBiasPos = i;
    }
    freq_[bestPos] += kBeta;
    bias_[bestPos] -= kBetaGamma;
    return bestBiasPos;
}

// Moves the neuron alpha / 1024 of the way to the sample: at alpha 512 a value of 800 goes to 600
// for a target of 400. The division truncates towards zero, so the target is not overshot.
void TVXNeuralNet::AlterSingle(int alpha, int i, int b, int g, int r) {
    nb_[i] -= static_cast<int32_t>(static_cast<int64_t>(nb_[i] - b) * alpha / kInitAlpha);
    ng_[i] -= static_cast<int32_t>(static_cast<int64_t>(ng_[i] - g) * alpha / kInitAlpha);
    nr_[i] -= static_cast<int32_t>(static_cast<int64_t>(nr_[i] - r) * alpha / kInitAlpha);
}

void TVXNeuralNet::AlterNeighbours(int rad, int i, int b, int g, int r) {
    // Both limits are exclusive, so rad 4 around neuron 10 moves 7 to 9 and 11 to 13. That uses
    // radPower_ entries 1 to 3, all within what SetRadPower filled. Near an end of the line one
    // side stops early while the other goes on.
    const int lo = std::max(i - rad, -1), hi = std::min(i + rad, n_);
    int j = i + 1, k = i - 1, d = 1;
    const auto move = [&](int n, int64_t a) {
        nb_[n] -= static_cast<int32_t>(a * (nb_[n] - b) / kAlphaRadBias);
        ng_[n] -= static_cast<int32_t>(a * (ng_[n] - g) / kAlphaRadBias);
        nr_[n] -= static_cast<int32_t>(a * (nr_[n] - r) / kAlphaRadBias);
    };
    while (j < hi || k > lo) {
        const int64_t a = radPower_[d++];
        if (j < hi) move(j++, a);
        if (k > lo) move(k--, a);
    }
}

void TVXNeuralNet::Learn(const TVXPictureRows& picture) {
    const int64_t pixels = picture.Pixels();
    if (pixels <= 0) return; // no rows: the network stays the initial gray ramp
    const int64_t lengthCount = pixels * 3;
    // For 150000 pixels at factor 15 this is 10000 samples, and delta is 100, which gives the 100
    // cycles. The minimum of 1 for delta keeps i % delta valid when there are fewer than 100
    // samples.
    const int64_t samplePixels = lengthCount / (3 * factor_);
    const int64_t delta = std::max<int64_t>(1, samplePixels / kCycles);
    const int alphaDec = 30 + (factor_ - 1) / 3;
    int alpha = kInitAlpha;
    int radius = initRad_ * kRadiusBias;
    int rad = radius / kRadiusBias;
    // A radius of 1 would reach no neighbour, because the limits in AlterNeighbours are exclusive.
    if (rad <= 1) rad = 0;
    SetRadPower(rad, alpha);
    const int64_t step = SampleStep(pixels);
    // Learning works on one array per component.
    const size_t n = static_cast<size_t>(n_);
    nb_.resize(n);
    ng_.resize(n);
    nr_.resize(n);
    dist_.resize(n);
    biasDist_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        nb_[i] = network_[i].b;
        ng_[i] = network_[i].g;
        nr_[i] = network_[i].r;
    }

    int64_t pos = 0;
    int cachedRow = -1;
    const uint8_t* row = nullptr;
    for (int64_t i = 1; i <= samplePixels; ++i) {
        const int y = static_cast<int>(pos / picture.width);
        const int x = static_cast<int>(pos % picture.width);
        // Rows are fetched only when the sample moves to another one; a fetched address stays
        // valid until the next call to row.
        if (y != cachedRow) {
            row = picture.row(y);
            cachedRow = y;
        }
        const uint8_t* p = row + 3 * x;
        // Samples are scaled by 16 to match the neurons.
        const int b = p[0] << 4, g = p[1] << 4, r = p[2] << 4;
        const int winner = Contest(b, g, r);
        AlterSingle(alpha, winner, b, g, r);
        if (rad > 0) AlterNeighbours(rad, winner, b, g, r);
        // Pictures smaller than the step wrap more than once.
        pos += step;
        if (pos >= pixels) pos %= pixels;
        // radius keeps its fraction between cycles: 2048 drops to 1980, and rad goes from 32 to
        // 30. The weights depend on both alpha and rad, so they are rebuilt after both have
        // changed.
        if (i % delta == 0) {
            alpha -= alpha / alphaDec;
            radius -= radius / kRadiusDecrease;
            rad = radius / kRadiusBias;
            if (rad <= 1) rad = 0;
            SetRadPower(rad, alpha);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        network_[i].b = nb_[i];
        network_[i].g = ng_[i];
        network_[i].r = nr_[i];
    }
}

void TVXNeuralNet::Unbias() {
    // Adding 8 rounds to the nearest byte. The clamp catches values near the top: 4095 would
    // otherwise become 256.
    const auto unbias = [](int32_t v) { return std::clamp((v + 8) / 16, 0, 255); };
    for (int i = 0; i < n_; ++i) {
        Neuron& n = network_[i];
        n.b = unbias(n.b);
        n.g = unbias(n.g);
        n.r = unbias(n.r);
        // Records the palette position while the network is still in palette order.
        n.index = i;
    }
}

void TVXNeuralNet::BuildIndex() {
    // Selection sort by green; the first smallest wins ties.
    int previous = 0, start = 0;
    const int last = n_ - 1;
    // Each green value gets the position where Search starts: the middle of its run if it occurs,
    // otherwise the first neuron with a larger green. Sorted greens 10, 10, 20 give 0 for greens 0
    // to 9, 1 for green 10 and 2 for everything above.
    for (int i = 0; i < n_; ++i) {
        int smallPos = i, smallVal = network_[i].g;
        for (int j = i + 1; j < n_; ++j)
            if (network_[j].g < smallVal) {
                smallPos = j;
                smallVal = network_[j].g;
            }
        if (smallPos != i) std::swap(network_[i], network_[smallPos]);
        if (smallVal != previous) {
            greenIndex_[previous] = (start + i) / 2;
            for (int j = previous + 1; j < smallVal; ++j) greenIndex_[j] = i;
            previous = smallVal;
            start = i;
        }
    }
    greenIndex_[previous] = (start + last) / 2;
    for (int j = previous + 1; j < 256; ++j) greenIndex_[j] = last;
}

int TVXNeuralNet::Search(uint8_t blue, uint8_t green, uint8_t red) const {
    // The largest possible distance is 3 x 255 = 765, so the first neuron examined always replaces
    // this start value. The search then walks up with i and down with j, and each side ends once
    // its green difference alone reaches the best distance.
    int bestDist = 1000, best = -1;
    int i = greenIndex_[green], j = i - 1;
    const auto consider = [&](const Neuron& p, int greenDist) {
        int dist = std::abs(greenDist) + std::abs(p.b - blue);
        if (dist < bestDist) {
            dist += std::abs(p.r - red);
            if (dist < bestDist) {
                bestDist = dist;
                best = p.index;
            }
        }
    };
    while (i < n_ || j >= 0) {
        if (i < n_) {
            const Neuron& p = network_[i];
            const int dist = p.g - green;
            if (dist >= bestDist) {
                i = n_; // greens only grow from here
            } else {
                ++i;
                consider(p, dist);
            }
        }
        if (j >= 0) {
            const Neuron& p = network_[j];
            const int dist = green - p.g;
            if (dist >= bestDist) {
                j = -1;
            } else {
                --j;
                consider(p, dist);
            }
        }
    }
    return best < 0 ? 0 : best;
}

// Cache entries do not record which network answered, so a cache must not be carried over to a
// network with another palette.
void TVXNeuralNet::MapRow(const uint8_t* s, uint8_t* d, int width, TVXIndexCache* cache) const {
    // Neighbouring pixels often share a colour: remember the last answer, and, with a
    // cache, every recent one.
    if (cache && cache->entries.empty())
        cache->entries.assign(size_t{1} << TVXIndexCache::kBits, 0);
    // No packed colour uses the top byte, so the first pixel always differs from this value.
    uint32_t lastColour = 0xFFFFFFFFu;
    uint8_t lastIndex = 0;
    for (int x = 0; x < width; ++x, s += 3) {
        const uint32_t c = PackColor(s[0], s[1], s[2]);
        if (c != lastColour) {
            lastColour = c;
            if (cache) {
                uint64_t& slot = cache->entries[(c * 2654435761u) >> (32 - TVXIndexCache::kBits)];
                // The extra bit 24 marks a filled entry; without it, black would match an empty
                // one. Colours that share a slot simply replace each other.
                if ((slot >> 8) == ((uint64_t{1} << 24) | c)) {
                    lastIndex = static_cast<uint8_t>(slot);
                } else {
                    lastIndex = static_cast<uint8_t>(Search(s[0], s[1], s[2]));
                    slot = (((uint64_t{1} << 24) | c) << 8) | lastIndex;
                }
            } else {
                lastIndex = static_cast<uint8_t>(Search(s[0], s[1], s[2]));
            }
        }
        d[x] = lastIndex;
    }
}

} // namespace vistrel
