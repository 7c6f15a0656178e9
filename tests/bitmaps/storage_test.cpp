// Storage locations: the size threshold, temporary files and their row buffers,
// allocation modes, segmented memory, and what happens when memory or files fail.
#include "bitmaps/bitmap.h"
#include "bitmaps/storage_allocation.h"
#include "bitmaps/storage_file_buffer.h"
#include "bitmaps/work_bitmap.h"

#include "bitmap_test_support.h"
#include "settings/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>

using namespace vistrel;
using namespace vistrel::testing;

namespace {

class Storage : public BitmapGlobals {};

TEST_F(Storage, DefaultThresholdFollowsTheSettingOrPhysicalMemory) {
    VXGlobalSettings().DefaultFileThreshold = 12345;
    EXPECT_EQ(TVXBitmap().FileThreshold(), 12345);
    VXGlobalSettings().DefaultFileThreshold = -1;
    const int64_t physical = PhysicalMemoryBytes();
    ASSERT_GT(physical, 0);
    EXPECT_EQ(TVXBitmap().FileThreshold(), static_cast<int64_t>(physical / 1.1));
}

TEST_F(Storage, ThresholdMovesStorageBetweenMemoryAndTemporaryFile) {
    TVXBitmap b;
    b.SetFileThreshold(10000);
    EXPECT_EQ(b.Location(), vxTempFile); // a new bitmap starts there
    ASSERT_TRUE(b.Prepare(10, 10, vx24RGB));
    EXPECT_EQ(b.Location(), vxHeap);
    EXPECT_EQ(b.FileBuffer(), nullptr);
    ASSERT_TRUE(b.Prepare(100, 100, vx24RGB)); // 30000 bytes
    EXPECT_EQ(b.Location(), vxTempFile);
    ASSERT_NE(b.FileBuffer(), nullptr);
    const std::filesystem::path file = b.FileBuffer()->FileName();
    EXPECT_EQ(file.parent_path(), folder_);
    const std::string name = file.filename().string();
    EXPECT_TRUE(name.size() == 16 && name.starts_with("IMG-") && name.ends_with(".tmp") &&
                name.find_first_not_of("0123456789ABCDEF", 4) == 12)
        << name;
    EXPECT_EQ(std::filesystem::file_size(file), 30000u);
    ASSERT_TRUE(b.Prepare(10, 10, vx24RGB));
    EXPECT_EQ(b.Location(), vxHeap);
    EXPECT_FALSE(std::filesystem::exists(file)); // deleted with its buffer
    EXPECT_EQ(TempFiles(), 0);
}

TEST_F(Storage, TemporaryFileRowsFollowAccessMode) {
    TVXBitmap b;
    b.SetFileThreshold(0);
    ASSERT_TRUE(b.Prepare(8, 5, vx8g, 0.0));
    ASSERT_EQ(b.Location(), vxTempFile);
    // Read-only access does not write back.
    b.AccessMode = 1;
    b.RowPointer(2)[0] = 99;
    b.RowPointer(3);
    b.AccessMode = 3;
    EXPECT_EQ(b.RowPointer(2)[0], 0);
    // Write-only access writes back without reading.
    b.AccessMode = 2;
    std::memset(b.RowPointer(4), 7, 8);
    b.AccessMode = 3;
    EXPECT_EQ(b.RowPointer(0)[0], 0);
    EXPECT_EQ(b.RowPointer(4)[7], 7);
    // Logical row r lives at file offset r x RowBytes.
    std::memset(b.RowPointer(1), 42, 8);
    b.RowPointer(0); // releases row 1
    TVXBitmap copy(&b);
    EXPECT_EQ(copy.RowPointer(1)[5], 42);
}

TEST_F(Storage, TemporaryFileCutShortRaisesReadError) {
    TVXBitmap b;
    b.SetFileThreshold(0);
    ASSERT_TRUE(b.Prepare(8, 5, vx8g, 0.0));
    ASSERT_EQ(b.Location(), vxTempFile);
    EXPECT_EQ(b.RowPointer(0)[0], 0); // the fill's last row is written back
    std::filesystem::resize_file(b.FileBuffer()->FileName(), 16); // someone else's doing
    EXPECT_EQ(b.RowPointer(1)[0], 0);
    try {
        b.RowPointer(3);
        ADD_FAILURE() << "no exception";
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Read Error");
    }
    b.AccessMode = 2; // writing needs no read
    EXPECT_NE(b.RowPointer(4), nullptr);
}

TEST_F(Storage, PinnedRowsStayValidTogether) {
    TVXBitmap b;
    b.SetFileThreshold(0);
    ASSERT_TRUE(b.Prepare(16, 6, vx8g, 1.0));
    ASSERT_EQ(b.Location(), vxTempFile);
    uint8_t* a = b.PinRow(1);
    uint8_t* c = b.PinRow(4);
    ASSERT_NE(a, c);
    EXPECT_EQ(b.FileBuffer()->HandedOut(), 3); // the fill's last row and the two pins
    for (int i = 0; i < 16; ++i) std::swap(a[i], c[i] = 200);
    b.RowPointer(0); // other rows come and go while the pins hold
    EXPECT_EQ(b.RowPointer(1), a);
    b.UnpinRow(1);
    b.UnpinRow(4);
    b.UnpinRow(4); // not pinned: no effect
    EXPECT_EQ(b.RowPointer(1)[3], 200);
    EXPECT_EQ(b.RowPointer(4)[3], 1);
}

TEST_F(Storage, FileToFileAssignmentCopiesThePendingRowToo) {
    TVXBitmap src;
    src.SetFileThreshold(0);
    ASSERT_TRUE(src.Prepare(3000, 400, vx24RGB, 0x010203)); // several copy chunks
    std::memset(src.RowPointer(399), 9, 9000);              // still handed out when copied
    TVXBitmap dst;
    dst.SetFileThreshold(0);
    dst.AssignFrom(&src);
    ASSERT_EQ(dst.Location(), vxTempFile);
    EXPECT_EQ(dst.RowPointer(399)[8999], 9);
    EXPECT_EQ(dst.RowPointer(0)[2], 3); // red byte of 0x010203
    EXPECT_EQ(TempFiles(), 2);
}

TEST_F(Storage, SetLocationMovesPixelsAndRefusesAMoveTheSizeRuleUndoes) {
    TVXBitmap b;
    b.SetFileThreshold(0);
    ASSERT_TRUE(b.Prepare(20, 10, vx24RGB));
    WritePattern(b);
    const auto rows = ReadRows(b);
    const std::string file = b.FileBuffer()->FileName();
    b.SetLocation(vxHeap); // too large for memory by the threshold: stays
    EXPECT_EQ(b.Location(), vxTempFile);
    EXPECT_EQ(b.FileBuffer()->FileName(), file);
    EXPECT_EQ(ReadRows(b), rows);
    b.SetFileThreshold(1 << 20);
    b.SetLocation(vxHeap);
    EXPECT_EQ(b.Location(), vxHeap);
    EXPECT_EQ(ReadRows(b), rows);
    EXPECT_FALSE(std::filesystem::exists(file));
    b.SetLocation(vxTBitmap);
    EXPECT_EQ(b.Location(), vxTBitmap);
    EXPECT_EQ(ReadRows(b), rows);
    b.SetLocation(vxHeap);
    EXPECT_EQ(ReadRows(b), rows);
}

TEST_F(Storage, SetLocationOnAnEmptyBitmapOnlyStoresIt) {
    TVXBitmap b;
    b.SetLocation(vxTBitmap);
    EXPECT_EQ(b.Location(), vxTBitmap);
    EXPECT_TRUE(b.IsEmpty());
}

TEST_F(Storage, TakenTemporaryNameIsDrawnAgain) {
    std::vector<uint32_t> draws = {0x1234, 0x1234, 0x5678};
    size_t next = 0;
    SetTempNameSource([&] { return draws[std::min(next++, draws.size() - 1)]; });
    TVXFileBuffer first, second;
    ASSERT_TRUE(first.Create(100));
    ASSERT_TRUE(second.Create(100));
    EXPECT_EQ(std::filesystem::path(first.FileName()).filename(), "IMG-00001234.tmp");
    EXPECT_EQ(std::filesystem::path(second.FileName()).filename(), "IMG-00005678.tmp");
    EXPECT_EQ(next, 3u);
    // A name taken by someone else's file is not opened either.
    std::filesystem::path foreign = folder_ / "IMG-0000ABCD.tmp";
    { std::ofstream(foreign) << "theirs"; }
    draws = {0xABCD, 0x9};
    next = 0;
    TVXFileBuffer third;
    ASSERT_TRUE(third.Create(10));
    EXPECT_EQ(std::filesystem::path(third.FileName()).filename(), "IMG-00000009.tmp");
    EXPECT_EQ(std::filesystem::file_size(foreign), 6u);
}

TEST_F(Storage, UnwritableTemporaryFolderFallsBackToMemory) {
    VXGlobalSettings().TempPath = (folder_ / "missing" / "deeper").string();
    TVXBitmap b;
    b.SetFileThreshold(0);
    ASSERT_TRUE(b.Prepare(30, 20, vx24RGB, 0x00FF00));
    EXPECT_EQ(b.Location(), vxHeap);
    EXPECT_EQ(b.RowPointer(19)[1], 255);
}

TEST_F(Storage, QuarterSegmentsWhenNoSingleBlockIsAvailable) {
    TVXBitmap b;
    b.SetFileThreshold(int64_t{1} << 40);
    const int height = 1001;
    const int64_t rowBytes = RowBytesFor(10000, 24);
    const int64_t quarter = rowBytes * ((height + 3) / 4);
    AllocationFaults().failAbove = quarter; // the whole block is refused, a quarter is not
    ASSERT_TRUE(b.Prepare(10000, height, vx24RGB, 0x0000FF));
    EXPECT_EQ(b.Location(), vxHeap);
    EXPECT_FALSE(b.IsContiguous());
    EXPECT_EQ(b.Segments().count, 4);
    EXPECT_EQ(b.Segments().rowsPerSegment, 251);
    for (int r : {0, 250, 251, 1000}) EXPECT_EQ(b.RowPointer(r)[rowBytes - 9], 0) << r;
    EXPECT_EQ(b.PixelPointer(1000, 9999)[2], 255);
    // Rows are distinct and keep what is written to them through every operation.
    WritePattern(b);
    const auto rows = ReadRows(b);
    b.SetRowsTopDown(true);
    EXPECT_EQ(ReadRows(b), rows);
    TVXBitmap copy(&b);
    EXPECT_EQ(ReadRows(copy), rows);
}

TEST_F(Storage, SegmentsDoubleUntilTheyFitAndGiveUpBelowTenMebibytes) {
    const int64_t rowBytes = 1 << 20; // 1 MiB rows
    TVXSegments s;
    AllocationFaults().failAbove = 20 * rowBytes;
    ASSERT_TRUE(AllocateSegments(rowBytes, 100, s)); // 25 rows refused, 13 accepted
    EXPECT_EQ(s.count, 8);
    EXPECT_EQ(s.rowsPerSegment, 13);
    FreeSegments(s);
    AllocationFaults().failAbove = 9 * rowBytes; // would need segments under 10 MiB
    EXPECT_FALSE(AllocateSegments(rowBytes, 100, s));
    EXPECT_EQ(s.table, nullptr);
}

TEST_F(Storage, FailedMemoryEndsInTheFileFallbackOrAnEmptyBitmap) {
    TVXBitmap b;
    b.SetFileThreshold(int64_t{1} << 40);
    AllocationFaults().failAbove = 1000;
    ASSERT_TRUE(b.Prepare(100, 100, vx24RGB, 0x0000FF));
    EXPECT_EQ(b.Location(), vxTempFile);
    EXPECT_EQ(b.PixelPointer(99, 99)[2], 255);

    VXGlobalSettings().FileFallback = false;
    TVXBitmap c(5, 5, vx8g, 3.0);
    EXPECT_FALSE(c.Prepare(100, 100, vx24RGB));
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(c.Width(), 0);
    EXPECT_EQ(c.Height(), 0);

    // An empty result is never half-built: assignment ends empty too.
    TVXBitmap src;
    AllocationFaults().failAbove = -1;
    ASSERT_TRUE(src.Prepare(100, 100, vx24RGB));
    AllocationFaults().failAbove = 1000;
    c.AssignFrom(&src);
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(c.Width(), 0);
}

TEST_F(Storage, SizeChangeWithoutMemoryKeepsThePicture) {
    VXGlobalSettings().FileFallback = false;
    TVXBitmap b(50, 40, vx24RGB);
    WritePattern(b);
    const auto rows = ReadRows(b);
    AllocationFaults().failAbove = 1000;
    b.SetWidth(60);
    EXPECT_EQ(b.Width(), 50);
    EXPECT_EQ(ReadRows(b), rows);
}

TEST_F(Storage, AllocationModesAndTaggedBlocks) {
    EXPECT_EQ(AllocateBlock(kTaggedBlockLimit + 1, 1), nullptr);
    EXPECT_EQ(AllocateBlock(kTaggedBlockLimit + 1, 2), nullptr);
    EXPECT_EQ(AllocateBlock(0, 2), nullptr);
    EXPECT_EQ(AllocateBlock(-5, 0), nullptr);
    for (uint8_t mode : {0, 1, 2})
        for (int64_t size : {int64_t{100}, int64_t{2} << 20}) {
            uint8_t* p = AllocateBlock(size, mode);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            if (mode == 1) {
                EXPECT_EQ(p[size - 1], 0); // zero-initialised
            }
            p[0] = p[size - 1] = 1;
            FreeBlock(p, mode); // ASan checks the allocator pairing
        }
    // Mode 2 falls back to the global allocator when the heap refuses.
    AllocationFaults().failNext = 1;
    uint8_t* p = AllocateBlock(100, 2);
    ASSERT_NE(p, nullptr);
    FreeBlock(p, 2);
    // A bitmap in mode 1 starts zeroed.
    TVXBitmap b;
    b.AllocationMode = 1;
    ASSERT_TRUE(b.Prepare(33, 9, vx24RGB));
    for (const auto& row : ReadRows(b))
        for (uint8_t v : row) ASSERT_EQ(v, 0);
}

TEST_F(Storage, WorkBitmapRowsAndFallbacks) {
    TVXWorkBitmap w(13, 5, 24);
    EXPECT_EQ(w.RowBytes(), 40);
    EXPECT_EQ(w.RowPointer(1), w.RowPointer(0) + 40);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w.RowPointer(0)) % 64, 0u);
    EXPECT_EQ(w.RowPointer(5), nullptr);
    EXPECT_EQ(w.RowPointer(-1), nullptr);
    AllocationFaults().failAbove = int64_t{3} << 20;
    TVXWorkBitmap big(4000, 1000, 24); // 12 MB: four segments
    EXPECT_EQ(big.RowPointer(999) - big.RowPointer(750), 249 * 12000);
    big.RowPointer(999)[11999] = 1;
    AllocationFaults().failAbove = 100;
    EXPECT_THROW(TVXWorkBitmap(100, 100, 24), std::bad_alloc);
    TVXWorkBitmap empty(0, 10, 8);
    EXPECT_EQ(empty.RowPointer(0), nullptr);
}

} // namespace

