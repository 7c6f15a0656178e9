// TVXBitmap: the pixel container every layer hands around, and its abstract base.
//
// A bitmap holds one raster of a fixed pixel format (bitmaps/pixel_layout.h), optionally
// an alpha bitmap and a palette, in one of three storage locations:
//   vxHeap      process memory: one 64-byte-aligned block, rows stored bottom-up, or,
//               when no block is available, segments of rows;
//   vxTempFile  a temporary file, reached one row at a time through row buffers;
//   vxTBitmap   a QImage (Mono, Indexed8, BGR888, RGB32/ARGB32), possibly the caller's.
// vxHeap and vxTempFile are re-decided at every allocation by comparing the storage size
// with FileThreshold; vxTBitmap is binding.
//
// Rows are addressed by logical row number, 0 at the top. RowPointer is an inline
// computation for contiguous memory. In vxTempFile storage only the row address handed
// out last is valid: each RowPointer call releases the previous buffer (written back when
// AccessMode has bit 2; a new one is read when it has bit 1); PinRow keeps a row valid
// until UnpinRow. Two different bitmaps may each hold one row at a time.
//
// Operations that cannot proceed (empty bitmap, refused format, mismatching sizes) return
// without effect; storage that cannot be obtained leaves the bitmap empty (width and
// height 0), never partly built. Content-changing operations end with NotifyChanged.
// A bitmap is used by one thread at a time.
#pragma once

#include "bitmaps/color_profile.h"
#include "bitmaps/display_settings.h"
#include "bitmaps/pixel_layout.h"
#include "bitmaps/pixel_types.h"
#include "bitmaps/storage_allocation.h"
#include "settings/resample_filter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QImage;
class QPainter;

namespace vistrel {

enum TVXStorageLocation : uint8_t { vxHeap = 0, vxTempFile = 1, vxTBitmap = 2 };
enum TVXAlphaStorage : uint8_t { vxasSeparate = 0, vxasInPixel = 1, vxasIgnored = 2 };

class TVXBitmap;
class TVXFileBuffer;
class TIOParams;

// The operations every pixel container shares, in their slot order.
class TVXBaseBitmap {
public:
    virtual uint8_t* RowPointer(int row) = 0;
    virtual int BitsPerPixel() const = 0;
    virtual int Height() const = 0;
    virtual int Width() const = 0;
    virtual void SetWidth(int width) = 0;
    virtual void SetHeight(int height) = 0;
    virtual TVXPixelLayout PixelLayout() const = 0;
    virtual int64_t RowBytes() const = 0;
    virtual TRGB* PaletteData() = 0;
    virtual TRGB PaletteColor(int index) const = 0;
    virtual void SetPaletteColor(int index, TRGB color) = 0;
    virtual int PaletteLength() const = 0;
    virtual int PaletteUsed() const = 0;
    virtual void SetPaletteUsed(int used) = 0;
    [[nodiscard]] virtual bool Prepare(int width, int height, TVXPixelLayout layout,
                                       double fill = -1.0, int fillAlpha = 255) = 0;
    [[nodiscard]] virtual bool PrepareRGB(int width, int height, TVXColor fill,
                                          int fillAlpha = 255) = 0;
    virtual void AssignFrom(TVXBaseBitmap* source) = 0;
    virtual void CopyPixelsFrom(TVXBaseBitmap* source) = 0;
    virtual void CopyPaletteTo(TVXBaseBitmap* target) = 0;
    virtual ~TVXBaseBitmap() = default;

