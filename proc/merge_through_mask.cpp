// TVistrelProc::MergeThroughMask: the source shows through the 8-bit mask over the working
// bitmap, ((255 - m) * target + m * source) div 255 per colour byte.
#include "bitmaps/row_bands.h"
#include "proc/merge_rows.h"
#include "proc/vistrel_proc.h"
#include "settings/errors.h"

#include <algorithm>

namespace vistrel {
namespace {

bool Concurrent(const TVXBitmap& b) {
    return b.IsContiguous() && b.Location() != vxTempFile;
}

} // namespace

void TVistrelProc::MergeThroughMask(TVXBitmap* source, TVXBitmap* mask) {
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
        mask->PixelLayout() != vx8g)
        throw EVXException(
            WithCode(VXMessage(vxmFormatNotSupportedForOperation), kMergeFormatError));
    const int w = target.Width(), h = target.Height();
    if (source->Width() == w && mask->Width() == w && source->Height() == h &&
        mask->Height() == h && source != &target) {
        const int x1 = std::max(operation.x1, 0), x2 = std::min(operation.x2, w);
        const int y1 = std::max(operation.y1, 0), y2 = std::min(operation.y2, h);
        if (x1 < x2 && y1 < y2) {
            const uint8_t saved[3] = {target.AccessMode, source->AccessMode, mask->AccessMode};
            source->AccessMode = mask->AccessMode = 1;
            target.AccessMode = 3;
            const bool concurrent = Concurrent(target) && Concurrent(*source) && Concurrent(*mask);
            const int bands = BandCountFor(static_cast<int64_t>(x2 - x1) * (y2 - y1), concurrent);
            // Rows are walked in the order their memory ascends (bottom-up storage is the
            // usual case): the processor's prefetch follows ascending addresses far better.
            const bool upward =
                h > 1 && target.IsContiguous() && target.RowPointer(1) < target.RowPointer(0);
            RunBands(y2 - y1, bands, [&](int first, int last) {
                for (int i = first; i < last; ++i) {
                    const int y = upward ? y1 + (last - 1 - (i - first)) : y1 + i;
                    MergeRow(target.RowPointer(y) + 3 * x1, source->RowPointer(y) + 3 * x1,
                             mask->RowPointer(y) + x1, x2 - x1);
                }
            });
            target.AccessMode = saved[0];
            source->AccessMode = saved[1];
            mask->AccessMode = saved[2];
        }
    }
    idle.proc = nullptr;
    EndOperation(operation);
    FinishOperation();
}

} // namespace vistrel
