/*
 * Checks TVXBitmap one behaviour at a time: refused sizes, row addresses, palettes, moving and
 * saving pictures, borrowed memory, external rows and notifications. Tests that compare content
 * mostly fill a bitmap with WritePattern, act on it and compare ReadRows results, which cover the
 * pixel bytes by logical row and leave out padding. Where reuse or ownership of storage matters,
 * they compare row or block pointers instead. The BitmapGlobals fixture restores the global
 * settings after each test.
 */
#include "bitmaps/bitmap.h"

#include "bitmap_test_support.h"
#include "settings/errors.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

using namespace vistrel;
using namespace vistrel::testing;

namespace {

class Bitmap : public BitmapGlobals {};

TEST_F(Bitmap, PrepareRefusesWhatCannotBeStoredAndLeavesItEmpty) {
    // The layout is a plain int so that the table can hold 42, which must be refused as no known
    // format. The last entry needs about 2^62 * 6 bytes, more than 2^64.
    const struct {
        int w, h;
        int layout;
    } cases[] = {
        {0, 10, vx24RGB},
        {10, 0, vx24RGB},
        {-3, 10, vx24RGB},
        {10, -1, vx8g},
        {10, 10, vxNull},
        {10, 10, 42},
        // Byte counts beyond 64 bits: refused quietly, nothing allocated.
        {INT_MAX, INT_MAX, vx48RGB},
    };
    for (const auto& c : cases) {
        // The bitmap starts with a picture, so a refusal must also drop the old content and size,
        // not just return false.
        TVXBitmap b(16, 16, vx24RGB);
        EXPECT_FALSE(b.Prepare(c.w, c.h, static_cast<TVXPixelLayout>(c.layout)))
            << c.w << "x" << c.h << " layout " << c.layout;
        EXPECT_EQ(b.Width(), 0);
        EXPECT_EQ(b.Height(), 0);
        EXPECT_TRUE(b.IsEmpty());
        EXPECT_EQ(b.RowBytes(), 0);
    }
}

TEST_F(Bitmap, SecondPrepareWithoutChangeKeepsTheStorageAndOnlyNotifies) {
    TVXBitmap b;
    int changes = 0;
    b.OnChanged = [&](TVXBitmap&) { ++changes; };
    ASSERT_TRUE(b.Prepare(40, 30, vx24RGB));
    uint8_t* first = b.RowPointer(0);
    // The marker byte shows that the second Prepare neither clears nor replaces the storage. The
    // change event is still raised, so listeners cannot take it as a sign of new storage.
    first[0] = 123;
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(b.Prepare(40, 30, vx24RGB));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(b.RowPointer(0), first);
    EXPECT_EQ(b.RowPointer(0)[0], 123);
    // A fill or another format allocates again.
    ASSERT_TRUE(b.Prepare(40, 30, vx8g));
    EXPECT_EQ(b.PixelLayout(), vx8g);
}

TEST_F(Bitmap, ConstructorsLeaveTheBitmapUnmodified) {
    TVXBitmap a(8, 8, vx24RGB, 0.0);
    EXPECT_FALSE(a.Modified());
    // The fifth argument gives the bitmap an alpha channel. Neither that nor the initial fill
    // counts as a modification, while the explicit Fill on the copy below does.
    TVXBitmap b(8, 8, vx24RGB, kVXWhite, 100);
    EXPECT_FALSE(b.Modified());
    EXPECT_TRUE(b.HasAlpha());
    TVXBitmap c(&b);
    EXPECT_FALSE(c.Modified());
    EXPECT_EQ(ReadRows(c), ReadRows(b));
    c.Fill(0);
    EXPECT_TRUE(c.Modified());
}

TEST_F(Bitmap, NoColourFillGivesWhitePixelsAndATransparentAlpha) {
    for (TVXPixelLayout layout : {vx24RGB, vx32RGB}) {
        TVXBitmap b;
        // kVXNoColor is not stored as a colour: the pixels turn white, and an alpha channel of
        // zeros carries the transparency.
        ASSERT_TRUE(b.Prepare(5, 3, layout, static_cast<double>(kVXNoColor)));
        for (int r = 0; r < 3; ++r)
            for (int x = 0; x < 5; ++x) {
                const uint8_t* p = b.PixelPointer(r, x);
                EXPECT_EQ(p[0], 255);
                EXPECT_EQ(p[1], 255);
                EXPECT_EQ(p[2], 255);
            }
        ASSERT_TRUE(b.HasAlpha());
        TVXBitmap* alpha = b.ExistingAlphaChannel();
        ASSERT_NE(alpha, nullptr);
        for (const auto& row : ReadRows(*alpha))
            for (uint8_t a : row) EXPECT_EQ(a, 0);
    }
}

TEST_F(Bitmap, HeapRowsAreBottomUpUnlessTopDown) {
    TVXBitmap b;
    ASSERT_TRUE(b.Prepare(13, 7, vx24RGB));
    ASSERT_EQ(b.Location(), vxHeap);
    ASSERT_TRUE(b.IsContiguous());
    const int64_t rb = b.RowBytes();
    // 13 * 3 = 39 bytes, rounded up to a multiple of 4.
    EXPECT_EQ(rb, 40);
    uint8_t* start = b.PixelStart();
    // Only the block start is 64-byte aligned. The next row in memory begins 40 bytes on, so code
    // must not expect this of each row.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(start) % 64, 0u);
    EXPECT_EQ(b.RowPointer(6), start);
    EXPECT_EQ(b.RowPointer(0), start + 6 * rb);
    // The stride leads from one logical row to the next one down. It is negative while the bottom
    // row comes first in memory, so row 0 sits at start + 240.
    EXPECT_EQ(b.RowStride(), -rb);
    b.SetRowsTopDown(true);
    EXPECT_EQ(b.RowPointer(0), start);
    EXPECT_EQ(b.RowPointer(6), start + 6 * rb);
    EXPECT_EQ(b.RowStride(), rb);
}

TEST_F(Bitmap, PixelPointerStepsByFormat) {
    TVXBitmap mono(20, 2, vx1g), rgb(20, 2, vx24RGB), wide(20, 2, vx48RGB);
    // Eight 1-bit pixels share a byte: x = 9 falls in byte 1 and x = 7 still in byte 0. The wider
    // formats step by whole pixels, 9 * 3 = 27 and 3 * 6 = 18 bytes.
    EXPECT_EQ(mono.PixelPointer(1, 9, 1), mono.RowPointer(1) + 1);
    EXPECT_EQ(mono.PixelPointer(1, 7, 1), mono.RowPointer(1));
    EXPECT_EQ(rgb.PixelPointer(0, 9), rgb.RowPointer(0) + 27);
    EXPECT_EQ(wide.PixelPointer(0, 3), wide.RowPointer(0) + 18);
}

TEST_F(Bitmap, FloatFillIsKnownFullOnlyAtOne) {
    TVXBitmap b(4, 4, vx32f);
    b.Fill(1.0);
    EXPECT_TRUE(b.KnownFull());
    float v = 0;
    // The last pixel is read after the first fill and the first pixel after the second. Both
    // values are exact in binary, so plain equality is enough.
    std::memcpy(&v, b.PixelPointer(3, 3), 4);
    EXPECT_EQ(v, 1.0f);
    b.Fill(0.5);
    EXPECT_FALSE(b.KnownFull());
    std::memcpy(&v, b.PixelPointer(0, 0), 4);
    EXPECT_EQ(v, 0.5f);
}

TEST_F(Bitmap, SetWidthOnAnEmptyBitmapOnlyStoresTheNumber) {
    TVXBitmap b;
    b.SetWidth(50);
    EXPECT_EQ(b.Width(), 50);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.RowBytes(), 0);
    // With a format and the other dimension, the next change allocates.
    TVXBitmap c;
    ASSERT_TRUE(c.Prepare(10, 10, vx8g));
    // FreeImage must forget the old height but keep the layout. If the height of 10 remained,
    // SetWidth(20) would already allocate.
    c.FreeImage();
    c.SetWidth(20);
    EXPECT_TRUE(c.IsEmpty());
    c.SetHeight(5);
    EXPECT_FALSE(c.IsEmpty());
    EXPECT_EQ(c.Width(), 20);
    EXPECT_EQ(c.Height(), 5);
    EXPECT_EQ(c.PixelLayout(), vx8g);
}