    // Row access intent: 1 read, 2 write.
    uint8_t AccessMode = 3;
};

// Sets a bitmap's AccessMode for a scope and restores it afterwards.
class TVXAccessScope {
public:
    TVXAccessScope(TVXBaseBitmap& bitmap, uint8_t mode)
        : bitmap_(bitmap)
        , saved_(bitmap.AccessMode) {
        bitmap.AccessMode = mode;
    }
    ~TVXAccessScope() { bitmap_.AccessMode = saved_; }
    TVXAccessScope(const TVXAccessScope&) = delete;
    TVXAccessScope& operator=(const TVXAccessScope&) = delete;

private:
    TVXBaseBitmap& bitmap_;
    uint8_t saved_;
};

// What a bitmap needs from the view that shows it; the view layer implements it.
class TVXBitmapOwner {
public:
    // The whole picture was replaced (a load, a copy from the vision plug-in).
    virtual void BitmapReplaced(TVXBitmap& bitmap) = 0;
    // The bitmap is being destroyed; the view lets go of it if it still shows it.
    virtual void BitmapDestroyed(TVXBitmap& bitmap) = 0;
    // Horizontal dots per inch of the view's own I/O parameters; 0 when it has none.
    virtual int ParamsResolutionX() const { return 0; }

protected:
    ~TVXBitmapOwner() = default;
};

// Rows supplied by someone else instead of storage: returns logical row `row` of a
// picture `width` pixels wide. While set, allocation, conversion and storage changes
// only change the numbers.
using TVXRowSource = std::function<uint8_t*(int row, int width)>;

// Deleter of the bitmap's TIOParams, supplied by the layer that creates them.
using TIOParamsOwner = std::unique_ptr<TIOParams, void (*)(TIOParams*)>;

class TVXBitmap : public TVXBaseBitmap {
public:
    TVXBitmap();
    TVXBitmap(int width, int height, TVXPixelLayout layout, double fill = -1.0,
              int fillAlpha = 255);
    // (No (width, height, colour, alpha) constructor: with an unscoped layout enum it made
    // every (w, h, layout, int) call ambiguous. Use PrepareRGB.)
    explicit TVXBitmap(TVXBitmap* source);   // AssignFrom
    explicit TVXBitmap(const QImage& image); // AssignFrom of a GUI image
    ~TVXBitmap() override;
    TVXBitmap(const TVXBitmap&) = delete;
    TVXBitmap& operator=(const TVXBitmap&) = delete;

    // --- rows ---------------------------------------------------------------------------
    // First byte of logical row `row` (no range check).
    uint8_t* RowPointer(int row) final {
        if (contiguous_) [[likely]]
            return rowZero_ + static_cast<int64_t>(row) * rowStride_;
        return RowPointerSlow(row);
    }
    // RowPointer + column div 8 for 1-bit formats, + column x bytes per pixel otherwise.
    // `count` (pixels the caller will read) matters only for an external row source.
    uint8_t* PixelPointer(int row, int column, int count = 1);
    // Like RowPointer, but in vxTempFile storage the row stays valid (and is written back
    // when AccessMode has bit 2) until UnpinRow or FreeImage.
    uint8_t* PinRow(int row);
    void UnpinRow(int row);

    // --- geometry (in vxTBitmap storage each read first follows the QImage) -------------
    int Width() const final {
        SyncGuiImage();
        return width_;
    }
    int Height() const final {
        SyncGuiImage();
        return height_;
    }
    TVXPixelLayout PixelLayout() const final {
        SyncGuiImage();
        return layout_;
    }
    int BitsPerPixel() const final {
        SyncGuiImage();
        return bitsPerPixel_;
    }
    int Channels() const {
        SyncGuiImage();
        return channels_;
    }
    int64_t RowBytes() const final {
        SyncGuiImage();
        return rowBytes_;
    }
    bool IsEmpty() const {
        SyncGuiImage();
        return width_ == 0 || height_ == 0 || rowBytes_ == 0 || bitsPerPixel_ == 0;
    }
    void SetWidth(int width) final;
    void SetHeight(int height) final;
    // Row padding in bits (not positive or not a multiple of 8: 32); used at allocation.
    int RowAlignment() const { return rowAlignment_; }
    void SetRowAlignment(int bits) { rowAlignment_ = bits; }

    // --- allocation and content ---------------------------------------------------------
    [[nodiscard]] bool Prepare(int width, int height, TVXPixelLayout layout, double fill = -1.0,
                               int fillAlpha = 255) final;
    [[nodiscard]] bool PrepareRGB(int width, int height, TVXColor fill, int fillAlpha = 255) final;
    // Prepare without a fill for a caller that writes every byte of every row next: memory
    // recycled from an earlier picture is handed out as it is instead of zeroed first.
    [[nodiscard]] bool PrepareForOverwrite(int width, int height, TVXPixelLayout layout);
    // Every pixel takes `value` (a GUI colour for colour formats, a gray or index for the
    // gray and palette formats, an intensity 0..1 for vx32f). With alpha >= 0 and
    // (alpha < 255 or HasAlpha) the alpha channel is filled with alpha.
    void Fill(double value, int alpha = -1);
    // Converts the pixels (bitmaps/pixel_conversion.h); no effect when equal.
    void SetPixelLayout(TVXPixelLayout layout);
    // Releases all storage (external memory and external QImages are left alone).
    void FreeImage(bool alsoAlpha = true);

