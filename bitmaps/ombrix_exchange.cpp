#include "bitmaps/ombrix_exchange.h"

#include "bitmaps/bitmap.h"
#include "settings/errors.h"
#include "settings/global_settings.h"
#include "settings/plugin_loaders.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vistrel {

using ombrix::TOmbrixImage;
using ombrix::TOmbrixLibrary;

namespace {

// Plug-in images that come back as a different format than the one that went out.
struct TBackMapping {
    uint32_t elementType;
    int channels;
    TVXPixelLayout layout;
};
constexpr TBackMapping kBackMappings[] = {
    {ombrix::kElementBit, 1, vx1g},    {ombrix::kElementU8, 1, vx8g},
    {ombrix::kElementU16, 1, vx16g},   {ombrix::kElementU8, 3, vx24RGB},
    {ombrix::kElementF32, 1, vx32f},   {ombrix::kElementU8, 4, vx32RGB},
    {ombrix::kElementU16, 3, vx48RGB},
};

TOmbrixLibrary& ActiveLibrary() {
    TOmbrixLibrary* library = nullptr;
    if (VXGlobalSettings().ActivePlugins().Contains(vxpiOmbrix)) library = OmbrixLibrary();
    if (library == nullptr) throw EVXException(OmbrixNotReadyMessage());
    return *library;
}

int32_t CheckedRowBytes(int64_t rowBytes) {
    if (rowBytes <= 0 || rowBytes > std::numeric_limits<int32_t>::max())
        throw EVXException(vxmInvalidSize);
    return static_cast<int32_t>(rowBytes);
}

// Rows shorter than the pixels they must hold cannot be handed over.
void CheckRowLength(TVXBitmap& bitmap) {
    if (bitmap.RowBytes() < RowBytesFor(bitmap.Width(), bitmap.BitsPerPixel(), 8))
        throw EVXException(vxmInvalidSource);
}

// The plug-in addresses rows from one address and one stride, so pixels in a temporary
// file are first moved into memory. Segmented memory exists only because no single block
// could be had, so it cannot be shared.
void MakeAddressable(TVXBitmap& bitmap) {
    if (bitmap.Location() == vxTempFile) {
        const int64_t threshold = bitmap.FileThreshold();
        bitmap.SetFileThreshold(std::numeric_limits<int64_t>::max());
        bitmap.SetLocation(vxHeap);
        bitmap.SetFileThreshold(threshold);
    }
    if (!bitmap.IsContiguous() && bitmap.Location() != vxTBitmap)
        throw EVXException(vxmBitmapUnavailable);
}

// Distance from logical row 0 to row 1 in memory (RowBytes for a single row).
int64_t RowDistance(TVXBitmap& bitmap) {
    if (bitmap.Height() < 2) return bitmap.RowBytes();
    return bitmap.RowPointer(1) - bitmap.RowPointer(0);
}

TOmbrixPtr<TOmbrixImage> WrapBitmap(TVXBitmap& bitmap, TOmbrixLibrary& library,
                                    const TVXPixelLayoutInfo& info) {
    MakeAddressable(bitmap);
    // Logical row 0 goes to the lowest address, once; later shares find it there already.
    if (RowDistance(bitmap) < 0) bitmap.SetRowsTopDown(!bitmap.RowsTopDown());
    TOmbrixPtr<TOmbrixImage> image;
    CheckPluginStatus(library.WrapPixels(bitmap.Width(), bitmap.Height(), info.ombrixElementType,
                                         info.ombrixChannels, CheckedRowBytes(RowDistance(bitmap)),
                                         bitmap.RowPointer(0), image.Put()),
                      "WrapPixels");
    // The picture's resolution: its own parameters, else those of the view showing it.
    if (bitmap.ExistingParams() != nullptr)
        CheckPluginStatus(image->SetImageDpi(bitmap.ParamsResolutionX()), "SetImageDpi");
    else if (bitmap.OwnerView != nullptr && bitmap.OwnerView->ParamsResolutionX() > 0)
        CheckPluginStatus(image->SetImageDpi(bitmap.OwnerView->ParamsResolutionX()), "SetImageDpi");
    return image;
}

TOmbrixPtr<TOmbrixImage> CopyBitmap(TVXBitmap& bitmap, TOmbrixLibrary& library,
                                    const TVXPixelLayoutInfo& info) {
    TOmbrixPtr<TOmbrixImage> image;
    CheckPluginStatus(library.NewImage(bitmap.Width(), bitmap.Height(), info.ombrixElementType,
                                       info.ombrixChannels, image.Put()),
                      "NewImage");
    if (bitmap.IsEmpty()) return image;
    CheckRowLength(bitmap);
    TVXAccessScope reading(bitmap, 1);
    if (bitmap.IsContiguous() || bitmap.Location() == vxTBitmap) {
        const int64_t distance = RowDistance(bitmap);
        const bool topDown = distance > 0;
        const uint8_t* lowest = bitmap.RowPointer(topDown ? 0 : bitmap.Height() - 1);
        CheckPluginStatus(image->FillFromPixels(info.ombrixElementType, info.ombrixChannels,
                                                CheckedRowBytes(topDown ? distance : -distance),
                                                lowest, topDown ? ombrix::kOmbrixTrue : 0),
                          "FillFromPixels");
        return image;
    }
    // Rows in a temporary file or in segments: one row at a time.
    int32_t imageRowBytes = 0;
    CheckPluginStatus(image->ImageRowBytes(&imageRowBytes), "ImageRowBytes");
    const size_t length = static_cast<size_t>(std::min<int64_t>(imageRowBytes, bitmap.RowBytes()));
    for (int row = 0; row < bitmap.Height(); ++row) {
        void* target = nullptr;
        CheckPluginStatus(image->ImageRow(row, &target), "ImageRow");
        std::memcpy(target, bitmap.RowPointer(row), length);
    }
    return image;
}

} // namespace

