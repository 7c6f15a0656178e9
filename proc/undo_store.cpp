/*
 * Keeps each saved step split over two parallel vectors, the bitmap in one and its record in the
 * other, so that one index names both halves; adding, deleting and clearing change both to keep
 * them aligned, and indexed access checks the range first.
 */
#include "proc/undo_store.h"

#include "bitmaps/bitmap.h"
#include "settings/errors.h"

namespace vistrel {

TVXUndoStore::TVXUndoStore() = default;
// Defined here, where TVXBitmap is a complete type, because destroying the owned bitmaps needs it.
TVXUndoStore::~TVXUndoStore() = default;

void TVXUndoStore::Check(int index) const {
    if (index < 0 || index >= Count()) throw EVXException(vxmIndexOutOfBounds, index);
}

void TVXUndoStore::Add(std::unique_ptr<TVXBitmap> object, TVXUndoStoreInfo info) {
    objects_.push_back(std::move(object));
    infos_.push_back(std::move(info));
}

const std::string& TVXUndoStore::Caption(int index) const {
    Check(index);
    return infos_[index].caption;
}

void TVXUndoStore::SetCaption(int index, std::string caption) {
    Check(index);
    infos_[index].caption = std::move(caption);
}

TVXUndoSource TVXUndoStore::Kind(int index) const {
    Check(index);
    return infos_[index].source;
}

int TVXUndoStore::LayerIndex(int index) const {
    Check(index);
    return infos_[index].layerIndex;
}

const TVXUndoStoreInfo& TVXUndoStore::Info(int index) const {
    Check(index);
    return infos_[index];
}

TVXBitmap* TVXUndoStore::Object(int index) const {
    Check(index);
    return objects_[index].get();
}

std::unique_ptr<TVXBitmap> TVXUndoStore::Delete(int index, bool freeObject) {
    Check(index);
    // Moved out before the erase, which would otherwise destroy the bitmap; with `freeObject` the
    // caller gets null.
    std::unique_ptr<TVXBitmap> object = std::move(objects_[index]);
    objects_.erase(objects_.begin() + index);
    infos_.erase(infos_.begin() + index);
    if (freeObject) object.reset();
    return object;
}

void TVXUndoStore::Clear() {
    objects_.clear();
    infos_.clear();
}

} // namespace vistrel
