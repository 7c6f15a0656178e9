// TVistrelProc: attachment, properties, the operation frame and undo saving.
#include "proc/vistrel_proc.h"

#include "settings/errors.h"

#include <QImage>

#include <algorithm>
#include <cstring>

namespace vistrel {
namespace {

// Reason code a processing operation gives the view when the bitmap changed.
constexpr int kChangedByProcessing = 5;

// Clamps each far edge against the near edge already clamped, so an inverted or outside rectangle
// comes out empty, not negative: left 120 and right 150 on a width of 100 both become 100.
TVXRect Clamped(TVXRect r, int width, int height) {
    r.left = std::clamp(r.left, 0, width);
    r.right = std::clamp(r.right, r.left, width);
    r.top = std::clamp(r.top, 0, height);
    r.bottom = std::clamp(r.bottom, r.top, height);
    return r;
}

// Copies `count` pixels of `bits` bits each from column `from` of `in` to column `to` of
// `out`.
void CopyPixels(const uint8_t* in, int from, uint8_t* out, int to, int count, int bits) {
    if (bits >= 8) {
        const int bytes = bits / 8;
        std::memcpy(out + static_cast<int64_t>(to) * bytes, in + static_cast<int64_t>(from) * bytes,
                    static_cast<size_t>(count) * bytes);
        return;
    }
    // Pixels below 8 bits are copied as single bits, highest bit first: column 10 is byte 1, mask
    // 0x20. The other bits of the output byte keep their values.
    for (int i = 0; i < count; ++i) {
        const int s = from + i, d = to + i;
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (d & 7));
        if (in[s >> 3] & (0x80 >> (s & 7)))
            out[d >> 3] |= bit;
        else
            out[d >> 3] &= static_cast<uint8_t>(~bit);
    }
}

// Copies the pixels of `crop` into `target` at `at` where `mask` (target-sized) is non-zero.
void WriteBackThroughMask(TVXBitmap& crop, TVXBitmap& target, TVXBitmap& mask, TVXRect at) {
    const int bits = target.BitsPerPixel();
    const int bytes = std::max(1, bits / 8);
    for (int y = 0; y < crop.Height(); ++y) {
        const uint8_t* in = crop.RowPointer(y);
        uint8_t* out = target.RowPointer(at.top + y);
        // The mask is addressed in target coordinates like the output row, while the crop counts
        // from its own corner.
        const uint8_t* m = mask.RowPointer(at.top + y);
        for (int x = 0; x < crop.Width(); ++x) {
            // The mask acts as a switch and not as a blend weight: 1 and 255 both copy the pixel
            // whole.
            if (!m[at.left + x]) continue;
            if (bits >= 8)
                std::memcpy(out + static_cast<int64_t>(at.left + x) * bytes,
                            in + static_cast<int64_t>(x) * bytes, bytes);
            else
                CopyPixels(in, x, out, at.left + x, 1, bits);
        }
    }
}

// `target` becomes the `r` part of `source`, same format and palette.
bool CopyRect(TVXBitmap& source, TVXRect r, TVXBitmap& target) {
    if (!target.Prepare(r.Width(), r.Height(), source.PixelLayout())) return false;
    for (int y = 0; y < r.Height(); ++y) {
        const uint8_t* in = source.RowPointer(r.top + y);
        CopyPixels(in, r.left, target.RowPointer(y), 0, r.Width(), source.BitsPerPixel());
    }
    if (source.PixelLayout() == vx8p) source.CopyPaletteTo(&target);
    return true;
}

} // namespace

// The owner is only tested for null and not stored.
TVistrelProc::TVistrelProc(const void* owner)
    : AutoUndo(owner != nullptr) {
    UseOwnedBitmap();
}

TVistrelProc::~TVistrelProc() {
    Detach();
    undo_.Clear();
    redo_.Clear();
}

// Leaves `bitmap_` and `owned_` as they are, so an attaching method must set the working bitmap
// right after it.
void TVistrelProc::Detach() {
    if (view_) view_->RemoveListener(this);
    view_ = nullptr;
    image_ = nullptr;
}

void TVistrelProc::UseOwnedBitmap() {
    owned_ = std::make_unique<TVXBitmap>();
    bitmap_ = owned_.get();
}

void TVistrelProc::SetAttachedVistrel(TVXProcViewLink* view) {
    Detach();
    // An empty `owned_` together with a view marks the working bitmap as the view's; ViewDestroyed
    // and ViewBitmapReplaced rely on this.
    owned_.reset();
    bitmap_ = nullptr;
    if (!view) {
        UseOwnedBitmap();
        return;
    }
    view_ = view;
    bitmap_ = view->EditingBitmap();
    view->AddListener(this);
}