TEST_F(Storage, ReleasedFrameBlocksAreReusedZeroedUnlessOverwrittenAndBounded) {
    ReleaseCachedBlocks();
    const int64_t size = int64_t{3} << 20;
    uint8_t* first = AllocateBlock(size, 2);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xAB, static_cast<size_t>(size));
    FreeBlock(first, 2);
    EXPECT_GT(CachedBlockBytes(), size);
    // The same size gets the same memory back, zeroed like a fresh block.
    uint8_t* again = AllocateBlock(size, 1);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again[0], 0);
    EXPECT_EQ(again[size - 1], 0);
    EXPECT_EQ(CachedBlockBytes(), 0);
    again[7] = 0xCD;
    FreeBlock(again, 1);
    // A caller that overwrites everything takes it as it is; another size finds nothing.
    uint8_t* other = AllocateBlock(size + 64, 2);
    uint8_t* dirty = AllocateBlock(size, 2, false);
    EXPECT_EQ(dirty, first);
    EXPECT_EQ(dirty[7], 0xCD);
    EXPECT_NE(other, first);
    FreeBlock(dirty, 2);
    FreeBlock(other, 2);
    // The fault hook still refuses a request the cache could serve.
    AllocationFaults().failNext = 1;
    EXPECT_EQ(AllocateBlock(size, 2), nullptr);
    // At most kBlockCacheEntries blocks and kBlockCacheMaxBytes are kept.
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(AllocateBlock(size + i * 4096, 2));
    for (uint8_t* b : blocks) FreeBlock(b, 2);
    EXPECT_LE(CachedBlockBytes(), static_cast<int64_t>(kBlockCacheEntries) * (size + 6 * 4096));
    uint8_t* huge = AllocateBlock(kBlockCacheMaxBytes + 1, 2);
    if (huge != nullptr) {
        FreeBlock(huge, 2);
        EXPECT_LE(CachedBlockBytes(), kBlockCacheMaxBytes);
    }
    ReleaseCachedBlocks();
    EXPECT_EQ(CachedBlockBytes(), 0);
}