TEST_F(Bitmap, PaletteOperations) {
    TVXBitmap b(4, 4, vx8p);
    EXPECT_EQ(b.PaletteLength(), 256);
    EXPECT_EQ(b.PaletteUsed(), 256);
    b.SetPaletteColor(7, TRGB{1, 2, 3});
    EXPECT_EQ(b.PaletteColor(7), (TRGB{1, 2, 3}));
    // Reading outside 0 to 255 gives black instead of failing, so black alone does not tell a
    // caller that the index was valid.
    EXPECT_EQ(b.PaletteColor(-1), (TRGB{0, 0, 0}));
    EXPECT_EQ(b.PaletteColor(256), (TRGB{0, 0, 0}));
    b.SetPaletteColor(300, TRGB{9, 9, 9}); // ignored
    TVXBitmap copy(&b);
    EXPECT_EQ(copy.PaletteColor(7), (TRGB{1, 2, 3}));
    // Gray pixels have no palette, so callers have to expect a null PaletteData for this layout.
    TVXBitmap gray(4, 4, vx8g);
    EXPECT_EQ(gray.PaletteLength(), 0);
    EXPECT_EQ(gray.PaletteData(), nullptr);
}

TEST_F(Bitmap, TakeOverMovesEverythingAndLeavesTheSourceEmpty) {
    TVXBitmap a(9, 5, vx24RGB);
    WritePattern(a);
    a.AlphaChannel().Fill(77);
    a.SetRowsTopDown(true);
    const auto rows = ReadRows(a);
    int changes = 0;
    a.OnChanged = [&](TVXBitmap&) { ++changes; };
    TVXBitmap b(3, 3, vx8g);
    // The content moves from a into b, the argument, and the 3 x 3 picture b held is replaced.
    // Alpha channel and row order go along, and a falls back to bottom-up.
    a.TakeOver(b);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.ExistingAlphaChannel(), nullptr);
    EXPECT_FALSE(a.RowsTopDown());
    EXPECT_EQ(ReadRows(b), rows);
    EXPECT_TRUE(b.RowsTopDown());
    ASSERT_NE(b.ExistingAlphaChannel(), nullptr);
    EXPECT_EQ(b.ExistingAlphaChannel()->RowPointer(2)[3], 77);
    EXPECT_TRUE(a.OnChanged != nullptr); // events stay where they were
}

