// Neural-network colour quantizer (Dekker's NeuQuant, 1994): a one-dimensional
// self-organising map of `n` neurons is trained on a prime-stepped sample of the pixels,
// then sorted by green with an index for fast nearest-colour search. Integer arithmetic
// throughout; colours are scaled by 16 while learning.
#pragma once

#include "bitmaps/pixel_types.h"
#include "bitmaps/quantizer_rows.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vistrel {

// Direct-mapped memory of colour -> palette index answers (entry: 1 << 32 | colour << 8 |
// index; 0 = empty).
struct TVXIndexCache {
    static constexpr int kBits = 15;
    std::vector<uint64_t> entries; // named so that Qt's `slots` keyword macro leaves it alone
};

class TVXNeuralNet {
public:
    // Sampling factor for a picture of `pixels` pixels at `quality` (-1 automatic,
    // otherwise 0..100; higher samples more).
    static int SamplingFactor(int64_t pixels, int quality);
    // Pixels between two samples for a picture of `pixels` pixels.
    static int SampleStep(int64_t pixels);

    // `colours` neurons (raises "Invalid color count" below 1).
    TVXNeuralNet(int colours, int samplingFactor);

    // Learns the picture, unbiases and builds the green index; writes `colours` entries.
    void Build(const TVXPictureRows& picture, TRGB* palette);

    // Palette index of the nearest neuron.
    int Search(uint8_t blue, uint8_t green, uint8_t red) const;
    // Maps a row of vx24RGB pixels. `cache` (may be null) remembers search results by
    // colour across calls; one per thread.
    void MapRow(const uint8_t* bgr, uint8_t* indices, int width, TVXIndexCache* cache) const;

    int Size() const { return n_; }
    int Factor() const { return factor_; }

private:
    struct Neuron {
        int32_t b, g, r, index;
    };
    void Learn(const TVXPictureRows& picture);
    int Contest(int b, int g, int r);
    void AlterSingle(int alpha, int i, int b, int g, int r);
    void AlterNeighbours(int rad, int i, int b, int g, int r);
    void SetRadPower(int rad, int alpha);
    void Unbias();
    void BuildIndex();

    int n_;
    int factor_;
    int initRad_;
    std::vector<Neuron> network_;
    std::vector<int32_t> freq_, bias_, radPower_;
    std::vector<int32_t> nb_, ng_, nr_, dist_, biasDist_; // learning state, one array each
    std::array<int, 256> greenIndex_{};
};

} // namespace vistrel
