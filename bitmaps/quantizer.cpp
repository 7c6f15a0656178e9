/*
 * Builds a palette of limited size for a picture and then maps colours to indices in it.
 * Construction checks the counts, settles on one way of working, fills the caller's palette and
 * records the choice in way_. ColorIndex and MapRow branch on way_ and read only what that way
 * left behind, so they change nothing in the object. Pixels travel as blue, green, red bytes, and
 * a packed colour has blue in its low byte.
 */
#include "bitmaps/quantizer.h"

#include "bitmaps/bitmap.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

#include <algorithm>
#include <cmath>

namespace vistrel {

namespace {

// The low 8 bits of the product depend on the blue byte alone, so they are dropped before the
// callers mask the result down to a slot number.
inline uint32_t HashColour(uint32_t c) {
    return (c * 2654435761u) >> 8;
}

// Reading stops at the first coloured pixel, so only a gray picture is read in full; one without
// pixels counts as gray.
bool RowsAreGray(const TVXPictureRows& rows) {
    for (int y = 0; y < rows.height; ++y) {
        const uint8_t* s = rows.row(y);
        for (int x = 0; x < rows.width; ++x, s += 3)
            if (s[0] != s[1] || s[1] != s[2]) return false;
    }
    return true;
}

// Gray with tolerance 0: red = green = blue in every palette entry (vx8p) or pixel (the
// RGB formats); the other formats hold gray levels or no colour of their own.
bool IsGrayPicture(TVXBitmap& b) {
    const int w = b.Width();
    switch (b.PixelLayout()) {
    case vx8p:
        // One coloured entry is enough to fail here, even if no pixel uses it.
        return std::all_of(b.Palette().begin(), b.Palette().end(),
                           [](TRGB p) { return p.r == p.g && p.g == p.b; });
    case vx24RGB:
        return RowsAreGray(TVXPictureRows{w, b.Height(), [&b](int y) { return b.RowPointer(y); }});
    case vx48RGB:
    case vx32RGB: {
        const bool words = b.PixelLayout() == vx48RGB;
        for (int y = 0; y < b.Height(); ++y) {
            const uint8_t* row = b.RowPointer(y);
            for (int x = 0; x < w; ++x) {
                if (words) {
                    const uint16_t* s = reinterpret_cast<const uint16_t*>(row) + 3 * x;
                    if (s[0] != s[1] || s[1] != s[2]) return false;
                } else {
                    const uint8_t* s = row + 4 * x;
                    if (s[0] != s[1] || s[1] != s[2]) return false;
                }
            }
        }
        return true;
    }
    default: return true;
    }
}

} // namespace

// Setting -1 decides by count: 127 colours go to box splitting, 128 to the neural net. Any value
// other than -1 and vxqBoxSplit means the net.
TVXQuantizer::TMethod TVXQuantizer::ChooseMethod(int colours) {
    const int setting = VXGlobalSettings().QuantizerMethod;
    TMethod method = vxqNeuralNet;
    if (setting == -1)
        method = colours < 128 ? vxqBoxSplit : vxqNeuralNet;
    else if (setting == vxqBoxSplit)
        method = vxqBoxSplit;
    // Box splitting has room for 256 boxes only.
    if (method == vxqBoxSplit && colours > TVXBoxSplitter::kMaxBoxes) method = vxqNeuralNet;
    return method;
}

// The capacity is the highest palette index, not the number of entries: 255 admits 256 colours.
// Both constructors call this first, so a bad count raises before the palette is written.
void TVXQuantizer::CheckCounts(int colours, int capacity) {
    if (colours < 1 || colours > capacity + 1) throw EVXException(vxmInvalidSize);
    requested_ = colours;
    paletteCount_ = colours;
}

TVXQuantizer::TVXQuantizer(const TVXPictureRows& picture, bool noGrayDetection, int colours,
                           int capacity, TRGB* palette) {
    CheckCounts(colours, capacity);
    if (!noGrayDetection && RowsAreGray(picture))
        BuildGrayRamp(palette);
    else
        BuildFromColours(picture, palette);
}

TVXQuantizer::TVXQuantizer(TVXBitmap& picture, bool copyTo24Bit, bool noGrayDetection, int colours,
                           int capacity, TRGB* palette) {
    CheckCounts(colours, capacity);
    TVXBitmap* work = &picture;
    std::unique_ptr<TVXBitmap> copy; // freed again at the end of construction
    if (copyTo24Bit && picture.PixelLayout() != vx24RGB) {
        copy = std::make_unique<TVXBitmap>();
        copy->SetFileThreshold(picture.FileThreshold());
        copy->AssignFrom(&picture);
        copy->SetPixelLayout(vx24RGB);
        work = copy.get();
    }
    // Declared after the copy and therefore ended before the copy is freed.
    TVXAccessScope read(*work, 1);
    const TVXPixelLayout layout = work->PixelLayout();
    // The order of the branches below matters: a gray vx8p picture keeps its own palette, because
    // vx8p is tested before gray.
    const bool gray = !noGrayDetection && IsGrayPicture(*work);
    if (!gray && layout == vx24RGB) {
        BuildFromColours(TVXPictureRows{work->Width(), work->Height(),
                                        [work](int y) { return work->RowPointer(y); }},
                         palette);
    } else if (layout == vx8p) {
        way_ = TWay::PaletteCopy;
        // With 256 colours asked for and a palette of 16, only 16 entries of the caller's palette
        // are written.
        const int n = std::min(colours, work->PaletteLength());
        copiedPalette_.assign(work->Palette().begin(), work->Palette().begin() + n);
        std::copy(copiedPalette_.begin(), copiedPalette_.end(), palette);
    } else if (gray) {
        BuildGrayRamp(palette);
    }
}

TVXQuantizer::~TVXQuantizer() = default;

bool TVXQuantizer::CollectExactColours(const TVXPictureRows& rows) {
    // A power of two, so that a mask can replace the modulo, and over four times the colour limit:
    // 256 colours need at least 1028 and get 2048 slots. The table thus never fills up, and each
    // probe meets its colour or an empty slot.
    size_t slots = 16;
    while (slots < 4 * (static_cast<size_t>(requested_) + 1)) slots *= 2;
    // The probing relies on kEmptySlot differing from every packed 24-bit colour.
    exactSlots_.assign(slots, Slot{kEmptySlot, 0});
    exact_.clear();
    const size_t mask = slots - 1;
    for (int y = 0; y < rows.height; ++y) {
        const uint8_t* s = rows.row(y);
        uint32_t last = kEmptySlot;
        for (int x = 0; x < rows.width; ++x, s += 3) {
            const uint32_t c = PackColor(s[0], s[1], s[2]);
            if (c == last) continue;
            last = c;
            size_t i = HashColour(c) & mask;
            while (exactSlots_[i].colour != kEmptySlot && exactSlots_[i].colour != c)
                i = (i + 1) & mask;
            if (exactSlots_[i].colour == c) continue;
            if (static_cast<int>(exact_.size()) == requested_) {
                // One more colour than asked for: the list is of no use.
                exact_.clear();
                exactSlots_.clear();
                return false;
            }
            // The index is the colour's place in exact_, in order of first appearance.
            // BuildFromColours writes the palette in that same order, which keeps slots and
            // palette in step.
            exactSlots_[i] = Slot{c, static_cast<int>(exact_.size())};
            exact_.push_back(c);
        }
    }
    return true;
}

// The exact list is tried first, so a picture with few enough colours loses nothing; paletteCount_
// then drops to the number found.
void TVXQuantizer::BuildFromColours(const TVXPictureRows& rows, TRGB* palette) {
    if (CollectExactColours(rows)) {
        way_ = TWay::ExactColours;
        paletteCount_ = static_cast<int>(exact_.size());
        for (int i = 0; i < paletteCount_; ++i) {
            const uint32_t c = exact_[i];
            palette[i] = TRGB{static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                              static_cast<uint8_t>(c >> 16)};
        }
        return;
    }
    if (ChooseMethod(requested_) == vxqBoxSplit) {
        way_ = TWay::BoxSplit;
        boxes_ = std::make_unique<TVXBoxSplitter>();
        boxes_->Build(rows, requested_, palette);
    } else {
        way_ = TWay::NeuralNet;
        const int factor =
            TVXNeuralNet::SamplingFactor(rows.Pixels(), VXGlobalSettings().QuantizerQuality);
        net_ = std::make_unique<TVXNeuralNet>(requested_, factor);
        net_->Build(rows, palette);
    }
}

void TVXQuantizer::BuildGrayRamp(TRGB* palette) {
    way_ = TWay::GrayRamp;
    for (int i = 0; i < requested_; ++i) {
        // Four colours give 0, 85, 170 and 255. A single colour is black, which also avoids
        // dividing by zero.
        const uint8_t v = requested_ == 1
                              ? 0
                              : static_cast<uint8_t>(std::nearbyint(i * 255.0 / (requested_ - 1)));
        palette[i] = TRGB{v, v, v};
    }
}

int TVXQuantizer::ExactIndex(uint32_t colour) const {
    // CollectExactColours leaves no slots when it gives up; without this test the mask would wrap
    // round and the probe would read outside the table.
    if (exactSlots_.empty()) return 0;
    const size_t mask = exactSlots_.size() - 1;
    for (size_t i = HashColour(colour) & mask;; i = (i + 1) & mask) {
        if (exactSlots_[i].colour == colour) return exactSlots_[i].index;
        if (exactSlots_[i].colour == kEmptySlot) return 0; // not a picture colour
    }
}

int TVXQuantizer::ColorIndex(uint32_t colour) const {
    const uint8_t blue = static_cast<uint8_t>(colour), green = static_cast<uint8_t>(colour >> 8),
                  red = static_cast<uint8_t>(colour >> 16);
    switch (way_) {
    case TWay::ExactColours: return ExactIndex(colour & 0xFFFFFF);
    // Red stands for the gray level. With four colours, 63 gives 0, 64 gives 1 and 255 gives 3, so
    // the result stays below requested_.
    case TWay::GrayRamp: return red * requested_ / 256;
    case TWay::NeuralNet: return net_->Search(blue, green, red);
    // Red comes first here, but blue comes first in the net's Search.
    case TWay::BoxSplit: return boxes_->Index(red, green, blue);
    case TWay::PaletteCopy:
        // Of equal palette entries the first one wins; a colour not in the palette gets 0.
        for (size_t i = 0; i < copiedPalette_.size(); ++i)
            if (copiedPalette_[i] == TRGB{blue, green, red}) return static_cast<int>(i);
        return 0;
    case TWay::None: return 0;
    }
    return 0;
}

// Indices are stored as bytes, so they fit only up to 256 colours. The cache belongs to the caller
// and serves the neural net alone.
void TVXQuantizer::MapRow(const uint8_t* s, uint8_t* d, int width, TVXIndexCache* cache) const {
    switch (way_) {
    case TWay::NeuralNet: net_->MapRow(s, d, width, cache); return;
    case TWay::BoxSplit: boxes_->MapRow(s, d, width); return;
    case TWay::GrayRamp:
        // The same formula as in ColorIndex; the two must change together.
        for (int x = 0; x < width; ++x)
            d[x] = static_cast<uint8_t>(s[3 * x + 2] * requested_ / 256);
        return;
    case TWay::ExactColours: {
        // No pixel equals this start value, so the first one is looked up; after that, a run of
        // one colour costs a single lookup.
        uint32_t last = kEmptySlot;
        uint8_t index = 0;
        for (int x = 0; x < width; ++x, s += 3) {
            const uint32_t c = PackColor(s[0], s[1], s[2]);
            if (c != last) {
                last = c;
                index = static_cast<uint8_t>(ExactIndex(c));
            }
            d[x] = index;
        }
        return;
    }
    case TWay::PaletteCopy:
    case TWay::None:
        for (int x = 0; x < width; ++x, s += 3)
            d[x] = static_cast<uint8_t>(ColorIndex(PackColor(s[0], s[1], s[2])));
        return;
    }
}

} // namespace vistrel