TEST_F(Bitmap, PushStateAndPopStateRestoreTheSavedPicture) {
    TVXBitmap b(7, 6, vx24RGB);
    WritePattern(b, 1);
    const auto rows = ReadRows(b);
    // The saved picture goes on a stack and the bitmap goes on with an equal copy. The fill and
    // the new format below touch only that copy, which PopState then drops.
    b.PushState();
    EXPECT_EQ(ReadRows(b), rows); // a copy to work on
    b.Fill(0);
    ASSERT_TRUE(b.Prepare(2, 2, vx8g));
    b.PopState();
    EXPECT_EQ(b.PixelLayout(), vx24RGB);
    EXPECT_EQ(ReadRows(b), rows);
    b.PopState(); // nothing left: no effect
    EXPECT_EQ(ReadRows(b), rows);
}

TEST_F(Bitmap, AttachMemoryUsesTheCallersRowsWithoutOwningThem) {
    // Four rows of 5 * 3 = 15 bytes, padded to 16, make 64 bytes. Each byte holds its own index,
    // so any stray write shows.
    std::vector<uint8_t> memory(static_cast<size_t>(RowBytesFor(5, 24) * 4), 0);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i);
    {
        TVXBitmap b;
        b.AttachMemory(memory.data(), 5, 4, vx24RGB, true);
        EXPECT_EQ(b.Location(), vxHeap);
        EXPECT_EQ(b.RowPointer(0), memory.data());
        EXPECT_EQ(b.RowPointer(3), memory.data() + 3 * 16);
        // A null pointer must leave the earlier attachment in place, not detach it.
        b.AttachMemory(nullptr, 5, 4, vx24RGB, true); // ignored
        EXPECT_EQ(b.RowPointer(0), memory.data());
        TVXBitmap bottomUp;
        bottomUp.AttachMemory(memory.data(), 5, 4, vx24RGB, false);
        EXPECT_EQ(bottomUp.RowPointer(3), memory.data());
        // Freeing the image here, and destroying both bitmaps at the end of the block, must leave
        // the vector's memory alone. The check after the block reads byte 1 of row 1, at 16 + 1 =
        // 17.
        b.FreeImage();
    }
    EXPECT_EQ(memory[17], 17); // still ours and intact
}