void TVistrelProc::SetAttachedTImage(QImage* image) {
    Detach();
    UseOwnedBitmap();
    if (image) {
        owned_->AttachVCLBitmap(image);
        // Remembered so that FormatGuard can attach the image again before each operation.
        image_ = image;
    }
}

void TVistrelProc::AttachBitmap(TVXBitmap* bitmap) {
    Detach();
    owned_.reset();
    bitmap_ = bitmap;
    if (!bitmap) UseOwnedBitmap();
}

void TVistrelProc::ViewDestroyed() {
    view_ = nullptr;
    // Without an owned bitmap, `bitmap_` still points at the one the view supplied, so a fresh
    // owned one takes its place.
    if (!owned_) UseOwnedBitmap();
}

void TVistrelProc::ViewBitmapReplaced() {
    if (view_ && !owned_) bitmap_ = view_->EditingBitmap();
}

TVXColor TVistrelProc::Background() const {
    return view_ ? view_->BackgroundColor() : background_;
}

// With a view attached `background_` keeps its old value, which Background() returns again after
// detaching.
void TVistrelProc::SetBackground(TVXColor color) {
    if (view_)
        view_->SetBackgroundColor(color);
    else
        background_ = color;
}

void TVistrelProc::SetBusy(uint8_t state) {
    busy_ = state;
    if (view_) view_->SetBusyState(state);
}

void TVistrelProc::CheckActiveLayer() {
    if (!view_) return;
    if (!view_->PrepareActiveLayer() || !view_->EditingBitmap())
        throw EVXException("Active layer does not contain a bitmap");
    // Fetched again after the layer is prepared, so that the operation works on the layer active
    // now and not on the one seen when the view was attached.
    bitmap_ = view_->EditingBitmap();
}

bool TVistrelProc::FormatGuard(TVXLayoutSet allowed) {
    CheckActiveLayer();
    if (!bitmap_) return false;
    if (image_) bitmap_->AttachVCLBitmap(image_);
    return EnsureFormat(*bitmap_, allowed, AutoConvertFormat);
}

// Besides the rectangle it hands back the view's selection through `selection`, which stays
// untouched when no view is attached.
TVXRect TVistrelProc::WorkingRect(TVXViewSelection& selection) {
    const int w = bitmap_->Width(), h = bitmap_->Height();
    const TVXRect whole{0, 0, w, h};
    if (!view_) return storedRect_ ? Clamped(*storedRect_, w, h) : whole;
    selection = view_->Selection();
    if (!selection.active) return whole;
    if (selection.MaskEmpty()) {
        // An empty mask is dropped here, so BeginOperation treats the selection as a plain
        // rectangle. If that rectangle is empty after clamping, the whole bitmap is used.
        selection.mask = nullptr;
        const TVXRect r = Clamped(selection.bounds, w, h);
        return r.Width() > 0 && r.Height() > 0 ? r : whole;
    }
    // The mask bounds are inclusive and the result is exclusive, hence the + 1: mask columns 10 to
    // 19 give left 10 and right 20.
    return Clamped(
        {selection.maskLeft, selection.maskTop, selection.maskRight + 1, selection.maskBottom + 1},
        w, h);
}

