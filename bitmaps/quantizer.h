// TVXQuantizer: chooses a palette of at most `capacity` + 1 colours for a picture and maps
// the picture's colours to palette indices. The palette is, in order of preference, the
// picture's own colours when there are few enough, a gray ramp for gray pictures, a copy
// of a vx8p picture's palette, or a computed one (box splitting over a 5-bit histogram,
// or the neural network), chosen by the global QuantizerMethod and QuantizerQuality.
#pragma once

#include "bitmaps/pixel_types.h"
#include "bitmaps/quantizer_boxsplit.h"
#include "bitmaps/quantizer_neural.h"
#include "bitmaps/quantizer_rows.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vistrel {

class TVXBitmap;

class TVXQuantizer {
public:
    enum TMethod : int { vxqNeuralNet = 0, vxqBoxSplit = 1 };
    enum class TWay : uint8_t { None, ExactColours, GrayRamp, PaletteCopy, BoxSplit, NeuralNet };

    // Builds the palette of `picture` into `palette` (which holds capacity + 1 entries).
    // Raises "Invalid Size" when colours < 1 or colours > capacity + 1. With
    // `copyTo24Bit` a picture in another format is read through a vx24RGB copy; with
    // `noGrayDetection` gray pictures are treated as colour.
    TVXQuantizer(TVXBitmap& picture, bool copyTo24Bit, bool noGrayDetection, int colours,
                 int capacity, TRGB* palette);
    // The same over plain vx24RGB rows (the picture of a conversion, or a test's buffer).
    TVXQuantizer(const TVXPictureRows& picture, bool noGrayDetection, int colours, int capacity,
                 TRGB* palette);
    ~TVXQuantizer();
    TVXQuantizer(const TVXQuantizer&) = delete;
    TVXQuantizer& operator=(const TVXQuantizer&) = delete;

    // Palette index of a colour packed as blue + 256 x green + 65536 x red.
    int ColorIndex(uint32_t colour) const;
    // ColorIndex of every pixel of a vx24RGB row; indices above 255 are not expected
    // (a conversion asks for at most 256 colours).
    // `cache` (may be null, one per thread) speeds up the neural network's search.
    void MapRow(const uint8_t* bgr, uint8_t* indices, int width,
                TVXIndexCache* cache = nullptr) const;

    TWay Way() const { return way_; }
    bool GrayMode() const { return way_ == TWay::GrayRamp; }
    int RequestedCount() const { return requested_; }
    int PaletteCount() const { return paletteCount_; }
    const std::vector<uint32_t>& ExactColours() const { return exact_; }
    const TVXNeuralNet* NeuralNet() const { return net_.get(); }
    const TVXBoxSplitter* BoxSplitter() const { return boxes_.get(); }

    // The method QuantizerMethod gives for `colours`.
    static TMethod ChooseMethod(int colours);

private:
    void CheckCounts(int colours, int capacity);
    // Colour pictures: the exact list when it fits, else the computed method.
    void BuildFromColours(const TVXPictureRows& rows, TRGB* palette);
    bool CollectExactColours(const TVXPictureRows& rows);
    void BuildGrayRamp(TRGB* palette);
    int ExactIndex(uint32_t colour) const;

    TWay way_ = TWay::None;
    int requested_ = 0;
    int paletteCount_ = 0;
    std::vector<uint32_t> exact_; // distinct colours in order of first appearance
    struct Slot {
        uint32_t colour; // kEmptySlot when free
        int index;
    };
    static constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
    std::vector<Slot> exactSlots_;    // open-addressing table over exact_, a power of two long
    std::vector<TRGB> copiedPalette_; // vx8p pictures: their palette
    std::unique_ptr<TVXBoxSplitter> boxes_; // computed-method state
    std::unique_ptr<TVXNeuralNet> net_;
};

} // namespace vistrel