TEST_F(Bitmap, AssigningABitmapToItselfOrFromItsOwnAlphaIsSafe) {
    TVXBitmap b(6, 4, vx24RGB);
    WritePattern(b);
    const auto rows = ReadRows(b);
    // Releasing the old pixels before copying would destroy the source here, since source and
    // target are the same object.
    b.AssignFrom(&b);
    EXPECT_EQ(ReadRows(b), rows);
    b.AlphaChannel().Fill(10);
    // The alpha channel belongs to b, so it has to outlive the replacement of b's own content
    // until its pixels are copied.
    b.AssignFrom(b.ExistingAlphaChannel());
    EXPECT_EQ(b.PixelLayout(), vx8g);
    EXPECT_EQ(b.RowPointer(0)[0], 10);
    // The cast picks the overload. A null source changes nothing here, whereas CopyPixelsFrom
    // throws on one.
    b.AssignFrom(static_cast<TVXBaseBitmap*>(nullptr));
    EXPECT_EQ(b.PixelLayout(), vx8g);
}

TEST_F(Bitmap, RepeatedAssignmentReusesAMatchingBlock) {
    // Rows of a take 96 bytes and rows of b 28, so the pictures need 864 and 868 bytes: nearly the
    // same space in quite different shapes.
    TVXBitmap a(31, 9, vx24RGB), b(9, 31, vx24RGB), target;
    WritePattern(a, 1);
    WritePattern(b, 2);
    target.AssignFrom(&a);
    uint8_t* block = target.PixelStart();
    // The new pattern makes sure that the second assignment really copies. Keeping the block while
    // skipping the copy would leave the old rows.
    WritePattern(a, 3);
    target.AssignFrom(&a);
    EXPECT_EQ(target.PixelStart(), block);
    EXPECT_EQ(ReadRows(target), ReadRows(a));
    target.AssignFrom(&b); // same byte count, other shape
    EXPECT_EQ(target.Width(), 9);
    EXPECT_EQ(ReadRows(target), ReadRows(b));
    TVXBitmap small(3, 3, vx8g, 4.0);
    target.AssignFrom(&small);
    EXPECT_EQ(ReadRows(target), ReadRows(small));
}

TEST_F(Bitmap, CopyPixelsFromRefusesOtherContainersAndKeepsTheAlphaOut) {
    TVXBitmap src(6, 4, vx24RGB, 0x112233, 100);
    ASSERT_TRUE(src.HasAlpha());
    TVXBitmap dst;
    // Only the pixels are copied. The source has an alpha channel from its opacity argument, and
    // the target must end up without one.
    dst.CopyPixelsFrom(&src);
    EXPECT_EQ(ReadRows(dst), ReadRows(src));
    EXPECT_FALSE(dst.HasAlpha());
    EXPECT_THROW(dst.CopyPixelsFrom(nullptr), EVXException);
}