bool TVistrelProc::BeginOperation(TVXLayoutSet allowed, bool restrictToSelection, bool saveUndo,
                                  const std::string& caption, TVXOperation& operation) {
    CheckActiveLayer();
    // Saved before the guard for `allowed` runs, so the undo step holds the bitmap as it was
    // before a conversion to one of those formats.
    if (AutoUndo && saveUndo) SaveUndo(caption, vxuImage, nullptr, true);
    if (!FormatGuard(allowed)) return false;
    TVXViewSelection selection;
    // Taken after the guard, because the guard may set `bitmap_` anew and the rectangle is clamped
    // to its size.
    const TVXRect r = WorkingRect(selection);
    operation = TVXOperation{};
    operation.bitmap = bitmap_;
    operation.selectionMask = selection.mask;
    operation.x1 = r.left;
    operation.y1 = r.top;
    operation.x2 = r.right;
    operation.y2 = r.bottom;
    // A selection mask that does not cover the bitmap cannot guide a write-back.
    const bool maskFits = selection.mask && selection.mask->PixelLayout() == vx8g &&
                          selection.mask->Width() == bitmap_->Width() &&
                          selection.mask->Height() == bitmap_->Height();
    // Only here does the operation get a separate crop; otherwise it works directly on the working
    // bitmap, with the rectangle in that bitmap's coordinates.
    if (restrictToSelection && maskFits && r.Width() > 0 && r.Height() > 0) {
        auto crop = std::make_unique<TVXBitmap>();
        if (CopyRect(*bitmap_, r, *crop)) {
            TVXBitmap* alpha = bitmap_->ExistingAlphaChannel();
            if (alpha && alpha->Width() == bitmap_->Width() &&
                alpha->Height() == bitmap_->Height()) {
                // The crop needs the matching part of the alpha channel. If that cannot be copied
                // the crop is emptied, and the test below then leaves the operation on the working
                // bitmap.
                if (CopyRect(*alpha, r, crop->AlphaChannel()))
                    crop->AlphaChannel().SetKnownFull(alpha->KnownFull());
                else
                    crop->FreeImage();
            }
            if (!crop->IsEmpty()) {
                operation.cropRect = r;
                operation.crop = std::move(crop);
                operation.bitmap = operation.crop.get();
                // Inside a crop the coordinates start at its own corner: a selection from 30 to 50
                // is worked on as 0 to 20, and `cropRect` keeps the place to write back to.
                operation.x1 = operation.y1 = 0;
                operation.x2 = r.Width();
                operation.y2 = r.Height();
            }
        }
    }
    // Set only on success, so a false return leaves the busy state alone; FinishOperation sets it
    // back to 0.
    SetBusy(7);
    return true;
}

// Expects the operation filled by BeginOperation, with the same working bitmap still in place. It
// leaves the busy state and the completion events to FinishOperation.
void TVistrelProc::EndOperation(TVXOperation& operation) {
    if (operation.crop && operation.selectionMask && bitmap_) {
        TVXBitmap& crop = *operation.crop;
        WriteBackThroughMask(crop, *bitmap_, *operation.selectionMask, operation.cropRect);
        TVXBitmap* alpha = crop.ExistingAlphaChannel();
        // An alpha channel known to be full is not written back, and the target's alpha then stays
        // as it was.
        if (alpha && !alpha->KnownFull()) {
            TVXBitmap& target = bitmap_->AlphaChannel();
            WriteBackThroughMask(*alpha, target, *operation.selectionMask, operation.cropRect);
            // The values merged in may be below full, so the target can no longer claim to be
            // full.
            target.SetKnownFull(false);
        }
    }
    operation.crop.reset();
    // `operation.bitmap` may have pointed into the crop just freed, so it is turned back to the
    // working bitmap.
    operation.bitmap = bitmap_;
    if (!bitmap_) return;
    bitmap_->NotifyChanged();
    if (view_)
        view_->BitmapChanged(kChangedByProcessing);
    else if (image_)
        bitmap_->SetModified(true);
}

// Both events run while the busy state is still set; it drops to 0 only after the handlers return.
void TVistrelProc::FinishOperation() {
    if (OnProgress) OnProgress(*this, 100);
    if (OnFinishWork) OnFinishWork(*this);
    SetBusy(0);
}

void TVistrelProc::SaveUndo(const std::string& caption, TVXUndoSource source, TVXBitmap* object,
                            bool clearRedo) {
    if (UndoLimit <= 0) return;
    // Only image steps are kept; selections, objects and layers have no store here.
    if (source != vxuImage) return;
    if (!FormatGuard({}) || bitmap_->Width() < 2 || bitmap_->Height() < 2) return;
    auto copy = std::make_unique<TVXBitmap>();
    // The storage settings are made before AssignFrom fills the copy.
    copy->SetFileThreshold(0);
    copy->SetLocation(UndoLocation);
    // The copy is complete before old steps make room for it. With a limit lowered to 2 and 5
    // steps stored, the loop drops the four oldest, and the new one makes two.
    copy->AssignFrom(object ? object : bitmap_);
    while (undo_.Count() >= UndoLimit) undo_.Delete(0);
    TVXUndoStoreInfo info;
    info.caption = caption;
    info.source = source;
    info.layerIndex = view_ ? view_->CurrentLayerIndex() : -1;
    undo_.Add(std::move(copy), std::move(info));
    // Redo steps belong to the state before this change, so a new change discards them unless the
    // caller asks to keep them.
    if (clearRedo) redo_.Clear();
    // Raised last, so a handler finds the new step at the end of the undo store.
    if (OnSaveUndo) OnSaveUndo(*this, source);
}

} // namespace vistrel