    // Storage size in bytes up to which pixels stay in memory.
    int64_t FileThreshold() const { return fileThreshold_; }
    void SetFileThreshold(int64_t bytes) { fileThreshold_ = bytes; }
    // 0 process heap, 1 global allocator, 2 (default) global above 1 MiB.
    uint8_t AllocationMode = 2;
    // Dither flag and mono conversion mode used when reducing to vx1g.
    bool ConversionDither() const { return conversionDither_; }
    void SetConversionDither(bool on) { conversionDither_ = on; }
    uint8_t MonoConversion = 1;

    // --- storage location ---------------------------------------------------------------
    TVXStorageLocation Location() const { return location_; }
    // Moves the pixels to another storage; a failed move leaves the bitmap as it was.
    void SetLocation(TVXStorageLocation location);
    bool RowsTopDown() const { return rowsTopDown_; }
    // Flips the stored rows so the picture read through RowPointer stays the same.
    void SetRowsTopDown(bool topDown);
    // True when the pixels are one block: RowPointer(r) = RowPointer(0) + r * RowStride().
    bool IsContiguous() const { return contiguous_; }
    int64_t RowStride() const { return rowStride_; }
    // Lowest address of contiguous memory storage (null otherwise).
    uint8_t* PixelStart() const { return contiguous_ ? pixelStart_ : nullptr; }
    // Uses `memory` of RowBytes x height bytes as vxHeap storage without copying; the
    // bitmap never frees it. Ignored for a null address, a non-positive size or vxNull.
    // `freeOld` also drops the alpha bitmap with the old storage.
    void AttachMemory(uint8_t* memory, int width, int height, TVXPixelLayout layout,
                      bool rowsTopDown, bool freeOld = true);
    // The pixel memory is a caller's (AttachMemory): never freed, nor written by operations
    // that replace the whole picture.
    bool HasExternalMemory() const { return externalMemory_; }
    // Uses the caller's QImage (depth 1, 8, 24 or 32) as vxTBitmap storage; the image
    // must outlive the attachment. Raises "Pixel format not supported for operation".
    void AttachVCLBitmap(QImage* image, bool freeOld = true);
    // Moves the pixels into a QImage and returns it (an empty one when there is none);
    // null when no QImage of the size can be had (the bitmap then stays where it was).
    // The QImage object stays the same until FreeImage, a location change, a state push or
    // pop, or another attach: Prepare, assignments, copies, conversions and resizes reshape
    // it in place. Other code may recolour, draw on or replace it; the bitmap follows at
    // its next read.
    QImage* VCLBitmap();
    // A painter on the QImage (moving the pixels there first) in logical coordinates:
    // while RowsTopDown it mirrors y. Null for formats QPainter cannot draw on (1, 8 bit).
    std::unique_ptr<QPainter> DrawingSurface();

    // --- palette ------------------------------------------------------------------------
    TRGB* PaletteData() final;
    TRGB PaletteColor(int index) const final;
    void SetPaletteColor(int index, TRGB color) final;
    int PaletteLength() const final {
        SyncGuiImage();
        return static_cast<int>(palette_.size());
    }
    int PaletteUsed() const final { return paletteUsed_; }
    void SetPaletteUsed(int used) final { paletteUsed_ = used; }
    void CopyPaletteTo(TVXBaseBitmap* target) final;
    // Direct access for converters; NotifyChanged hands changes on to a QImage.
    std::vector<TRGB>& Palette() {
        SyncGuiImage();
        return palette_;
    }

    // --- alpha --------------------------------------------------------------------------
    // The alpha bitmap (vx8g, 255 opaque), created opaque on first use.
    TVXBitmap& AlphaChannel();
    TVXBitmap* ExistingAlphaChannel() { return alpha_.get(); }
    bool HasAlpha(bool dropIfOpaque = false);
    // Drops the alpha; with `flatten` the pixels are first composited over `background`.
    void RemoveAlpha(bool flatten, TVXColor background);
    TVXAlphaStorage AlphaStorage();
    void SetAlphaStorage(TVXAlphaStorage storage);
    // Every byte of every row is 255; the answer is stored in KnownFull.
    bool AlphaIsOpaque();
    bool IsAlphaChannel() const { return isAlphaChannel_; }
    // Every sample is known to be at its maximum.
    bool KnownFull() const { return knownFull_; }
    void SetKnownFull(bool full) { knownFull_ = full; }

