/*
 * Scales one bitmap to the size the destination already has. ResampleBitmap settles the trivial
 * cases, sets the access modes and then hands rfNone to StretchBitmap, vx1g sources to
 * ResampleBits and everything else to ResampleGeneral. The last two choose a working format,
 * possibly changing the destination's, and leave the filtering to RunFilter, except for
 * single-pixel sources. An alpha channel is then scaled by a recursive call, and the destination
 * is told that it changed.
 */
#include "bitmaps/resample.h"

#include "bitmaps/bitmap.h"
#include "bitmaps/resample_fast.h"
#include "bitmaps/resample_kernels.h"
#include "bitmaps/resample_nearest.h"
#include "bitmaps/resample_project.h"
#include "bitmaps/resample_taps.h"
#include "bitmaps/resample_twopass.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace vistrel {
namespace {

// Sets a bitmap's AccessMode for the lifetime of the guard.
class AccessGuard {
public:
    // A null bitmap makes the guard do nothing, which ResampleGeneral relies on when it has no
    // alpha plane. Otherwise the bitmap must outlive the guard.
    AccessGuard(TVXBitmap* bitmap, uint8_t mode)
        : bitmap_(bitmap) {
        if (bitmap_) {
            saved_ = bitmap_->AccessMode;
            bitmap_->AccessMode = mode;
        }
    }
    ~AccessGuard() {
        if (bitmap_) bitmap_->AccessMode = saved_;
    }
    // A copy would restore the saved mode a second time, possibly over a newer one.
    AccessGuard(const AccessGuard&) = delete;
    AccessGuard& operator=(const AccessGuard&) = delete;

private:
    TVXBitmap* bitmap_;
    uint8_t saved_ = 3;
};

// Rows of a bitmap; contiguous memory may be reached from several threads at once.
TVXRowPlane PlaneOf(TVXBitmap& bitmap) {
    // The row function holds a reference, so the bitmap must outlive the plane.
    return TVXRowPlane{bitmap.Width(), bitmap.Height(),
                       [&bitmap](int y) { return bitmap.RowPointer(y); },
                       bitmap.IsContiguous() && bitmap.Location() != vxTempFile};
}

// Interleaved integer samples of the formats the cores resample without conversion.
std::optional<TVXSampleShape> ShapeOf(TVXPixelLayout layout) {
    // The first value is the number of channels, the second is true for 16-bit samples. Palette
    // pictures have no shape here, since blending indices would give unrelated colours.
    switch (layout) {
    case vx8g: return TVXSampleShape{1, false};
    case vx16g: return TVXSampleShape{1, true};
    case vx24RGB: return TVXSampleShape{3, false};
    case vx32RGB:
    case vxCMYK: return TVXSampleShape{4, false};
    case vx48RGB: return TVXSampleShape{3, true};
    default: return std::nullopt;
    }
}

bool IsPlatformFilter(TResampleFilter f) {
    // Depends on the platform filters being adjacent in the enumeration, from rfWICNearestNeighbor
    // to rfWICCubicHQ.
    return f >= rfWICNearestNeighbor && f <= rfWICCubicHQ;
}
bool IsProjection(TResampleFilter f) {
    return f == rfProjectBW || f == rfProjectWB;
}

TVXInterpolation InterpolationOf(TResampleFilter f) {
    switch (f) {
    case rfWICNearestNeighbor: return TVXInterpolation::Nearest;
    case rfBilinear:
    case rfWICLinear: return TVXInterpolation::Linear;
    case rfBicubic:
    case rfWICCubic: return TVXInterpolation::Cubic;
    case rfWICFant: return TVXInterpolation::Area;
    default: return TVXInterpolation::CubicScaled;
    }
}

// DefaultResampleFilter where a filter cannot serve; a default that could not serve
// either (rfNone, rfBilinear, rfBicubic) gives rfFastLinear.
TResampleFilter StandInFilter() {
    const TResampleFilter f = VXGlobalSettings().DefaultResampleFilter;
    if (f == rfNone || f == rfBilinear || f == rfBicubic || f > rfWICCubicHQ) return rfFastLinear;
    return f;
}

// Runs the core of `filter` (anything but rfNone) between two planes of `shape`.
void RunFilter(const TVXRowPlane& source, const TVXRowPlane& destination, TVXSampleShape shape,
               TResampleFilter filter, const TVXRowPlane* alpha, const TVXProgressFn& progress) {
    // The order of the tests matters: only a filter without a kernel reaches InterpolationOf,
    // whose default would accept any value. `alpha` is used by rfFastLinear alone, and the
    // projections report no progress.
    if (filter == rfFastLinear) {
        ResampleFastLinear(source, destination, shape, alpha, std::nullopt, progress);
    } else if (IsProjection(filter)) {
        ResampleProject(source, destination, shape, filter == rfProjectBW);
    } else if (FindKernel(filter)) {
        ResampleTwoPass(source, destination, shape,
                        KernelTaps(filter, source.width, destination.width),
                        KernelTaps(filter, source.height, destination.height), progress);
    } else {
        const TVXInterpolation kind = InterpolationOf(filter);
        ResampleTwoPass(source, destination, shape,
                        InterpolationTaps(kind, source.width, destination.width),
                        InterpolationTaps(kind, source.height, destination.height), progress);
    }
}

// Makes `bitmap` width x height of `layout` unless it already is.
bool Ensure(TVXBitmap& bitmap, int width, int height, TVXPixelLayout layout) {
    // Callers treat false as a reason to stop without raising an error.
    if (bitmap.Width() == width && bitmap.Height() == height && bitmap.PixelLayout() == layout)
        return true;
    return bitmap.Prepare(width, height, layout);
}

// Every destination pixel takes the source's single pixel.
void FillWithSinglePixel(TVXBitmap& source, TVXBitmap& destination) {
    // Works on whole bytes, at most 8 per pixel. 1-bit sources do not get here, because
    // ResampleBitmap sends them to ResampleBits.
    const int bytes = source.BitsPerPixel() / 8;
    uint8_t pixel[8] = {};
    std::memcpy(pixel, source.RowPointer(0), bytes);
    std::vector<uint8_t> row(static_cast<size_t>(destination.Width()) * bytes);
    for (int x = 0; x < destination.Width(); ++x) std::memcpy(&row[x * bytes], pixel, bytes);
    for (int y = 0; y < destination.Height(); ++y)
        std::memcpy(destination.RowPointer(y), row.data(), row.size());
    // The copied bytes are palette indices, which mean nothing without the source's palette.
    if (source.PixelLayout() == vx8p) source.CopyPaletteTo(&destination);
}

// 1-bit sources: the bits are read as gray 0 / 255 and resampled in gray; projections pack
// the result back into bits (128 and up is white), every other filter writes vx24RGB.
void ResampleBits(TVXBitmap& source, TVXBitmap& destination, TResampleFilter filter,
                  const TVXProgressFn& progress) {
    const int sw = source.Width(), sh = source.Height();
    const int dw = destination.Width(), dh = destination.Height();
    const bool project = IsProjection(filter);
    if (!Ensure(destination, dw, dh, project ? vx1g : vx24RGB)) return;
    // Every call of the row function below overwrites this one buffer, so the plane is marked as
    // not usable from several threads.
    std::vector<uint8_t> grayRow(sw);
    const TVXRowPlane gray{sw, sh,
                           [&](int y) {
                               const uint8_t* bits = source.RowPointer(y);
                               // The leftmost pixel is the highest bit: x = 10 reads byte 1 with
                               // mask 0x20.
                               for (int x = 0; x < sw; ++x)
                                   grayRow[x] = (bits[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
                               return grayRow.data();
                           },
                           false};
    // The filter writes whole gray bytes, so its output is collected here before it is packed into
    // bits or spread over three channels.
    std::vector<uint8_t> result(static_cast<size_t>(dw) * dh);
    const TVXRowPlane out = BufferPlane(result.data(), dw, dh, dw);
    // rfFastLinear, rfBilinear and rfBicubic share the fast path.
    const TResampleFilter core =
        (filter == rfBilinear || filter == rfBicubic) ? rfFastLinear : filter;
    RunFilter(gray, out, {1, false}, core, nullptr, progress);
    for (int y = 0; y < dh; ++y) {
        const uint8_t* in = result.data() + static_cast<size_t>(y) * dw;
        uint8_t* row = destination.RowPointer(y);
        if (project) {
            // The loop only sets bits, so the row has to be cleared first. A width of 10 takes 2
            // bytes.
            std::memset(row, 0, (dw + 7) / 8);
            for (int x = 0; x < dw; ++x)
                if (in[x] >= 128) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        } else {
            for (int x = 0; x < dw; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = in[x];
        }
    }
}

// Any filter but rfNone on a source of more than one bit per pixel.
void ResampleGeneral(TVXBitmap& source, TVXBitmap& destination, TResampleFilter filter,
                     const TVXProgressFn& progress) {
    const int dw = destination.Width(), dh = destination.Height();
    const TVXPixelLayout layout = source.PixelLayout();
    // With a single pixel there is nothing to interpolate, so the source's format is kept whatever
    // the filter.
    if (source.Width() == 1 && source.Height() == 1) {
        if (Ensure(destination, dw, dh, layout)) FillWithSinglePixel(source, destination);
        return;
    }
    const bool sameLayout = destination.PixelLayout() == layout;
    if (filter == rfBilinear || filter == rfBicubic) {
        if (sameLayout && layout != vxCMYK && ShapeOf(layout)) {
            RunFilter(PlaneOf(source), PlaneOf(destination), *ShapeOf(layout), filter, nullptr,
                      progress);
            return;
        }
        filter = StandInFilter();
    }
    // Platform filters keep every format that has a shape; the others keep only the two gray ones.
    // A vx48RGB picture with a kernel filter therefore ends up as vx24RGB.
    if ((IsPlatformFilter(filter) && sameLayout && ShapeOf(layout)) ||
        (sameLayout && (layout == vx8g || layout == vx16g))) {
        RunFilter(PlaneOf(source), PlaneOf(destination), *ShapeOf(layout), filter, nullptr,
                  progress);
        return;
    }

    // Everything else in vx24RGB.
    TVXBitmap converted;
    TVXBitmap* colour = &source;
    if (layout != vx24RGB) {
        // The conversion is done on a copy, so the source keeps its format. The result is checked
        // because the layout may be unchanged after the call.
        converted.CopyPixelsFrom(&source);
        converted.SetPixelLayout(vx24RGB);
        if (converted.PixelLayout() != vx24RGB)
            throw EVXException(vxmFormatNotSupportedForOperation);
        colour = &converted;
    }
    if (!Ensure(destination, dw, dh, vx24RGB)) return;
    // `converted` is declared earlier and so still exists when the guard restores its mode. If
    // `colour` is the source itself, this guard nests inside the caller's and puts back the mode
    // that one had set.
    AccessGuard reading(colour, 1);
    TVXBitmap* alpha = source.ExistingAlphaChannel();
    std::optional<TVXRowPlane> alphaPlane;
    // Alpha takes part only when it matches the source's size, is vx8g and is not known to be
    // full. In other cases the colours are filtered without it.
    if (filter == rfFastLinear && alpha && alpha->Width() == source.Width() &&
        alpha->Height() == source.Height() && alpha->PixelLayout() == vx8g && !alpha->KnownFull())
        alphaPlane = PlaneOf(*alpha);
    AccessGuard alphaReading(alphaPlane ? alpha : nullptr, 1);
    RunFilter(PlaneOf(*colour), PlaneOf(destination), {3, false}, filter,
              alphaPlane ? &*alphaPlane : nullptr, progress);
}

void StretchBitmap(TVXBitmap& source, TVXBitmap& destination, const TVXProgressFn& progress) {
    // Pixels are copied whole and never converted, so both formats must agree. The check precedes
    // the size test, so a mismatch raises even for an empty destination.
    if (source.PixelLayout() != destination.PixelLayout())
        throw EVXException(
            WithCode(VXMessage(vxmFormatNotSupportedForOperation), kStretchFormatMismatch));
    if (destination.Width() == 0 || destination.Height() == 0) return;
    StretchNearest(PlaneOf(source), PlaneOf(destination), source.BitsPerPixel(), progress);
    if (source.PixelLayout() == vx8p) source.CopyPaletteTo(&destination);
}

} // namespace

void ResampleBitmap(TVXBitmap* source, TVXBitmap* destination, TResampleFilter filter,
                    const TVXProgressFn& progress) {
    if (!source || !destination) throw EVXException(vxmBitmapInvalid);
    ResampleBitmap(*source, *destination, filter, progress);
}

void ResampleBitmap(TVXBitmap& source, TVXBitmap& destination, TResampleFilter filter,
                    const TVXProgressFn& progress) {
    if (&source == &destination) return;
    // Equal sizes need no filter: the destination becomes a copy of the source, and neither the
    // alpha step nor NotifyChanged below is reached.
    if (source.Width() == destination.Width() && source.Height() == destination.Height()) {
        destination.AssignFrom(&source);
        return;
    }
    // An empty source leaves the destination as it was.
    if (source.Width() < 1 || source.Height() < 1 || source.PixelLayout() == vxNull) return;
    {
        // The enclosing block ends the guards before the alpha step, so both bitmaps have their
        // own access modes back by then, even if a filter raised an error.
        AccessGuard reading(&source, 1), writing(&destination, 2);
        if (filter == rfNone)
            StretchBitmap(source, destination, progress);
        else if (source.PixelLayout() == vx1g)
            ResampleBits(source, destination, filter, progress);
        else
            ResampleGeneral(source, destination, filter, progress);
    }

    TVXBitmap* alpha = source.ExistingAlphaChannel();
    if (alpha && !alpha->IsEmpty() && !destination.IsEmpty()) {
        TVXBitmap& target = destination.AlphaChannel();
        // The target gets its size first, because the recursive call takes the wanted size from
        // it. That call is not given `progress`, so the caller hears only about the colour pass.
        if (Ensure(target, destination.Width(), destination.Height(), vx8g)) {
            ResampleBitmap(*alpha, target, filter);
            target.SetKnownFull(alpha->KnownFull());
        }
    }
    destination.NotifyChanged();
}

} // namespace vistrel
