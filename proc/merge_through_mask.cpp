// TVistrelProc::MergeThroughMask: the source shows through the 8-bit mask over the working
// bitmap, ((255 - m) * target + m * source) div 255 per colour byte; or over another bitmap,
// which the working bitmap takes in the same pass.
#include "bitmaps/row_bands.h"
#include "proc/merge_rows.h"
#include "proc/vistrel_proc.h"
#include "settings/errors.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vistrel {
namespace {

bool Concurrent(const TVXBitmap& b) {
    return b.IsContiguous() && b.Location() != vxTempFile;
}

// Copies `width` x `height` 24-bit pixels of `from`, starting at (x, y), to the top left of
// `to`.
void CopyRows(TVXBitmap& from, int x, int y, TVXBitmap& to, int width, int height) {
    for (int row = 0; row < height; ++row)
        std::memcpy(to.RowPointer(row), from.RowPointer(y + row) + 3 * static_cast<size_t>(x),
                    3 * static_cast<size_t>(width));
}

} // namespace

void TVistrelProc::MergeThroughMask(TVXBitmap* source, TVXBitmap* mask, TVXBitmap* under) {
    if (!source || !mask) throw EVXException(vxmInvalidSource);
    TVXOperation operation;
    if (!BeginOperation(TVXLayoutSet{vx24RGB}, true, true, kMergeWithMaskCaption, operation))
        return;
    // An error below leaves the component idle again rather than busy for good.
    struct Idle {
        TVistrelProc* proc;
        ~Idle() {
            if (proc) proc->SetBusy(0);
        }
    } idle{this};
    if (AutoConvertFormat) source->SetPixelLayout(vx24RGB);
    TVXBitmap& target = *operation.bitmap;
    if (target.PixelLayout() != vx24RGB || source->PixelLayout() != vx24RGB ||
        mask->PixelLayout() != vx8g || (under && under->PixelLayout() != vx24RGB))
        throw EVXException(
            WithCode(VXMessage(vxmFormatNotSupportedForOperation), kMergeFormatError));
    if (under == bitmap_) under = nullptr; // already in place
    if (under && (under->Width() != bitmap_->Width() || under->Height() != bitmap_->Height()))
        throw EVXException(vxmInvalidSize);
    if (under && operation.crop) {
        // A view selection: the working bitmap and its crop take the pixels under first, and
        // the crop is merged in place and written back through the selection.
        CopyRows(*under, 0, 0, *bitmap_, bitmap_->Width(), bitmap_->Height());
        CopyRows(*under, operation.cropRect.left, operation.cropRect.top, target, target.Width(),
                 target.Height());
        under = nullptr;
    }
    const int w = target.Width(), h = target.Height();
    const int x1 = std::max(operation.x1, 0), x2 = std::min(operation.x2, w);
    const int y1 = std::max(operation.y1, 0), y2 = std::min(operation.y2, h);
    const bool merges = source->Width() == w && mask->Width() == w && source->Height() == h &&
                        mask->Height() == h && source != &target && x1 < x2 && y1 < y2;
    // In place only the working rectangle's rows are visited; from a bitmap under, every row,
    // since the rest of the target is copied from it.
    const int first = under ? 0 : y1, last = under ? h : y2;
    if ((merges || under) && first < last) {
        TVXAccessScope readSource(*source, 1), readMask(*mask, 1);
        std::optional<TVXAccessScope> readUnder;
        if (under) readUnder.emplace(*under, 1);
        TVXAccessScope writeTarget(target, 3);
        const bool concurrent = Concurrent(target) && Concurrent(*source) && Concurrent(*mask) &&
                                (!under || Concurrent(*under));
        const int bands = BandCountFor(static_cast<int64_t>(w) * (last - first), concurrent);
        // Rows are walked in the order their memory ascends (bottom-up storage is the
        // usual case): the processor's prefetch follows ascending addresses far better.
        const bool upward =
            h > 1 && target.IsContiguous() && target.RowPointer(1) < target.RowPointer(0);
        const size_t left = 3 * static_cast<size_t>(x1), right = 3 * static_cast<size_t>(w - x2);
        RunBands(last - first, bands, [&](int bandFirst, int bandLast) {
            for (int i = bandFirst; i < bandLast; ++i) {
                const int y = upward ? first + (bandLast - 1 - (i - bandFirst)) : first + i;
                uint8_t* t = target.RowPointer(y);
                const uint8_t* u = under ? under->RowPointer(y) : t;
                if (!merges || y < y1 || y >= y2) {
                    std::memcpy(t, u, 3 * static_cast<size_t>(w));
                    continue;
                }
                if (under) {
                    std::memcpy(t, u, left);
                    std::memcpy(t + 3 * x2, u + 3 * x2, right);
                }
                MergeRow(t + 3 * x1, u + 3 * x1, source->RowPointer(y) + 3 * x1,
                         mask->RowPointer(y) + x1, x2 - x1);
            }
        });
    }
    idle.proc = nullptr;
    EndOperation(operation);
    FinishOperation();
}

} // namespace vistrel