TVXPixelLayout LayoutFromOmbrix(uint32_t elementType, int channels) {
    for (const TBackMapping& m : kBackMappings)
        if (m.elementType == elementType && m.channels == channels) return m.layout;
    return vxNull;
}

TOmbrixPtr<TOmbrixImage> ShareAsOmbrixImage(TVXBitmap& bitmap, bool copyPixels) {
    TOmbrixLibrary& library = ActiveLibrary();
    if (copyPixels) {
        // A palette picture passes its indices as gray would.
        const TVXPixelLayout layout = bitmap.PixelLayout() == vx8p ? vx8g : bitmap.PixelLayout();
        const TVXPixelLayoutInfo& info = LayoutInfo(layout);
        if (info.ombrixChannels == 0) return {};
        return CopyBitmap(bitmap, library, info);
    }
    if (bitmap.PixelLayout() == vx8p) bitmap.SetPixelLayout(vx24RGB);
    const TVXPixelLayoutInfo& info = LayoutInfo(bitmap.PixelLayout());
    if (info.ombrixChannels == 0 || bitmap.IsEmpty()) return {};
    CheckRowLength(bitmap);
    return WrapBitmap(bitmap, library, info);
}

void CopyFromOmbrixImage(TVXBitmap& bitmap, TOmbrixImage* image) {
    if (image == nullptr) throw EVXException(vxmInvalidSource);
    int32_t width = 0, height = 0, channels = 0, imageRowBytes = 0;
    uint32_t elementType = 0;
    CheckPluginStatus(image->ImageWidth(&width), "ImageWidth");
    CheckPluginStatus(image->ImageHeight(&height), "ImageHeight");
    CheckPluginStatus(image->ImageElementType(&elementType), "ImageElementType");
    CheckPluginStatus(image->ImageChannels(&channels), "ImageChannels");
    CheckPluginStatus(image->ImageRowBytes(&imageRowBytes), "ImageRowBytes");
    const TVXPixelLayout layout = LayoutFromOmbrix(elementType, channels);

    // A bitmap that already has this size and format keeps its storage: every frame's mask
    // lands in the same memory instead of a fresh allocation. Memory attached by a caller
    // is never written: the bitmap lets go of it and takes storage of its own.
    const bool inQImage = bitmap.Location() == vxTBitmap;
    const bool reuse = (bitmap.IsContiguous() || inQImage) && !bitmap.HasExternalMemory() &&
                       bitmap.Width() == width && bitmap.Height() == height &&
                       bitmap.PixelLayout() == layout && bitmap.RowAlignment() == 32 &&
                       !bitmap.HasRowSource();
    if (!reuse) {
        // A QImage is reshaped by Prepare, so a caller's one stays attached.
        if (!inQImage) bitmap.FreeImage(true);
        bitmap.SetRowAlignment(32);
        (void)bitmap.Prepare(width, height, layout); // leaves the bitmap empty when it fails
    }
    bitmap.SetKnownFull(false);

    if (!bitmap.IsEmpty()) {
        TVXAccessScope writing(bitmap, 2);
        const size_t length = static_cast<size_t>(
            std::max<int64_t>(0, std::min<int64_t>(imageRowBytes, bitmap.RowBytes())));
        for (int row = 0; row < height; ++row) {
            void* source = nullptr;
            CheckPluginStatus(image->ImageRow(row, &source), "ImageRow");
            if (source != nullptr) std::memcpy(bitmap.RowPointer(row), source, length);
        }
        int32_t hasAlpha = 0;
        CheckPluginStatus(image->HasAlphaImage(&hasAlpha), "HasAlphaImage");
        if (hasAlpha != 0 && !bitmap.IsAlphaChannel()) {
            TOmbrixPtr<TOmbrixImage> alpha;
            CheckPluginStatus(image->AlphaImage(alpha.Put()), "AlphaImage");
            CopyFromOmbrixImage(bitmap.AlphaChannel(), alpha.Get());
        } else {
            bitmap.RemoveAlpha(false, kVXWhite);
        }
    }
    bitmap.NotifyChanged();
    if (bitmap.OwnerView != nullptr) {
        try {
            bitmap.OwnerView->BitmapReplaced(bitmap);
        } catch (...) {
            // A failing refresh of the view never reaches the caller.
        }
    }
}

} // namespace vistrel