TEST_F(Bitmap, ExternalRowSourceSuppliesRowsAndSkipsStorage) {
    std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(12));
    // Each row is filled with its own number, so the first byte tells which row the source was
    // asked for.
    for (int r = 0; r < 4; ++r) rows[static_cast<size_t>(r)].assign(12, static_cast<uint8_t>(r));
    TVXBitmap b;
    std::vector<int> asked;
    b.SetRowSource([&](int row, int width) {
        asked.push_back(width);
        return rows[static_cast<size_t>(row)].data();
    });
    // With a row source set, Prepare records size and layout but allocates no pixels, so there is
    // no contiguous block and no file buffer.
    ASSERT_TRUE(b.Prepare(4, 4, vx24RGB));
    EXPECT_FALSE(b.IsContiguous());
    EXPECT_EQ(b.FileBuffer(), nullptr);
    EXPECT_EQ(b.RowPointer(2)[0], 2);
    EXPECT_EQ(b.PixelPointer(3, 1, 2), rows[3].data() + 3);
    // Exactly two requests, one from RowPointer and one from PixelPointer, each passing the width
    // in pixels. Prepare and the two queries above must not call the source.
    EXPECT_EQ(asked, (std::vector<int>{4, 4}));
    b.SetPixelLayout(vx8g); // only the field changes
    EXPECT_EQ(b.PixelLayout(), vx8g);
    // The row length follows the new layout, 4 pixels of one byte each, although the supplied rows
    // still hold 12 bytes.
    EXPECT_EQ(b.RowBytes(), 4);
    b.SetLocation(vxTBitmap); // no storage change
    EXPECT_NE(b.Location(), vxTBitmap);
}

// Counts the calls a bitmap makes to its owner. The counter goes up before the throw, so a failing
// refresh is still recorded.
struct RecordingView : TVXBitmapOwner {
    int replaced = 0, destroyed = 0;
    bool fail = false;
    void BitmapReplaced(TVXBitmap&) override {
        ++replaced;
        if (fail) throw std::runtime_error("view refresh failed");
    }
    void BitmapDestroyed(TVXBitmap&) override { ++destroyed; }
};

TEST_F(Bitmap, OwnerViewHearsOfReplacementAndDestructionWithoutErrorsEscaping) {
    RecordingView view;
    {
        TVXBitmap b(2, 2, vx8g);
        // The bitmap calls the view from its destructor, so the view is declared outside the block
        // and outlives it.
        b.OwnerView = &view;
        view.fail = true;
        // RefreshOwnerView must swallow the exception thrown by the view.
        EXPECT_NO_THROW(b.RefreshOwnerView());
        EXPECT_EQ(view.replaced, 1);
    }
    EXPECT_EQ(view.destroyed, 1);
}

TEST_F(Bitmap, ScaledCopyIsTheBitmapItselfAtItsOwnSize) {
    TVXBitmap b(6, 4, vx24RGB);
    // At its own size the result is the bitmap and not a new object, so callers must compare
    // pointers before they delete or change it. Naming the layout it already has makes no
    // difference.
    EXPECT_EQ(b.ScaledCopy(6, 4, true, false), &b);
    EXPECT_EQ(b.ScaledCopy(6, 4, true, true, vx24RGB), &b);
}

TEST_F(Bitmap, ResampleReturnsAtOnceForEmptyOrUnchangedSize) {
    TVXBitmap b(6, 4, vx24RGB);
    WritePattern(b);
    const auto rows = ReadRows(b);
    // An unchanged size must skip the filter entirely, so the bytes stay exactly equal. An empty
    // bitmap has nothing to scale and stays empty instead of becoming 10 x 10.
    b.Resample(6, 4, rfBicubic);
    EXPECT_EQ(ReadRows(b), rows);
    TVXBitmap empty;
    empty.Resample(10, 10, rfBicubic);
    EXPECT_TRUE(empty.IsEmpty());
}

} // namespace