    // --- whole-bitmap operations --------------------------------------------------------
    // Becomes a copy of `source` (a TVXBitmap; anything else raises "Invalid Source").
    void AssignFrom(TVXBaseBitmap* source) final;
    // Becomes a copy of a GUI image (its format decides the layout).
    void AssignFrom(const QImage& image);
    // Copies size, format, pixels and palette, not the alpha.
    void CopyPixelsFrom(TVXBaseBitmap* source) final;
    // Moves storage, geometry, format, palette, alpha, location and row order into
    // `target` (emptied first); this bitmap is left empty. Events stay with this bitmap.
    void TakeOver(TVXBitmap& target);
    void PushState();
    void PopState();
    void FlipVertical();
    void FlipHorizontal();
    // In-place resize through ResampleBitmap (bitmaps/resample.h).
    void Resample(int width, int height, TResampleFilter filter);
    // This bitmap when it has the size (and layout, if given), else a copy owned by this
    // bitmap, cached until the next call that does not match or asks for a fresh one.
    TVXBitmap* ScaledCopy(int width, int height, bool smooth, bool fresh,
                          TVXPixelLayout layout = vxNull);

    // --- change notification ------------------------------------------------------------
    void NotifyChanged();
    bool Modified() const { return modified_; }
    // Counts NotifyChanged calls: a copy derived from this bitmap is current while it holds.
    uint64_t ChangeCount() const { return changeCount_; }
    void SetModified(bool modified) { modified_ = modified; }
    bool RepaintPending() const { return repaintPending_; }
    void SetRepaintPending(bool pending) { repaintPending_ = pending; }
    std::function<void(TVXBitmap&)> OnChanged;
    std::function<void(TVXBitmap&, int percent)> OnProgress;

    // --- colour profiles ----------------------------------------------------------------
    // The profile of the picture's colours (a read leaves the file's profile here) and the
    // one of the display it is shown on; each is created empty on first access. Assigning
    // a bitmap and copying its pixels copy the first.
    TVXICC& ColorProfile();
    TVXICC& DisplayProfile();
    bool HasColorProfile() const { return colorProfile_ && !colorProfile_->IsEmpty(); }
    // How drawing maps the samples to screen colours (DrawBitmapInto).
    TVXDisplaySettings Display;

    // --- associations -------------------------------------------------------------------
    TVXBitmapOwner* OwnerView = nullptr;
    const std::string& FileName() const { return fileName_; }
    void SetFileName(std::string name) { fileName_ = std::move(name); }
    // The bitmap's TIOParams, none until the I/O layer gives it some; owned.
    TIOParams* ExistingParams() const { return params_.get(); }
    // `resolutionX` reads the parameters' horizontal dots per inch for layers below I/O.
    void SetParams(TIOParamsOwner params, int (*resolutionX)(const TIOParams&) = nullptr) {
        params_ = std::move(params);
        paramsResolutionX_ = resolutionX;
    }
    // Horizontal dots per inch of the bitmap's own parameters; 0 without them.
    int ParamsResolutionX() const {
        return params_ && paramsResolutionX_ ? paramsResolutionX_(*params_) : 0;
    }
    // Rows from someone else (see TVXRowSource); an empty function ends it.
    void SetRowSource(TVXRowSource source);
    bool HasRowSource() const { return static_cast<bool>(rowSource_); }
    // Asks the owning view to refresh after the whole picture was replaced; a failure
    // there is swallowed.
    void RefreshOwnerView();

    // The temporary file of vxTempFile storage (for inspection); null otherwise.
    const TVXFileBuffer* FileBuffer() const;
    // Segmented vxHeap storage (count 0 when contiguous).
    const TVXSegments& Segments() const { return segments_; }

private:
    struct PinnedRow {
        int row;
        uint8_t* buffer;
    };

