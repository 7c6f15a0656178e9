// TVistrelProc::ResampleInto and its size rule.
#include "bitmaps/resample.h"
#include "proc/vistrel_proc.h"
#include "settings/errors.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace vistrel {
namespace {

int ToInt(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

} // namespace

TVXSize ResampleSize(int width, int height, int sourceWidth, int sourceHeight, bool fit) {
    if (width < 1 || height < 1) fit = false;
    if (width < 0 && height < 0) return {width, height};
    int w, h;
    if (width == -1)
        w = sourceHeight < 1 ? 1 : ToInt(int64_t{height} * sourceWidth / sourceHeight);
    else if (width == 0)
        w = sourceWidth;
    else
        w = ToInt(std::llabs(int64_t{width}));
    w = std::max(w, 1);
    if (height == -1)
        h = sourceWidth < 1 ? 1 : ToInt(int64_t{w} * sourceHeight / sourceWidth);
    else if (height == 0)
        h = sourceHeight;
    else
        h = ToInt(std::llabs(int64_t{height}));
    h = std::max(h, 1);
    if (fit && sourceWidth > 0 && sourceHeight > 0) {
        const double s =
            std::min(static_cast<double>(w) / sourceWidth, static_cast<double>(h) / sourceHeight);
        w = std::max(1, ToInt(static_cast<int64_t>(std::nearbyint(sourceWidth * s))));
        h = std::max(1, ToInt(static_cast<int64_t>(std::nearbyint(sourceHeight * s))));
    }
    return {w, h};
}

bool TVistrelProc::ResampleInto(TVXBitmap* destination, int width, int height,
                                TResampleFilter filter, bool fit) {
    if (!destination) throw EVXException(vxmInvalidDestination);
    if (!FormatGuard({})) return false;
    TVXBitmap& source = *bitmap_;
    if (source.Width() < 1 || source.Height() < 1) return false;
    SetBusy(9);
    struct Idle {
        TVistrelProc* proc;
        ~Idle() {
            if (proc) proc->SetBusy(0);
        }
    } idle{this};
    const TVXSize size = ResampleSize(width, height, source.Width(), source.Height(), fit);
    // Sizes the rule leaves below 1 cannot be prepared: the destination stays as it is.
    if (size.width < 1 || size.height < 1) return false;
    // Resampling a bitmap into itself reads from a copy taken before it is prepared.
    TVXBitmap copy;
    TVXBitmap* from = &source;
    if (destination == &source) {
        copy.AssignFrom(&source);
        from = &copy;
    }
    if (!destination->Prepare(size.width, size.height, from->PixelLayout())) return false;
    // A prepared destination starts without alpha, also when its storage was kept.
    if (destination->ExistingAlphaChannel()) destination->RemoveAlpha(false, kVXWhite);
    // Progress is asked for only when someone listens: without it the engine may split the
    // work over threads and walk rows in memory order.
    TVXProgressFn progress;
    if (OnProgress) progress = [this](int percent) { OnProgress(*this, percent); };
    ResampleBitmap(*from, *destination, filter, progress);
    idle.proc = nullptr;
    FinishOperation();
    return true;
}

} // namespace vistrel
