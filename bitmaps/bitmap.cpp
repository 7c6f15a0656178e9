/*
 * Holds a picture's pixels in one of three places: heap memory, a temporary file or a QImage, and
 * hands them out row by row under the same row numbers wherever they lie. Prepare and the
 * assignments set width, height and layout, then ObtainStorage derives the row size, picks the
 * place and allocates; UpdateRowAddressing must follow a change of storage or row order. Resizing
 * and moving park the old picture in a temporary bitmap through TakeOver, so a failed allocation
 * can give it back. Changes to the picture end in NotifyChanged, which marks it modified, keeps a
 * QImage's palette in step and calls the listener.
 */
#include "bitmaps/bitmap.h"
#include "bitmaps/ensure_format.h"

#include "bitmaps/pixel_conversion.h"
#include "bitmaps/resample.h"
#include "bitmaps/storage_file_buffer.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

#include <QImage>

#include <algorithm>
#include <cstring>

namespace vistrel {

int64_t DefaultFileThreshold() {
    const int64_t configured = VXGlobalSettings().DefaultFileThreshold;
    // A negative setting means "work it out": physical memory divided by 1.1, so 1100 MB gives a
    // threshold of 1000 MB. When the memory size is unknown, 32 MiB is used. Zero is a valid
    // setting and sends each non-empty picture towards a file.
    if (configured >= 0) return configured;
    const int64_t physical = PhysicalMemoryBytes();
    if (physical <= 0) return 33554432;
    return static_cast<int64_t>(static_cast<double>(physical) / 1.1);
}

// --- construction -------------------------------------------------------------------------

TVXBitmap::TVXBitmap()
    : fileBuffer_(std::make_unique<TVXFileBuffer>())
    , fileThreshold_(DefaultFileThreshold()) {}

// The result of Prepare is dropped, so a size or layout that gets no storage leaves an empty
// bitmap; a caller who cares must test for that.
TVXBitmap::TVXBitmap(int width, int height, TVXPixelLayout layout, double fill, int fillAlpha)
    : TVXBitmap() {
    (void)Prepare(width, height, layout, fill, fillAlpha);
    // Prepare ends in NotifyChanged, which sets the flag; a newly built bitmap counts as
    // unmodified.
    modified_ = false;
}

TVXBitmap::TVXBitmap(TVXBitmap* source)
    : TVXBitmap() {
    AssignFrom(source);
    modified_ = false;
}

TVXBitmap::TVXBitmap(const QImage& image)
    : TVXBitmap() {
    AssignFrom(image);
    modified_ = false;
}

// An exception from the view is swallowed, so a failing repaint does not undo or interrupt the
// work of the caller.
void TVXBitmap::RefreshOwnerView() {
    if (OwnerView == nullptr) return;
    try {
        OwnerView->BitmapReplaced(*this);
    } catch (...) {
    }
}

TVXBitmap::~TVXBitmap() {
    // The view is told while the pixels are still there, and before they are freed. The catch
    // matters because an exception leaving a destructor ends the program.
    if (OwnerView != nullptr) {
        try {
            OwnerView->BitmapDestroyed(*this);
        } catch (...) {
        }
    }
    FreeImage(true);
}

// --- geometry -----------------------------------------------------------------------------

void TVXBitmap::ResetGeometry() {
    // The layout and the storage location are kept, only the sizes go. Setting reallocNeeded_
    // stops the next Prepare from taking its shortcut on a bitmap without storage.
    width_ = height_ = bitsPerPixel_ = channels_ = 0;
    rowBytes_ = 0;
    knownFull_ = false;
    reallocNeeded_ = true;
    UpdateRowAddressing();
}

void TVXBitmap::UpdateRowAddressing() {
    // Rows can be reached by plain arithmetic only in one unbroken heap block. A row source, a
    // file, a QImage or segments leave rowZero_ null, and their rows come from RowPointerSlow.
    contiguous_ = !rowSource_ && location_ == vxHeap && pixelStart_ != nullptr &&
                  segments_.count == 0 && height_ > 0;
    if (!contiguous_) {
        rowZero_ = nullptr;
        rowStride_ = 0;
    } else if (rowsTopDown_) {
        rowZero_ = pixelStart_;
        rowStride_ = rowBytes_;
    } else {
        // Bottom-up storage: row 0 is the last one in memory and the stride is negative. With 4
        // rows of 8 bytes, row 0 lies at byte 24 and row 3 at 24 - 3 * 8 = 0.
        rowZero_ = pixelStart_ + (height_ - 1) * rowBytes_;
        rowStride_ = -rowBytes_;
    }
}

// --- rows ---------------------------------------------------------------------------------

int64_t TVXBitmap::PhysicalRow(int row) const {
    // This is the row number given to files and row sources. It runs opposite to heap memory: with
    // rowsTopDown_ set, row 0 of a 10-row picture is physical row 9, though it lies first in a
    // heap block.
    return rowsTopDown_ ? height_ - 1 - row : row;
}

// Finds a row that has no fixed address. A row source comes before any storage. For a file only
// one row is mapped at a time, so the pointer from one call goes stale when another row is asked
// for; code that needs two rows at once must use PinRow. Null means there is no storage to point
// into.
uint8_t* TVXBitmap::RowPointerSlow(int row) {
    if (rowSource_) return rowSource_(static_cast<int>(PhysicalRow(row)), width_);
    switch (location_) {
    case vxTBitmap: return GuiRowPointer(row);
    case vxTempFile: {
        if (!fileBuffer_->IsOpen()) return nullptr;
        // A pinned row has its own buffer. Mapping it a second time would give two copies of the
        // same row, and the one released last would overwrite the other.
        for (const PinnedRow& p : pinned_)
            if (p.row == row) return p.buffer;
        if (mappedRow_ != nullptr) {
            uint8_t* previous = mappedRow_;
            // The fields are cleared before the release, so an exception from it cannot leave a
            // pointer behind that would be released twice.
            mappedRow_ = nullptr;
            mappedRowNumber_ = -1;
            fileBuffer_->Release(previous);
        }
        mappedRow_ = fileBuffer_->Acquire(PhysicalRow(row) * rowBytes_, rowBytes_, AccessMode);
        mappedRowNumber_ = row;
        return mappedRow_;
    }
    case vxHeap:
        if (segments_.count > 0) {
            // Turns the physical number back into the position in memory. Bottom-up with 10 rows
            // and 4 per segment, row 3 is stored as 10 - 1 - 3 = 6: segment 1, two rows in.
            const int64_t stored = height_ - 1 - PhysicalRow(row);
            return segments_.table[stored / segments_.rowsPerSegment] +
                   (stored % segments_.rowsPerSegment) * rowBytes_;
        }
        return nullptr;
    }
    return nullptr;
}

uint8_t* TVXBitmap::PixelPointer(int row, int column, int count) {
    (void)count;
    uint8_t* p = RowPointer(row);
    if (p == nullptr) return nullptr;
    const int bits = bitsPerPixel_;
    // With 1 bit per pixel this is the byte that holds the pixel, and the caller still has to pick
    // the bit: column 10 is in byte 1. With 24 bits, column 10 starts at byte 30.
    return bits == 1 ? p + column / 8 : p + static_cast<int64_t>(column) * (bits / 8);
}

// Gives a row that stays valid while other rows are fetched, until UnpinRow. Pins are not counted:
// pinning a row twice returns the same buffer, and a single UnpinRow releases it. Outside a
// temporary file this is the ordinary RowPointer.
uint8_t* TVXBitmap::PinRow(int row) {
    if (location_ != vxTempFile || rowSource_ || !fileBuffer_->IsOpen()) return RowPointer(row);
    for (const PinnedRow& p : pinned_)
        if (p.row == row) return p.buffer;
    if (mappedRow_ != nullptr && mappedRowNumber_ == row) {
        // The row is out as the mapped row: write it back, so the pinned copy reads it.
        mappedRowNumber_ = -1;
        fileBuffer_->Release(std::exchange(mappedRow_, nullptr));
    }
    uint8_t* buffer = fileBuffer_->Acquire(PhysicalRow(row) * rowBytes_, rowBytes_, AccessMode);
    pinned_.push_back({row, buffer});
    return buffer;
}

// Releases the buffer that PinRow took from the file. It does nothing for a row that is not pinned
// or for storage other than a file, so callers can pair the two calls without asking where the
// pixels are.
void TVXBitmap::UnpinRow(int row) {
    if (location_ != vxTempFile) return;
    for (auto it = pinned_.begin(); it != pinned_.end(); ++it)
        if (it->row == row) {
            uint8_t* buffer = it->buffer;
            pinned_.erase(it);
            fileBuffer_->Release(buffer);
            return;
        }
}

const TVXFileBuffer* TVXBitmap::FileBuffer() const {
    return location_ == vxTempFile && fileBuffer_->IsOpen() ? fileBuffer_.get() : nullptr;
}

// --- storage ------------------------------------------------------------------------------

bool TVXBitmap::ObtainStorage() {
    // Expects width_, height_ and layout_ to be set and the old storage to be released; it derives
    // the rest and allocates. False means nothing was obtained, and the caller must then clear the
    // geometry, as DropFailedStorage does.
    if (width_ <= 0 || height_ <= 0 || !IsValidLayout(layout_) || layout_ == vxNull) return false;
    if (layout_ == vx8p)
        palette_.resize(256, TRGB{0, 0, 0});
    else
        palette_.clear();
    bitsPerPixel_ = LayoutBits(layout_);
    channels_ = LayoutChannels(layout_);
    rowBytes_ = RowBytesFor(width_, bitsPerPixel_, rowAlignment_);
    // The rows come from the callback, so only the derived sizes are needed and no memory is
    // taken.
    if (rowSource_) {
        knownFull_ = false;
        UpdateRowAddressing();
        return true;
    }
    int64_t size = 0;
    if (__builtin_mul_overflow(rowBytes_, static_cast<int64_t>(height_), &size)) return false;
    // The size overrides the wanted place: a picture of exactly the threshold still goes to the
    // heap, one byte more goes to a file. A QImage is left where it is, whatever its size.
    if (location_ == vxTempFile && size <= fileThreshold_)
        location_ = vxHeap;
    else if (location_ == vxHeap && size > fileThreshold_)
        location_ = vxTempFile;

    bool ok = false;
    if (location_ == vxTBitmap) {
        ok = ObtainGuiImage(size);
    } else {
        // The order of attempts is the file if the size asked for it, then memory, then a file
        // again if FileFallback allows it. location_ is changed along with each attempt, because
        // row access depends on it.
        if (location_ == vxTempFile) {
            ok = ObtainTempFile(size);
            if (!ok) location_ = vxHeap;
        }
        if (!ok) ok = ObtainMemory(size);
        if (!ok && VXGlobalSettings().FileFallback) {
            location_ = vxTempFile;
            ok = ObtainTempFile(size);
        }
    }
    if (!ok) return false;
    knownFull_ = false;
    UpdateRowAddressing();
    return true;
}

bool TVXBitmap::ObtainMemory(int64_t size) {
    // Keeps the addition of 128 below from overflowing.
    if (size > INT64_MAX - 128) return false;
    uint8_t* block = nullptr;
    // A spare block fits only with the same size and allocation mode. It comes back with its old
    // contents, so whoever keeps one must overwrite the pixels, as AssignFrom does. Taking it out
    // with exchange keeps FreeSpareBlock from freeing a block in use.
    if (spareBlock_ != nullptr && spareSize_ == size + 128 && spareMode_ == AllocationMode)
        block = std::exchange(spareBlock_, nullptr);
    else
        block = AllocateBlock(size + 128, AllocationMode, !overwriteStorage_);
    if (block != nullptr) {
        rawBlock_ = block;
        blockMode_ = AllocationMode;
        blockSize_ = size + 128;
        const auto address = reinterpret_cast<uintptr_t>(block);
        // Moves the pixels to the next multiple of 64: an address 16 past one gets 48 added, an
        // aligned one gets 0. At most 63 of the 128 extra bytes go in front, so at least 65 remain
        // behind the pixels. rawBlock_ keeps the true start, which freeing needs.
        pixelStart_ = block + ((64 - address % 64) % 64);
        return true;
    }
    // With no single block to be had, the rows may be spread over segments. pixelStart_ then stays
    // null, so the rows are found through the segment table.
    return VXGlobalSettings().AllowSegmentedMemory &&
           AllocateSegments(rowBytes_, height_, segments_);
}

bool TVXBitmap::ObtainTempFile(int64_t size) {
    return fileBuffer_->Create(size);
}

void TVXBitmap::ReleaseFileRows() {
    // Forgets the rows without releasing them to the file. That is right only when the file's
    // contents are being dropped; rows whose changes matter must go through Release.
    mappedRow_ = nullptr;
    mappedRowNumber_ = -1;
    pinned_.clear();
}

void TVXBitmap::FreeSpareBlock() {
    if (spareBlock_ != nullptr) FreeBlock(spareBlock_, spareMode_);
    spareBlock_ = nullptr;
}

// Gives up the storage of each kind but leaves the sizes and the layout, so callers reset or
// replace those. With keepBlock the heap block is set aside for the next ObtainMemory, and the
// caller must call FreeSpareBlock afterwards. Memory from AttachMemory is only forgotten, since
// rawBlock_ is null for it.
void TVXBitmap::ReleaseStorage(bool keepBlock) {
    ReleaseFileRows();
    fileBuffer_->Close(); // the file is deleted: nothing to write back
    // An earlier spare block goes first; it would leak if the current block replaced it.
    FreeSpareBlock();
    if (rawBlock_ != nullptr && keepBlock) {
        spareBlock_ = rawBlock_;
        spareMode_ = blockMode_;
        spareSize_ = blockSize_;
    } else if (rawBlock_ != nullptr) {
        FreeBlock(rawBlock_, blockMode_);
    }
    rawBlock_ = nullptr;
    pixelStart_ = nullptr;
    externalMemory_ = false;
    FreeSegments(segments_);
    ownedImage_.reset();
    guiImage_ = nullptr;
    externalGui_ = false;
    guiKey_ = 0;
    guiRow0_ = nullptr;
    guiStride_ = 0;
    guiWidth_ = guiHeight_ = guiFormat_ = 0;
    scaledCopy_.reset();
    contiguous_ = false;
    rowZero_ = nullptr;
    rowStride_ = 0;
}

void TVXBitmap::ReleaseStorageForReshape() {
    // The QImage is kept, so that ObtainStorage can give the same object its new shape instead of
    // cutting the bitmap off from it.
    if (location_ == vxTBitmap && guiImage_ != nullptr) {
        ReleaseFileRows();
        scaledCopy_.reset();
    } else {
        ReleaseStorage();
    }
}

void TVXBitmap::DropFailedStorage() {
    // A QImage is emptied rather than let go, and recorded again so that the bitmap's notes match
    // the empty image.
    if (location_ == vxTBitmap && guiImage_ != nullptr) {
        *guiImage_ = QImage();
        RecordGuiImage();
    } else {
        ReleaseStorage();
    }
    ResetGeometry();
}

void TVXBitmap::FreeImage(bool alsoAlpha) {
    ReleaseStorage();
    palette_.clear();
    ResetGeometry();
    if (alsoAlpha) alpha_.reset();
}

bool TVXBitmap::PrepareForOverwrite(int width, int height, TVXPixelLayout layout) {
    overwriteStorage_ = true;
    // The destructor clears the flag also when Prepare throws; otherwise later allocations would
    // be treated as about to be overwritten too.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{overwriteStorage_};
    return TVXBitmap::Prepare(width, height, layout);
}

// Gives the bitmap a size, layout and storage. A fill of -1 means none. On failure it returns
// false and the bitmap is empty, its old picture gone; an EVXException is passed on after the same
// clean-up, while other standard exceptions such as bad_alloc become false.
bool TVXBitmap::Prepare(int width, int height, TVXPixelLayout layout, double fill, int fillAlpha) {
    if (!IsValidLayout(layout)) layout = vxNull;
    // With the same shape and no fill wanted, storage, pixels and alpha bitmap are kept as they
    // are. The call still counts as a change. On the longer way the alpha bitmap is dropped.
    if (!reallocNeeded_ && width > 0 && height > 0 && width == Width() && height == Height() &&
        layout == PixelLayout() && fill == -1.0 && fillAlpha == 255) {
        NotifyChanged();
        return true;
    }
    if (location_ == vxTBitmap && guiImage_ != nullptr) {
        ReleaseStorageForReshape();
        alpha_.reset();
    } else {
        FreeImage(true);
    }
    width_ = width;
    height_ = height;
    layout_ = layout;
    bool ok = false;
    try {
        ok = ObtainStorage();
    } catch (const EVXException&) {
        DropFailedStorage();
        throw;
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        DropFailedStorage();
        return false;
    }
    reallocNeeded_ = false;
    // kVXNoColor asks for a transparent picture: white (16777215) with alpha 0. For other colours
    // an alpha of 255 is passed to Fill as -1.
    if (fill == static_cast<double>(kVXNoColor))
        Fill(16777215.0, 0);
    else if (fill != -1.0)
        Fill(fill, fillAlpha == 255 ? -1 : fillAlpha);
    NotifyChanged();
    return true;
}

bool TVXBitmap::PrepareRGB(int width, int height, TVXColor fill, int fillAlpha) {
    return Prepare(width, height, vx24RGB, static_cast<double>(fill), fillAlpha);
}

// Storage already held is not freed, only hidden: rows come from the callback while it is set, and
// an empty source brings the stored rows back.
void TVXBitmap::SetRowSource(TVXRowSource source) {
    rowSource_ = std::move(source);
    UpdateRowAddressing();
}

// --- moving storage -----------------------------------------------------------------------

void TVXBitmap::MoveStorageTo(TVXBitmap& t) {
    std::swap(t.fileBuffer_, fileBuffer_); // t's buffer is closed: this gets a fresh one
    // The fields of t are overwritten, not released, so t must hold no storage; TakeOver frees it
    // first. The mapped and pinned rows belong to the file buffer swapped above and have to travel
    // with it.
    t.mappedRow_ = std::exchange(mappedRow_, nullptr);
    t.mappedRowNumber_ = std::exchange(mappedRowNumber_, -1);
    t.pinned_ = std::move(pinned_);
    pinned_.clear();
    t.pixelStart_ = std::exchange(pixelStart_, nullptr);
    t.rawBlock_ = std::exchange(rawBlock_, nullptr);
    t.blockMode_ = blockMode_;
    t.blockSize_ = blockSize_;
    t.segments_ = std::exchange(segments_, TVXSegments{});
    t.guiImage_ = std::exchange(guiImage_, nullptr);
    t.ownedImage_ = std::move(ownedImage_);
    t.guiKey_ = std::exchange(guiKey_, 0);
    t.guiRow0_ = std::exchange(guiRow0_, nullptr);
    t.guiStride_ = std::exchange(guiStride_, 0);
    t.guiWidth_ = std::exchange(guiWidth_, 0);
    t.guiHeight_ = std::exchange(guiHeight_, 0);
    t.guiFormat_ = std::exchange(guiFormat_, 0);
    t.externalGui_ = std::exchange(externalGui_, false);
    t.externalMemory_ = std::exchange(externalMemory_, false);
}

// Moves this bitmap's picture into target, not the other way round, without copying pixels. The
// target's old picture is freed and this bitmap ends up empty. Location, layout, file threshold,
// colour profile, owner view and listener of this bitmap stay with it, and neither side is
// notified.
void TVXBitmap::TakeOver(TVXBitmap& target) {
    if (&target == this) return;
    target.FreeImage(true);
    MoveStorageTo(target);
    target.width_ = width_;
    target.height_ = height_;
    target.bitsPerPixel_ = bitsPerPixel_;
    target.channels_ = channels_;
    target.rowBytes_ = rowBytes_;
    target.layout_ = layout_;
    target.palette_ = std::move(palette_);
    target.paletteUsed_ = paletteUsed_;
    target.alpha_ = std::move(alpha_);
    target.location_ = location_;
    target.rowsTopDown_ = rowsTopDown_;
    target.alphaStorage_ = alphaStorage_;
    target.knownFull_ = knownFull_;
    target.rowAlignment_ = rowAlignment_;
    target.reallocNeeded_ = reallocNeeded_;
    // The cached row address was not moved, so it must be worked out again from the storage and
    // row order the target now has.
    target.UpdateRowAddressing();
    palette_.clear();
    rowsTopDown_ = false;
    alphaStorage_ = vxasSeparate;
    scaledCopy_.reset();
    ResetGeometry();
}

void TVXBitmap::SetLocation(TVXStorageLocation location) {
    // With a row source there are no stored pixels to move.
    if (location == location_ || rowSource_) return;
    TVXBitmap old;
    old.fileThreshold_ = fileThreshold_;
    TakeOver(old);
    const TVXStorageLocation oldLocation = old.location_;
    const bool oldEmpty = old.IsEmpty();
    location_ = location;
    rowsTopDown_ = false;
    reallocNeeded_ = true;
    alphaStorage_ = old.alphaStorage_; // decides between RGB32 and ARGB32 in a QImage
    bool ok = false;
    try {
        // A QImage holds 16-bit gray only as 8-bit: convert rather than copy raw bytes.
        if (location == vxTBitmap && old.layout_ == vx16g && !oldEmpty) old.SetPixelLayout(vx8g);
        ok = !oldEmpty && Prepare(old.width_, old.height_, old.layout_);
    } catch (...) {
        old.TakeOver(*this);
        throw;
    }
    // Without pixels there is nothing to copy; the new location is simply used by the next
    // Prepare.
    if (oldEmpty) {
        layout_ = old.layout_;
        return;
    }
    // For example, a heap picture below the file threshold is asked to go to a file: ObtainStorage
    // turns the location back to the heap, and the parked original is returned instead of being
    // copied for nothing.
    if (!ok || location_ == oldLocation) {
        // No storage there, or the size rule chose the old place again: keep the old one.
        old.TakeOver(*this);
        return;
    }
    CopyRowsFrom(old);
    palette_ = old.palette_;
    paletteUsed_ = old.paletteUsed_;
    alpha_ = std::move(old.alpha_);
    alphaStorage_ = old.alphaStorage_;
    knownFull_ = old.knownFull_;
    NotifyChanged();
}

// Saves the picture for PopState. The original storage moves to the stack and this bitmap goes on
// with a copy, so row pointers taken before the call point into the saved picture, not the working
// one. Calls can be nested.
void TVXBitmap::PushState() {
    auto saved = std::make_unique<TVXBitmap>();
    saved->fileThreshold_ = fileThreshold_;
    TakeOver(*saved);
    TVXBitmap* source = saved.get();
    states_.push_back(std::move(saved));
    AssignFrom(source);
}

void TVXBitmap::PopState() {
    if (states_.empty()) return;
    std::unique_ptr<TVXBitmap> saved = std::move(states_.back());
    states_.pop_back();
    // Frees the working copy and puts the saved storage back, so changes made to the pixels since
    // PushState are lost.
    saved->TakeOver(*this);
    NotifyChanged();
}

// Shows pixels in memory the caller owns; it must outlive its use here and is not freed by this
// class. The caller's rows must have the length RowBytesFor gives for the current row alignment.
// Invalid arguments leave the bitmap as it was.
void TVXBitmap::AttachMemory(uint8_t* memory, int width, int height, TVXPixelLayout layout,
                             bool rowsTopDown, bool freeOld) {
    if (memory == nullptr || width <= 0 || height <= 0 || !IsValidLayout(layout) ||
        layout == vxNull)
        return;
    FreeImage(freeOld);
    location_ = vxHeap;
    rowSource_ = nullptr;
    width_ = width;
    height_ = height;
    layout_ = layout;
    bitsPerPixel_ = LayoutBits(layout);
    channels_ = LayoutChannels(layout);
    rowBytes_ = RowBytesFor(width, bitsPerPixel_, rowAlignment_);
    if (layout == vx8p) palette_.resize(256, TRGB{0, 0, 0});
    pixelStart_ = memory;
    externalMemory_ = true;
    rowsTopDown_ = rowsTopDown;
    // Makes the next Prepare obtain storage of its own, even for the same shape, instead of
    // carrying on in the caller's memory.
    reallocNeeded_ = true;
    UpdateRowAddressing();
    NotifyChanged();
}

// --- size changes -------------------------------------------------------------------------

void TVXBitmap::SetWidth(int width) {
    if (width == Width()) return;
    if (rowSource_ || (location_ != vxTBitmap && (layout_ == vxNull || height_ <= 0))) {
        width_ = width;
        if (rowSource_) rowBytes_ = RowBytesFor(width_, bitsPerPixel_, rowAlignment_);
    } else if (location_ == vxTBitmap) {
        ResizeGuiImage(width, height_);
    } else {
        ResizeKeepingContent(width, height_);
    }
    if (alpha_) alpha_->SetWidth(width);
    NotifyChanged();
}

void TVXBitmap::SetHeight(int height) {
    if (height == Height()) return;
    if (rowSource_ || (location_ != vxTBitmap && (layout_ == vxNull || width_ <= 0))) {
        height_ = height;
    } else if (location_ == vxTBitmap) {
        ResizeGuiImage(width_, height);
    } else {
        ResizeKeepingContent(width_, height);
    }
    if (alpha_) alpha_->SetHeight(height);
    NotifyChanged();
}

// Keeps the rows and columns that both sizes share, counted from row 0 and the left; the area
// gained is not filled here. The alpha bitmap is set aside because Prepare works on an empty
// bitmap and the callers resize it themselves.
void TVXBitmap::ResizeKeepingContent(int width, int height) {
    TVXBitmap old;
    TakeOver(old);
    // TakeOver reset the row order; it is restored before Prepare so that the new storage is laid
    // out as the old one was.
    rowsTopDown_ = old.rowsTopDown_;
    location_ = old.location_;
    std::unique_ptr<TVXBitmap> alpha = std::move(old.alpha_);
    if (!Prepare(width, height, old.layout_)) {
        // No storage for the new size: keep the picture as it was.
        old.TakeOver(*this);
        alpha_ = std::move(alpha);
        return;
    }
    CopyRowsFrom(old);
    if (!old.palette_.empty()) palette_ = old.palette_;
    paletteUsed_ = old.paletteUsed_;
    alphaStorage_ = old.alphaStorage_;
    alpha_ = std::move(alpha);
    knownFull_ = false;
}

// Copies raw bytes, so both sides need the same layout. Rows are matched by number, which lets the
// two differ in location and row order; extra rows or bytes on either side are left alone.
void TVXBitmap::CopyRowsFrom(TVXBitmap& source) {
    const int rows = std::min(Height(), source.Height());
    const int64_t bytes = std::min(RowBytes(), source.RowBytes());
    if (rows <= 0 || bytes <= 0) return;
    // Copying the whole file in one go works only if row size, height and row order agree, since
    // then each row has the same offset in both files.
    if (location_ == vxTempFile && source.location_ == vxTempFile && fileBuffer_->IsOpen() &&
        source.fileBuffer_->IsOpen() && height_ == source.height_ &&
        rowBytes_ == source.rowBytes_ && rowsTopDown_ == source.rowsTopDown_ && !rowSource_ &&
        !source.rowSource_) {
        // Rows handed out here would be written back over the copy: drop them first.
        if (mappedRow_ != nullptr) fileBuffer_->Release(std::exchange(mappedRow_, nullptr));
        mappedRowNumber_ = -1;
        if (pinned_.empty() && fileBuffer_->CopyFileFrom(*source.fileBuffer_)) return;
    }
    TVXAccessScope read(source, 1), write(*this, 2);
    for (int r = 0; r < rows; ++r) std::memcpy(RowPointer(r), source.RowPointer(r), bytes);
}

// --- assignment ---------------------------------------------------------------------------

namespace {

// Formats a QImage can hold directly; the others are converted for a copy into one.
// The formats a QImage holds.
constexpr TVXLayoutSet kGuiLayouts = {vx1g, vx8p, vx8g, vx24RGB, vx32RGB};

} // namespace

// Makes this bitmap a full copy: pixels, palette, alpha and colour profile. It keeps its own kind
// of storage, subject to the size rule, rather than the source's. Null and itself are ignored; a
// source of another class throws.
void TVXBitmap::AssignFrom(TVXBaseBitmap* source) {
    if (source == nullptr || source == this) return;
    auto* src = dynamic_cast<TVXBitmap*>(source);
    if (src == nullptr) throw EVXException(vxmInvalidSource);
    // A source this bitmap owns must survive the release of this bitmap's storage.
    std::unique_ptr<TVXBitmap> keep;
    if (src == alpha_.get()) keep = std::move(alpha_);
    if (src == scaledCopy_.get()) keep = std::move(scaledCopy_);

    reallocNeeded_ = true;
    bool popSource = false;
    if (location_ != vxTBitmap) {
        // Every byte of the new storage is copied over, so a block of the same size is
        // reused instead of being freed and obtained again (a frame-sized copy per frame).
        ReleaseStorage(true);
        palette_.clear();
        ResetGeometry();
        alpha_.reset();
        width_ = src->Width();
        height_ = src->Height();
        layout_ = src->PixelLayout();
        rowAlignment_ = src->rowAlignment_;
        alphaStorage_ = src->AlphaStorage();
        rowsTopDown_ = src->rowsTopDown_;
        const bool ok = ObtainStorage();
        FreeSpareBlock();
        if (!ok) {
            ReleaseStorage();
            ResetGeometry();
            NotifyChanged();
            return;
        }
    } else {
        // An empty source leaves a QImage-backed bitmap unchanged, whereas the branch above turns
        // the bitmap empty.
        if (src->IsEmpty()) return;
        if (!kGuiLayouts.Contains(src->PixelLayout())) {
            // The source is converted in a working copy and put back by PopState. Each way out
            // from here on, the exceptions included, has to do that, or the caller's source would
            // stay converted.
            src->PushState();
            popSource = true;
            try {
                (void)EnsureFormat(*src, kGuiLayouts, true);
            } catch (...) {
                src->PopState();
                throw;
            }
        }
        alpha_.reset();
        ReleaseStorageForReshape();
        width_ = src->Width();
        height_ = src->Height();
        layout_ = src->PixelLayout();
        alphaStorage_ = src->AlphaStorage();
        rowsTopDown_ = src->rowsTopDown_;
        bool ok = false;
        try {
            ok = ObtainStorage();
        } catch (...) {
            if (popSource) src->PopState();
            throw;
        }
        if (!ok) {
            DropFailedStorage();
            if (popSource) src->PopState();
            NotifyChanged();
            return;
        }
    }
    CopyRowsFrom(*src);
    knownFull_ = src->knownFull_;
    // An alpha bitmap gets no alpha of its own, which ends the recursion after one level.
    if (!isAlphaChannel_ && src->AlphaStorage() != vxasIgnored && src->alpha_) {
        CreateAlphaBitmap();
        alpha_->AssignFrom(src->alpha_.get());
    } else {
        alpha_.reset();
    }
    // ObtainStorage filled the palette of a vx8p picture with black, so the real colours can only
    // be copied after it.
    src->CopyPaletteTo(this);
    paletteUsed_ = src->paletteUsed_;
    CopyColorProfileFrom(*src);
    if (popSource) src->PopState();
    NotifyChanged();
}

// Takes pixels, palette and colour profile but leaves this bitmap's alpha bitmap alone. Unlike
// AssignFrom, it throws for a null source, and for a layout a QImage cannot hold instead of
// converting it.
void TVXBitmap::CopyPixelsFrom(TVXBaseBitmap* source) {
    auto* src = dynamic_cast<TVXBitmap*>(source);
    if (src == nullptr) throw EVXException(vxmInvalidSource);
    if (src == this || src->IsEmpty()) return;
    if (location_ == vxTBitmap && !kGuiLayouts.Contains(src->PixelLayout()))
        throw EVXException(vxmFormatNotSupportedForOperation);
    std::unique_ptr<TVXBitmap> keep;
    if (src == scaledCopy_.get()) keep = std::move(scaledCopy_);
    alphaStorage_ = vxasSeparate;
    reallocNeeded_ = true;
    ReleaseStorageForReshape();
    width_ = src->Width();
    height_ = src->Height();
    layout_ = src->PixelLayout();
    if (!ObtainStorage()) {
        DropFailedStorage();
        NotifyChanged();
        return;
    }
    CopyRowsFrom(*src);
    src->CopyPaletteTo(this);
    paletteUsed_ = src->paletteUsed_;
    CopyColorProfileFrom(*src);
    NotifyChanged();
}

// --- colour profiles ----------------------------------------------------------------------

TVXICC& TVXBitmap::ColorProfile() {
    if (!colorProfile_) colorProfile_ = std::make_unique<TVXICC>();
    return *colorProfile_;
}

TVXICC& TVXBitmap::DisplayProfile() {
    if (!displayProfile_) displayProfile_ = std::make_unique<TVXICC>();
    return *displayProfile_;
}

void TVXBitmap::CopyColorProfileFrom(const TVXBitmap& source) {
    if (source.HasColorProfile())
        ColorProfile().Assign(*source.colorProfile_);
    else
        colorProfile_.reset();
}

// --- flips --------------------------------------------------------------------------------

void TVXBitmap::FlipVertical() {
    if (IsEmpty()) return;
    // Both rows are read and written, hence 3, the two access bits 1 and 2 together.
    TVXAccessScope both(*this, 3);
    const int h = height_;
    const int64_t n = rowBytes_;
    for (int top = 0, bottom = h - 1; top < bottom; ++top, --bottom) {
        // Two rows are needed at once, and in a file a second RowPointer would invalidate the
        // first. With 5 rows the pairs are 0 and 4, 1 and 3; the middle one stays.
        uint8_t* a = PinRow(top);
        uint8_t* b = PinRow(bottom);
        std::swap_ranges(a, a + n, b);
        UnpinRow(top);
        UnpinRow(bottom);
    }
    if (alpha_) alpha_->FlipVertical();
    NotifyChanged();
}

namespace {

// Reads from a copy because the row is overwritten from the left. Whole pixels of N bytes move, so
// the order of the channels inside a pixel is kept.
template <int N> void ReversePixels(uint8_t* row, const uint8_t* copy, int width) {
    for (int x = 0; x < width; ++x) std::memcpy(row + x * N, copy + (width - 1 - x) * N, N);
}

void ReverseBits(uint8_t* row, const uint8_t* copy, int width) {
    std::memset(row, 0, static_cast<size_t>((width + 7) / 8));
    for (int x = 0; x < width; ++x) {
        const int from = width - 1 - x;
        // The leftmost pixel is the highest bit of a byte. In a row of 10 pixels, x = 0 takes
        // pixel 9, which is bit 0x40 of byte 1, and sets bit 0x80 of byte 0. Only set bits are
        // written, so the row is cleared first.
        if ((copy[from >> 3] & (0x80 >> (from & 7))) != 0) row[x >> 3] |= 0x80 >> (x & 7);
    }
}

} // namespace

void TVXBitmap::FlipHorizontal() {
    if (IsEmpty()) return;
    TVXAccessScope both(*this, 3);
    const int w = width_;
    void (*reverse)(uint8_t*, const uint8_t*, int) = nullptr;
    switch (bitsPerPixel_) {
    case 1: reverse = ReverseBits; break;
    case 8: reverse = ReversePixels<1>; break;
    case 16: reverse = ReversePixels<2>; break;
    case 24: reverse = ReversePixels<3>; break;
    case 32: reverse = ReversePixels<4>; break;
    case 48: reverse = ReversePixels<6>; break;
    default: return;
    }
    std::vector<uint8_t> copy(static_cast<size_t>(rowBytes_));
    for (int r = 0; r < height_; ++r) {
        uint8_t* row = RowPointer(r);
        std::memcpy(copy.data(), row, copy.size());
        reverse(row, copy.data(), w);
    }
    if (alpha_) alpha_->FlipHorizontal();
    NotifyChanged();
}

void TVXBitmap::SetRowsTopDown(bool topDown) {
    if (topDown == rowsTopDown_) return;
    // The flip must run under the old row order. Changing the flag then renumbers the rows, and
    // the two cancel out: each row number shows the same pixels as before while their order in
    // storage is reversed.
    FlipVertical();
    rowsTopDown_ = topDown;
    UpdateRowAddressing();
    if (alpha_) {
        // FlipVertical has already flipped the alpha bitmap, so only its flag and addressing
        // change here; calling SetRowsTopDown on it would flip it a second time.
        alpha_->rowsTopDown_ = topDown;
        alpha_->UpdateRowAddressing();
    }
    NotifyChanged();
}

// --- palette ------------------------------------------------------------------------------

TRGB* TVXBitmap::PaletteData() {
    SyncGuiImage();
    return palette_.empty() ? nullptr : palette_.data();
}

TRGB TVXBitmap::PaletteColor(int index) const {
    SyncGuiImage();
    if (index < 0 || index >= static_cast<int>(palette_.size())) return TRGB{0, 0, 0};
    return palette_[static_cast<size_t>(index)];
}

void TVXBitmap::SetPaletteColor(int index, TRGB color) {
    SyncGuiImage();
    if (index < 0 || index >= static_cast<int>(palette_.size())) return;
    palette_[static_cast<size_t>(index)] = color;
    NotifyChanged();
}

void TVXBitmap::CopyPaletteTo(TVXBaseBitmap* target) {
    auto* t = dynamic_cast<TVXBitmap*>(target);
    if (t == nullptr || t == this) return;
    t->SyncGuiImage(); // follow the target's QImage first: pushing records it as read
    t->palette_ = palette_;
    if (t->location_ == vxTBitmap) t->PushPaletteToGui();
}

// --- notification -------------------------------------------------------------------------

void TVXBitmap::NotifyChanged() {
    modified_ = true;
    ++changeCount_;
    repaintPending_ = true;
    if (location_ == vxTBitmap) {
        // Palette changes made on the QImage are read first, never overwritten.
        SyncGuiImage();
        PushPaletteToGui();
    }
    // The listener comes last, so it sees the new change count and a palette that already agrees
    // with the QImage.
    if (OnChanged) OnChanged(*this);
}

// --- format and size through the other modules --------------------------------------------

void TVXBitmap::SetPixelLayout(TVXPixelLayout layout) {
    if (layout == PixelLayout()) return;
    // There are no stored pixels to convert; only the description changes, and the row source has
    // to deliver rows in the new layout.
    if (rowSource_) {
        layout_ = layout;
        bitsPerPixel_ = LayoutBits(layout);
        channels_ = LayoutChannels(layout);
        rowBytes_ = RowBytesFor(width_, bitsPerPixel_, rowAlignment_);
        return;
    }
    ConvertPixelLayout(*this, layout);
}

void TVXBitmap::Resample(int width, int height, TResampleFilter filter) {
    if (IsEmpty() || (width == Width() && height == Height())) return;
    TVXBitmap result;
    result.fileThreshold_ = fileThreshold_;
    result.AllocationMode = AllocationMode;
    // The new picture is built beside the old one, so if this returns false the bitmap is
    // unchanged.
    if (!result.Prepare(width, height, PixelLayout())) return;
    CopyPaletteTo(&result);
    result.paletteUsed_ = paletteUsed_;
    ResampleBitmap(*this, result, filter);
    // TakeOver would swap the QImage for heap or file storage. Copying the pixels back keeps the
    // bitmap on its image; CopyPixelsFrom leaves alpha out, so that is moved separately.
    if (location_ == vxTBitmap) {
        CopyPixelsFrom(&result);
        alpha_ = std::move(result.alpha_);
        if (alpha_) alpha_->isAlphaChannel_ = true;
    } else {
        result.TakeOver(*this);
    }
    NotifyChanged();
}

// Returns this bitmap itself when nothing needs changing, otherwise a copy it owns: callers must
// not delete the result or keep it past the next call or a release of the storage. A cached copy
// is matched by size and layout only, so after the pixels change the caller has to pass fresh.
TVXBitmap* TVXBitmap::ScaledCopy(int width, int height, bool smooth, bool fresh,
                                 TVXPixelLayout layout) {
    if (width == Width() && height == Height() && (layout == vxNull || layout == PixelLayout()))
        return this;
    if (!fresh && scaledCopy_ && scaledCopy_->Width() == width && scaledCopy_->Height() == height &&
        (layout == vxNull || scaledCopy_->PixelLayout() == layout))
        return scaledCopy_.get();
    auto copy = std::make_unique<TVXBitmap>();
    copy->fileThreshold_ = fileThreshold_;
    // Set before AssignFrom, which checks it to decide whether to copy an alpha bitmap.
    copy->isAlphaChannel_ = isAlphaChannel_;
    copy->AssignFrom(this);
    if (layout != vxNull) copy->SetPixelLayout(layout);
    const TResampleFilter filter =
        !smooth ? rfNone : (copy->PixelLayout() == vx8g ? rfBicubic : rfFastLinear);
    copy->Resample(width, height, filter);
    scaledCopy_ = std::move(copy);
    return scaledCopy_.get();
}

} // namespace vistrel
