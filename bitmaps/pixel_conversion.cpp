#include "bitmaps/pixel_conversion.h"

#include "bitmaps/bitmap.h"
#include "bitmaps/quantizer.h"
#include "bitmaps/row_bands.h"
#include "bitmaps/row_converters.h"
#include "settings/errors.h"
#include "settings/fp_exceptions.h"
#include "settings/global_settings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace vistrel {

namespace {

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

// Converts rows [first, end) and clears the padding after each converted row, so that
// every byte of the target's rows is written. The rows run in the target's memory order.
void ConvertBand(TVXBitmap& source, TVXBitmap& target, TVXRowConverter convert, TVXRowContext& ctx,
                 int first, int end) {
    const int width = source.Width();
    const int64_t used = (static_cast<int64_t>(width) * target.BitsPerPixel() + 7) / 8;
    const auto padding = static_cast<size_t>(target.RowBytes() - used);
    RunRowsInOrder(first, end, target.RowStride() < 0, [&](int y) {
        ctx.row = y;
        const uint8_t* s = source.RowPointer(y);
        uint8_t* t = target.RowPointer(y);
        convert(s, t, width, ctx);
        if (padding > 0) std::memset(t + used, 0, padding);
    });
}

// Large pictures in contiguous memory (row addresses are plain arithmetic, safe from several
// threads) convert in bands, each with its own copy of the row context.
void ConvertRows(TVXBitmap& source, TVXBitmap& target, const TVXConversionCell& cell,
                 TVXRowContext& ctx) {
    const TVXRowConverter convert = cell.convert;
    TVXAccessScope read(source, 1);
    TVXAccessScope write(target, 2);
    const int height = source.Height();
    const bool concurrent = source.IsContiguous() && target.IsContiguous();
    // Each band has a copy of the context; the quantizer's index cache is large, so the
    // quantizing cells keep one band per thread.
    const int64_t pixels = static_cast<int64_t>(source.Width()) * height;
    const int bands = std::min(ctx.quantizer ? BandCountFor(pixels, concurrent)
                                             : BalancedBandCount(pixels, concurrent),
                               height);
    if (bands <= 1) {
        ConvertBand(source, target, convert, ctx, 0, height);
        return;
    }
    std::vector<TVXRowContext> contexts(static_cast<size_t>(bands - 1), ctx);
    const int per = height / bands; // RunBands gives band i the rows from i * per
    RunBands(height, bands, [&](int first, int end) {
        const int index = first / per;
        ConvertBand(source, target, convert, index == 0 ? ctx : contexts[index - 1], first, end);
    });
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
            ctx.indexCache.entries.assign(size_t{1} << TVXIndexCache::kBits, 0);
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
    // Every row is converted below unless there are no pixels to give.
    const bool converts = from != vxNull && cell->kind != TVXCellKind::NoPixels;
    if (!(converts ? bitmap.PrepareForOverwrite(source.Width(), source.Height(), target)
                   : bitmap.Prepare(source.Width(), source.Height(), target))) {
        bitmap.NotifyChanged();
        return; // no storage: empty in the new format
    }
    if (converts) {
        TVXFPExceptionsDisabler masked;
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

void ConvertPixelsInto(TVXBitmap& source, TVXBitmap& target) {
    if (source.Width() != target.Width() || source.Height() != target.Height())
        throw EVXException(vxmInvalidSize);
    if (source.IsEmpty()) return;
    const TVXConversionCell& cell = ConversionCell(source.PixelLayout(), target.PixelLayout());
    TVXFPExceptionsDisabler masked;
    if (cell.kind == TVXCellKind::Same) {
        TVXAccessScope read(source, 1);
        TVXAccessScope write(target, 2);
        const auto length = static_cast<size_t>(std::min(source.RowBytes(), target.RowBytes()));
        for (int y = 0; y < source.Height(); ++y)
            std::memcpy(target.RowPointer(y), source.RowPointer(y), length);
    } else if (cell.kind == TVXCellKind::Direct) {
        ConvertCell(source, target, cell);
    } else if (cell.kind == TVXCellKind::Via24) {
        TVXBitmap colour(&source);
        colour.SetPixelLayout(vx24RGB);
        ConvertPixelsInto(colour, target);
    } else {
        throw EVXException(vxmFormatNotSupportedForOperation);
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
