// TVistrelProc: the processing component. Every operation runs inside the same frame: a
// prologue that checks and prepares the working bitmap (attachment, active layer, pixel
// format, selection, undo copy, busy state) and an epilogue that writes results back, marks
// the bitmap changed, refreshes the attached view and reports completion.
//
// The working bitmap is, by attachment: a bitmap the component creates and owns (nothing
// attached), a bare bitmap of the caller's, the editing bitmap of a view (through
// TVXProcViewLink), or the component's own bitmap over a caller's QImage. An exception
// inside an operation propagates to the caller; the epilogue then does not run. Used from
// one thread; only the resampling engine spreads work over worker threads.
#pragma once

#include "bitmaps/bitmap.h"
#include "bitmaps/ensure_format.h"
#include "bitmaps/resample_rows.h"
#include "proc/proc_view_link.h"
#include "proc/undo_store.h"
#include "settings/resample_filter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QImage;

namespace vistrel {

// The display name of the masked merge, also its undo caption.
inline constexpr const char* kMergeWithMaskCaption = "Merge with Mask";

// The code appended to "Pixel format not supported for operation" by the masked merge.
inline constexpr int kMergeFormatError = 6060010;

// What BeginOperation hands to an operation and EndOperation takes back.
struct TVXOperation {
    TVXBitmap* bitmap = nullptr; // the bitmap to work on (a selection crop or the working bitmap)
    TVXBitmap* selectionMask = nullptr; // the view's selection mask, when there is one
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0; // working rectangle, x2 and y2 exclusive
    std::unique_ptr<TVXBitmap> crop;    // owned selection crop, written back by EndOperation
    TVXRect cropRect;                   // where the crop came from
};

class TVistrelProc final : private TVXProcViewListener {
public:
    // With an owner (any non-null object that outlives the component) AutoUndo starts true.
    explicit TVistrelProc(const void* owner = nullptr);
    ~TVistrelProc();
    TVistrelProc(const TVistrelProc&) = delete;
    TVistrelProc& operator=(const TVistrelProc&) = delete;

    // --- attachment ---------------------------------------------------------------------
    TVXProcViewLink* AttachedVistrel() const { return view_; }
    // Detaches any view and QImage, frees an owned bitmap and works on the view's editing
    // bitmap; null gives the component a fresh owned bitmap.
    void SetAttachedVistrel(TVXProcViewLink* view);
    QImage* AttachedTImage() const { return image_; }
    // Detaches from a view and works on an owned bitmap over `image` (null: plain owned).
    void SetAttachedTImage(QImage* image);
    // Works on the caller's `bitmap` (not owned) while attached to nothing; null gives a
    // fresh owned bitmap.
    void AttachBitmap(TVXBitmap* bitmap);
    // The working bitmap (null only when a view offers none).
    TVXBitmap* CurrentBitmap() const { return bitmap_; }

    // --- properties ---------------------------------------------------------------------
    bool AutoUndo;
    int UndoLimit = 1;
    bool AutoConvertFormat = true;
    TVXStorageLocation UndoLocation = vxTempFile;
    // With an attached view, the view's background colour.
    TVXColor Background() const;
    void SetBackground(TVXColor color);
    uint8_t BusyState() const { return busy_; }
    // The working rectangle used when no view is attached (x2, y2 exclusive).
    void SetWorkingRect(std::optional<TVXRect> rect) { storedRect_ = rect; }

    // --- events -------------------------------------------------------------------------
    std::function<void(TVistrelProc&, int percent)> OnProgress;
    std::function<void(TVistrelProc&)> OnFinishWork;
    std::function<void(TVistrelProc&, TVXUndoSource)> OnSaveUndo;
    std::function<void(TVistrelProc&, bool isUndo, TVXUndoSource source, TVXBitmap* undoObject,
                       int index, bool& handled)>
        OnUndoRedo;

    // --- undo ---------------------------------------------------------------------------
    TVXUndoStore& UndoStore() { return undo_; }
    TVXUndoStore& RedoStore() { return redo_; }
    // Saves an undo step (image steps only: other kinds are not kept). Nothing is saved
    // with UndoLimit 0, without a working bitmap of at least 2 x 2, or when the format
    // guard refuses.
    void SaveUndo(const std::string& caption, TVXUndoSource source, TVXBitmap* object = nullptr,
                  bool clearRedo = true);

    // --- operations ---------------------------------------------------------------------
    // Resamples the working bitmap into `destination` at the size the size rule gives
    // (ResampleSize). Raises "Invalid Destination" for a null destination; false when there
    // is nothing to resample or the sizes cannot be prepared.
    bool ResampleInto(TVXBitmap* destination, int width, int height,
                      TResampleFilter filter = rfNone, bool fit = false);
    // Composites `source` over the working bitmap through the 8-bit `mask`. With `under`
    // (vx24RGB, the working bitmap's size; else "Invalid Size"), the result is as if the
    // working bitmap had first been given under's pixels, in one pass instead of two.
    void MergeThroughMask(TVXBitmap* source, TVXBitmap* mask, TVXBitmap* under = nullptr);

    // --- the operation frame ------------------------------------------------------------
    // Active layer check, format guard with `allowed` and AutoConvertFormat, undo copy.
    [[nodiscard]] bool FormatGuard(TVXLayoutSet allowed);
    [[nodiscard]] bool BeginOperation(TVXLayoutSet allowed, bool restrictToSelection, bool saveUndo,
                                      const std::string& caption, TVXOperation& operation);
    void EndOperation(TVXOperation& operation);
    void FinishOperation();

private:
    void ViewDestroyed() override;
    void ViewBitmapReplaced() override;
    void Detach();
    void UseOwnedBitmap();
    void CheckActiveLayer();
    void SetBusy(uint8_t state);
    TVXRect WorkingRect(TVXViewSelection& selection);

    TVXProcViewLink* view_ = nullptr;
    QImage* image_ = nullptr;
    TVXBitmap* bitmap_ = nullptr;
    std::unique_ptr<TVXBitmap> owned_;
    TVXUndoStore undo_, redo_;
    uint8_t busy_ = 0;
    TVXColor background_ = 0;
    std::optional<TVXRect> storedRect_;
};

// The size rule of ResampleInto: requested width and height, the source's size and the fit
// flag give the final size. Both negative (with fit off) stay as requested: the destination
// cannot be prepared with them.
struct TVXSize {
    int width = 0, height = 0;
    friend bool operator==(const TVXSize&, const TVXSize&) = default;
};
TVXSize ResampleSize(int width, int height, int sourceWidth, int sourceHeight, bool fit);

} // namespace vistrel
