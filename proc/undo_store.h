// TVXUndoStore: saved undo (or redo) steps, each an owned bitmap with its record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vistrel {

class TVXBitmap;

// Kinds of saved step; the values are stable.
enum TVXUndoSource : uint8_t {
    vxuUnknown = 0,
    vxuImage = 1,
    vxuSelection = 2,
    vxuObject = 3,
    vxuLayer = 4,
    vxuFullLayer = 5,
    vxuObjectsAndLayers = 6,
};

struct TVXUndoStoreInfo {
    std::string caption;
    TVXUndoSource source = vxuUnknown;
    int value1 = 0, value2 = 0; // supplied by the saving operation
    int layerIndex = -1;        // the view's current layer, -1 when none
};

class TVXUndoStore {
public:
    TVXUndoStore();
    ~TVXUndoStore();
    TVXUndoStore(const TVXUndoStore&) = delete;
    TVXUndoStore& operator=(const TVXUndoStore&) = delete;

    void Add(std::unique_ptr<TVXBitmap> object, TVXUndoStoreInfo info);
    int Count() const { return static_cast<int>(objects_.size()); }
    // Index arguments out of range raise "Index out of bounds (%d)".
    const std::string& Caption(int index) const;
    void SetCaption(int index, std::string caption);
    TVXUndoSource Kind(int index) const;
    int LayerIndex(int index) const;
    const TVXUndoStoreInfo& Info(int index) const;
    TVXBitmap* Object(int index) const;
    // Removes a step; without `freeObject` the object is handed back to the caller.
    std::unique_ptr<TVXBitmap> Delete(int index, bool freeObject = true);
    void Clear();

private:
    void Check(int index) const;
    std::vector<std::unique_ptr<TVXBitmap>> objects_;
    std::vector<TVXUndoStoreInfo> infos_;
};

} // namespace vistrel
