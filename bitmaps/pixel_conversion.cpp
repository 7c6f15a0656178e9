#include "bitmaps/pixel_conversion.h"

#include "bitmaps/bitmap.h"
#include "bitmaps/quantizer.h"
#include "bitmaps/row_converters.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

#include <algorithm>
#include <cfenv>
#include <memory>
#include <thread>
#include <vector>

namespace vistrel {

namespace {

// Masks floating-point exceptions while it lives and restores the previous state.
class TVXFloatExceptionsMasked {
public:
    TVXFloatExceptionsMasked() { std::feholdexcept(&saved_); }
    ~TVXFloatExceptionsMasked() { std::fesetenv(&saved_); }
    TVXFloatExceptionsMasked(const TVXFloatExceptionsMasked&) = delete;
    TVXFloatExceptionsMasked& operator=(const TVXFloatExceptionsMasked&) = delete;

private:
    std::fenv_t saved_;
};

void GivePalette(TVXBitmap& target, TVXTargetPalette kind) {
    std::vector<TRGB>& palette = target.Palette();
    if (palette.size() < 256) palette.resize(256, TRGB{0, 0, 0});
    if (kind == TVXTargetPalette::BlackWhite) {
        palette[0] = TRGB{0, 0, 0};
        palette[1] = TRGB{255, 255, 255};
    } else if (kind == TVXTargetPalette::GrayRamp) {
        for (int i = 0; i < 256; ++i) {
            const auto v = static_cast<uint8_t>(i);
            palette[i] = TRGB{v, v, v};
        }
    }
}

// Number of bands: one per core for a costly cell on a large picture when both bitmaps
// are contiguous memory (their row addresses are plain arithmetic, safe from several
// threads).
int BandCount(TVXBitmap& source, TVXBitmap& target, const TVXConversionCell& cell) {
    const TVXGlobalSettings& s = VXGlobalSettings();
    const int64_t pixels = static_cast<int64_t>(source.Width()) * source.Height();
    if (!cell.heavy || !source.IsContiguous() || !target.IsContiguous() ||
        pixels < s.ParallelPixelThreshold)
        return 1;
    return std::clamp(std::min(s.ProcessorCount(), s.MaxWorkerThreads), 1, source.Height());
}

void ConvertBand(TVXBitmap& source, TVXBitmap& target, TVXRowConverter convert, TVXRowContext& ctx,
                 int first, int end) {
    const int width = source.Width();
    for (int y = first; y < end; ++y) {
        ctx.row = y;
        const uint8_t* s = source.RowPointer(y);
        convert(s, target.RowPointer(y), width, ctx);
    }
}

void ConvertRows(TVXBitmap& source, TVXBitmap& target, const TVXConversionCell& cell,
                 TVXRowContext& ctx) {
    const TVXRowConverter convert = cell.convert;
    TVXAccessScope read(source, 1);
    TVXAccessScope write(target, 2);
    const int height = source.Height();
    const int bands = BandCount(source, target, cell);
    if (bands <= 1) {
        ConvertBand(source, target, convert, ctx, 0, height);
        return;
    }
    std::vector<std::thread> workers;
    std::vector<TVXRowContext> contexts(static_cast<size_t>(bands - 1), ctx);
    for (int b = 1; b < bands; ++b)
        workers.emplace_back([&, b] {
            ConvertBand(source, target, convert, contexts[b - 1],
                        static_cast<int>(static_cast<int64_t>(height) * b / bands),
                        static_cast<int>(static_cast<int64_t>(height) * (b + 1) / bands));
        });
    ConvertBand(source, target, convert, ctx, 0, height / bands);
    for (std::thread& t : workers) t.join();
}

// Threshold mode: white at or above the weighted gray of the picture's mean colour.
void MeasureMonoThreshold(TVXBitmap& source, TVXRowContext& ctx) {
    const TVXMonoMeanSource mean = MonoMeanSource(source.PixelLayout());
    if (!mean.valid) return;
    const int width = source.Width();
    TVXMeanColour accumulator(mean.colour);
    std::vector<uint8_t> row(static_cast<size_t>(width) * (mean.colour ? 3 : 1));
    TVXAccessScope read(source, 1);
    for (int y = 0; y < source.Height(); ++y) {
        const uint8_t* s = source.RowPointer(y);
        if (mean.convert) {
            mean.convert(s, row.data(), width, ctx);
            s = row.data();
        }
        accumulator.AddRow(s, width);
    }
    accumulator.FillWhiteTable(ctx);
}

// Converts every row of `source` into `target` (same size, storage ready) by `cell`.
void ConvertCell(TVXBitmap& source, TVXBitmap& target, const TVXConversionCell& cell) {
    TVXRowContext ctx;
    ctx.weights = CurrentGrayWeights();
    ctx.SetWidth(source.Width());
    if (source.PixelLayout() == vx8p)
        ctx.SetSourcePalette(source.PaletteData(), source.PaletteLength());

    std::unique_ptr<TVXQuantizer> quantizer;
    if (cell.palette != TVXTargetPalette::None) GivePalette(target, cell.palette);
    if (cell.palette == TVXTargetPalette::Quantized) {
        quantizer = std::make_unique<TVXQuantizer>(source, false, false, target.PaletteUsed(), 255,
                                                   target.PaletteData());
        ctx.quantizer = quantizer.get();
        // Sized here so that worker bands never allocate.
        if (quantizer->Way() == TVXQuantizer::TWay::NeuralNet)
            ctx.indexCache.slots.assign(size_t{1} << TVXIndexCache::kBits, 0);
    }
    if (target.PixelLayout() == vx1g) {
        ctx.monoMode = target.MonoConversion == 0 ? vxmmOrdered : vxmmThreshold;
        if (ctx.monoMode == vxmmThreshold) MeasureMonoThreshold(source, ctx);
    }
    ConvertRows(source, target, cell, ctx);
}

void ConvertStoredPixels(TVXBitmap& bitmap, TVXPixelLayout target) {
    const TVXPixelLayout from = bitmap.PixelLayout();
    const TVXConversionCell* cell = &ConversionCell(from, target);
    // The quantizer refuses impossible colour counts: find out before anything moves.
    const bool quantized = cell->palette == TVXTargetPalette::Quantized ||
                           (cell->kind == TVXCellKind::Via24 &&
                            ConversionCell(vx24RGB, target).palette == TVXTargetPalette::Quantized);
    if (quantized && (bitmap.PaletteUsed() < 1 || bitmap.PaletteUsed() > 256))
        throw EVXException(vxmInvalidSize);

    if (target != vx32RGB) bitmap.SetAlphaStorage(vxasSeparate);
    TVXBitmap source;
    source.SetFileThreshold(bitmap.FileThreshold());
    source.AllocationMode = bitmap.AllocationMode;
    bitmap.TakeOver(source);
    if (!bitmap.Prepare(source.Width(), source.Height(), target)) {
        bitmap.NotifyChanged();
        return; // no storage: empty in the new format
    }
    if (from != vxNull && cell->kind != TVXCellKind::NoPixels) {
        TVXFloatExceptionsMasked masked;
        if (cell->kind == TVXCellKind::Via24) {
            source.SetPixelLayout(vx24RGB);
            cell = &ConversionCell(vx24RGB, target);
            if (source.IsEmpty()) {
                // No storage for the intermediate picture: no pixels to give either.
                bitmap.FreeImage();
                bitmap.NotifyChanged();
                return;
            }
        }
        if (cell->kind == TVXCellKind::Direct) ConvertCell(source, bitmap, *cell);
    }
    if (TVXBitmap* alpha = source.ExistingAlphaChannel()) bitmap.AlphaChannel().AssignFrom(alpha);
    bitmap.NotifyChanged();
}

// The QImage converts in place: the pixels go through a memory copy converted by the
// matrix and come back into the same QImage, reshaped.
void ConvertGuiPixels(TVXBitmap& bitmap, TVXPixelLayout target) {
    if (!GuiBitmapConvertsTo(bitmap, target)) throw EVXException(vxmFormatNotSupportedForOperation);
    if (bitmap.IsEmpty()) {
        (void)bitmap.Prepare(0, 0, target); // nothing to allocate: only the format changes
        return;
    }
    if (target != vx32RGB) bitmap.SetAlphaStorage(vxasSeparate);
    TVXBitmap work;
    work.SetFileThreshold(bitmap.FileThreshold());
    work.MonoConversion = bitmap.MonoConversion;
    work.CopyPixelsFrom(&bitmap);
    work.SetPixelLayout(target);
    if (work.IsEmpty()) return; // no memory for the copy: the GUI bitmap stays as it was
    bitmap.CopyPixelsFrom(&work);
}

} // namespace

bool GuiBitmapConvertsTo(TVXBitmap& bitmap, TVXPixelLayout target) {
    if (bitmap.IsEmpty()) return target == vx1g || target == vx24RGB;
    switch (bitmap.BitsPerPixel()) {
    case 1: return target == vx8g || target == vx24RGB;
    case 8: return target == vx24RGB;
    case 24: return target == vx1g || target == vx8g || target == vx32RGB;
    case 32: return target == vx24RGB;
    default: return false;
    }
}

void ConvertPixelLayout(TVXBitmap& bitmap, TVXPixelLayout target) {
    if (!IsValidLayout(target)) throw EVXException(vxmUnsupportedPixelFormat);
    if (bitmap.PixelLayout() == target) return;
    if (bitmap.Location() == vxTBitmap)
        ConvertGuiPixels(bitmap, target);
    else
        ConvertStoredPixels(bitmap, target);
}

} // namespace vistrel
