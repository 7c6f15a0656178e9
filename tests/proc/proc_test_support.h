// A view stand-in for processing tests and small bitmap helpers.
#pragma once

#include "bitmaps/bitmap.h"
#include "proc/proc_view_link.h"

#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace vistrel::test {

// Tests set the public fields to choose what the processor is told, and read back the busy states
// and change reasons, kept in the order of the calls. Listeners are held as plain pointers and not
// owned.
class FakeView : public TVXProcViewLink {
public:
    TVXBitmap bitmap;
    TVXViewSelection selection;
    bool layerHoldsBitmap = true;
    int layerIndex = -1;
    std::vector<int> busyStates;
    std::vector<int> changes;
    TVXColor background = 0x123456;
    std::set<TVXProcViewListener*> listeners;

    TVXBitmap* EditingBitmap() override { return &bitmap; }
    bool PrepareActiveLayer() override { return layerHoldsBitmap; }
    int CurrentLayerIndex() override { return layerIndex; }
    TVXViewSelection Selection() override { return selection; }
    void SetBusyState(uint8_t state) override { busyStates.push_back(state); }
    void BitmapChanged(int reason) override { changes.push_back(reason); }
    TVXColor BackgroundColor() override { return background; }
    void SetBackgroundColor(TVXColor color) override { background = color; }
    void AddListener(TVXProcViewListener* l) override { listeners.insert(l); }
    void RemoveListener(TVXProcViewListener* l) override { listeners.erase(l); }
    ~FakeView() {
        // Goes through a copy, because a listener may call RemoveListener from ViewDestroyed, and
        // erasing from the set being walked would invalidate the iterator.
        for (auto* l : std::set<TVXProcViewListener*>(listeners)) l->ViewDestroyed();
    }
};

// The same seed and bitmap shape give the same bytes, so a test can rebuild a picture instead of
// keeping a copy.
inline void Randomise(TVXBitmap& bitmap, uint32_t seed) {
    std::mt19937 random(seed);
    for (int y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = bitmap.RowPointer(y);
        for (int64_t i = 0; i < bitmap.RowBytes(); ++i) row[i] = static_cast<uint8_t>(random());
    }
}

inline void FillBytes(TVXBitmap& bitmap, uint8_t value) {
    for (int y = 0; y < bitmap.Height(); ++y)
        std::memset(bitmap.RowPointer(y), value, bitmap.RowBytes());
}

// The pixel bytes of every row (without row padding).
inline std::vector<uint8_t> Bytes(TVXBitmap& bitmap) {
    std::vector<uint8_t> all;
    // Rounds up to whole bytes: 6 pixels take 18 bytes at 24 bits and 1 byte at 1 bit. Leaving out
    // the padding lets bitmaps with different row steps compare equal.
    const int64_t used = (int64_t(bitmap.Width()) * bitmap.BitsPerPixel() + 7) / 8;
    for (int y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* row = bitmap.RowPointer(y);
        all.insert(all.end(), row, row + used);
    }
    return all;
}

} // namespace vistrel::test