    uint8_t* RowPointerSlow(int row);
    void ResetGeometry();
    void UpdateRowAddressing();
    [[nodiscard]] bool ObtainStorage();
    [[nodiscard]] bool ObtainMemory(int64_t size);
    [[nodiscard]] bool ObtainTempFile(int64_t size);
    [[nodiscard]] bool ObtainGuiImage(int64_t size);
    void ReleaseStorage(bool keepBlock = false);
    // ReleaseStorage, except that a QImage object stays, to be reshaped in place.
    void ReleaseStorageForReshape();
    // Leaves the bitmap empty after storage could not be had; a QImage kept for reshaping
    // is emptied in place.
    void DropFailedStorage();
    void FreeSpareBlock();
    void ReleaseFileRows();
    void CopyColorProfileFrom(const TVXBitmap& source);
    void ResizeKeepingContent(int width, int height);
    void ResizeGuiImage(int width, int height);
    void CopyRowsFrom(TVXBitmap& source);
    void FlattenOver(TVXColor background);
    // Re-reads the QImage of vxTBitmap storage (other code may have changed it).
    void SyncGuiImage() const {
        if (location_ == vxTBitmap && guiImage_ != nullptr)
            const_cast<TVXBitmap*>(this)->SyncGuiImageNow();
    }
    void SyncGuiImageNow();
    uint8_t* GuiRowPointer(int row);
    void AdoptGuiImageFormat(bool attaching);
    void RecordGuiImage();
    void PushPaletteToGui();
    void CreateAlphaBitmap();
    int64_t PhysicalRow(int row) const;
    void MoveStorageTo(TVXBitmap& target);

    // Pixel storage.
    std::unique_ptr<TVXFileBuffer> fileBuffer_;
    uint8_t* mappedRow_ = nullptr; // buffer RowPointer handed out last (vxTempFile)
    int mappedRowNumber_ = -1;
    std::vector<PinnedRow> pinned_;
    uint8_t* pixelStart_ = nullptr; // first 64-byte-aligned address of the block
    uint8_t* rawBlock_ = nullptr;   // the block as obtained
    uint8_t blockMode_ = 2;         // allocation mode the block came from
    int64_t blockSize_ = 0;         // bytes requested for it
    // A block kept across an assignment that overwrites every byte: reused when the new
    // storage needs exactly the same request, freed otherwise.
    uint8_t* spareBlock_ = nullptr;
    uint8_t spareMode_ = 2;
    int64_t spareSize_ = 0;
    std::unique_ptr<TVXICC> colorProfile_, displayProfile_;
    bool overwriteStorage_ = false; // set while PrepareForOverwrite obtains storage
    TVXSegments segments_;
    QImage* guiImage_ = nullptr;
    std::unique_ptr<QImage> ownedImage_;
    // Fast row addressing: row r is rowZero_ + r * rowStride_ while contiguous_.
    bool contiguous_ = false;
    uint8_t* rowZero_ = nullptr;
    int64_t rowStride_ = 0;
    // The QImage as last read: its cache key, row 0, stride, size and format.
    int64_t guiKey_ = 0;
    uint8_t* guiRow0_ = nullptr;
    int64_t guiStride_ = 0;
    int guiWidth_ = 0, guiHeight_ = 0, guiFormat_ = 0;

    std::vector<TRGB> palette_;
    int paletteUsed_ = 256;
    std::unique_ptr<TVXBitmap> alpha_;

    bool rowsTopDown_ = false;
    std::string fileName_;
    int width_ = 0, height_ = 0, bitsPerPixel_ = 0, channels_ = 0;
    int64_t rowBytes_ = 0;
    TVXPixelLayout layout_ = vxNull;
    bool isAlphaChannel_ = false;
    TVXStorageLocation location_ = vxTempFile;
    bool knownFull_ = false;
    bool externalGui_ = false;
    bool externalMemory_ = false;
    int64_t fileThreshold_ = 0;
    bool conversionDither_ = true;
    int rowAlignment_ = 32;
    bool reallocNeeded_ = true;
    bool modified_ = false;
    uint64_t changeCount_ = 0;
    bool repaintPending_ = false;
    TVXRowSource rowSource_;
    std::vector<std::unique_ptr<TVXBitmap>> states_;
    TIOParamsOwner params_{nullptr, nullptr};
    int (*paramsResolutionX_)(const TIOParams&) = nullptr;
    TVXAlphaStorage alphaStorage_ = vxasSeparate;
    std::unique_ptr<TVXBitmap> scaledCopy_;
};

// The FileThreshold a new bitmap starts with: the global DefaultFileThreshold when it is
// 0 or more, else physical memory / 1.1 (truncated), or 32 MiB when that is unknown.
int64_t DefaultFileThreshold();

} // namespace vistrel
