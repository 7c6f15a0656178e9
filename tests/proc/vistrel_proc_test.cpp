/*
 * Exercises the processing component's undo and redo stores, its switching between a plain bitmap
 * and a view, and the choice of a replacement pixel layout. The undo tests attach a picture,
 * change it through the Merge helper and compare the bytes of the stored steps. A step holds the
 * picture as it was before the change, so the value of the previous merge identifies it. The
 * layout test works without the component.
 */
#include "bitmaps/ensure_format.h"
#include "proc/vistrel_proc.h"
#include "proc_test_support.h"
#include "settings/errors.h"

#include <gtest/gtest.h>

using namespace vistrel;
using namespace vistrel::test;

namespace {

// Runs a merge that whitens the whole bitmap, so every step leaves a recognisable state.
void Merge(TVistrelProc& proc, uint8_t value) {
    TVXBitmap* b = proc.CurrentBitmap();
    // Both bitmaps take their size from the current bitmap, so the helper works after any
    // attachment.
    TVXBitmap source(b->Width(), b->Height(), vx24RGB), mask(b->Width(), b->Height(), vx8g);
    FillBytes(source, value);
    // A full mask lets the source replace the picture entirely, so afterwards every byte equals
    // `value`.
    FillBytes(mask, 255);
    proc.MergeThroughMask(&source, &mask);
}

} // namespace

TEST(VistrelProc, AutoUndoDefaultsByOwner) {
    int owner = 0;
    EXPECT_FALSE(TVistrelProc().AutoUndo);
    // Any non-null pointer will do as an owner here; its presence alone turns automatic undo on.
    EXPECT_TRUE(TVistrelProc(&owner).AutoUndo);
    TVistrelProc proc;
    EXPECT_EQ(proc.UndoLimit, 1);
    EXPECT_TRUE(proc.AutoConvertFormat);
    EXPECT_EQ(proc.UndoLocation, vxTempFile);
    ASSERT_NE(proc.CurrentBitmap(), nullptr);
    EXPECT_TRUE(proc.CurrentBitmap()->IsEmpty());
}

TEST(VistrelProc, UndoCountsAndLimit) {
    int owner = 0;
    TVXBitmap picture(4, 3, vx24RGB);
    FillBytes(picture, 1);
    {
        TVistrelProc proc; // no owner: no undo
        proc.AttachBitmap(&picture);
        for (int i = 0; i < 3; ++i) Merge(proc, 9);
        EXPECT_EQ(proc.UndoStore().Count(), 0);
    }
    FillBytes(picture, 1);
    TVistrelProc proc(&owner);
    proc.AttachBitmap(&picture);
    std::vector<TVXUndoSource> saved;
    proc.OnSaveUndo = [&](TVistrelProc&, TVXUndoSource s) { saved.push_back(s); };
    Merge(proc, 2);
    Merge(proc, 3);
    // Limit 1: one step, the state before the second merge, kept in a temporary file.
    ASSERT_EQ(proc.UndoStore().Count(), 1);
    TVXBitmap* step = proc.UndoStore().Object(0);
    EXPECT_EQ(step->Location(), vxTempFile);
    // 4 x 3 pixels of 3 bytes give 36 bytes.
    EXPECT_EQ(Bytes(*step), std::vector<uint8_t>(36, 2));
    EXPECT_EQ(proc.UndoStore().Caption(0), "Merge with Mask");
    EXPECT_EQ(proc.UndoStore().Kind(0), vxuImage);
    EXPECT_EQ(proc.UndoStore().LayerIndex(0), -1);
    // Both merges reported a save, although the limit has since dropped the first step.
    EXPECT_EQ(saved.size(), 2u);

    proc.UndoLimit = 3;
    // The store starts with state 2 and the merges add 3, 4, 5 and 6. Trimming to three leaves 4,
    // 5, 6, with the oldest at index 0.
    for (uint8_t v = 4; v < 8; ++v) Merge(proc, v);
    ASSERT_EQ(proc.UndoStore().Count(), 3);
    EXPECT_EQ(Bytes(*proc.UndoStore().Object(0)), std::vector<uint8_t>(36, 4));
    EXPECT_EQ(Bytes(*proc.UndoStore().Object(2)), std::vector<uint8_t>(36, 6));

    // A limit of 0 stops new steps but does not discard the existing three, so index 3 is the
    // first one out of range.
    proc.UndoLimit = 0;
    Merge(proc, 8);
    EXPECT_EQ(proc.UndoStore().Count(), 3);
    EXPECT_THROW(proc.UndoStore().Object(3), EVXException);
}

TEST(VistrelProc, TinyBitmapsAreNeverSavedAndRedoIsCleared) {
    int owner = 0;
    TVistrelProc proc(&owner);
    // One pixel in either direction is enough to skip the save, even with an owner; the 2 x 2
    // picture below is saved.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{1, 5}, std::pair{5, 1}}) {
        TVXBitmap tiny(w, h, vx24RGB);
        proc.AttachBitmap(&tiny);
        Merge(proc, 1);
        EXPECT_EQ(proc.UndoStore().Count(), 0);
    }
    TVXBitmap picture(2, 2, vx24RGB);
    proc.AttachBitmap(&picture);
    // The last argument of SaveUndo decides whether this placeholder redo step survives.
    proc.RedoStore().Add(std::make_unique<TVXBitmap>(), {});
    proc.SaveUndo("Step", vxuImage, nullptr, false);
    EXPECT_EQ(proc.RedoStore().Count(), 1);
    proc.SaveUndo("Step", vxuImage, nullptr, true);
    EXPECT_EQ(proc.RedoStore().Count(), 0);
    // Two steps were saved, but the default limit of 1 keeps only the latest.
    EXPECT_EQ(proc.UndoStore().Count(), 1);
    // Steps of the kinds this component cannot write are not kept.
    proc.SaveUndo("Selection", vxuSelection);
    EXPECT_EQ(proc.UndoStore().Caption(0), "Step");
}

TEST(VistrelProc, ViewAttachmentFollowsTheView) {
    TVistrelProc proc;
    {
        // The view lives in an inner scope so that it is destroyed while the component still
        // exists.
        FakeView view;
        view.layerIndex = 2;
        ASSERT_TRUE(view.bitmap.Prepare(3, 3, vx24RGB));
        proc.SetAttachedVistrel(&view);
        EXPECT_EQ(proc.CurrentBitmap(), &view.bitmap);
        EXPECT_EQ(proc.Background(), 0x123456u);
        proc.SetBackground(0xABCDEF);
        EXPECT_EQ(view.background, 0xABCDEFu);
        // This component has no owner, so undo must be switched on by hand before a step can be
        // recorded.
        proc.AutoUndo = true;
        Merge(proc, 5);
        EXPECT_EQ(proc.UndoStore().LayerIndex(0), 2);
        // A layer without a bitmap stops every operation.
        view.layerHoldsBitmap = false;
        try {
            Merge(proc, 6);
            FAIL();
        } catch (const EVXException& e) {
            EXPECT_STREQ(e.what(), "Active layer does not contain a bitmap");
        }
    }
    // The view is gone: the component has its own empty bitmap again.
    EXPECT_EQ(proc.AttachedVistrel(), nullptr);
    ASSERT_NE(proc.CurrentBitmap(), nullptr);
    EXPECT_TRUE(proc.CurrentBitmap()->IsEmpty());
    // With no view to forward to, the component keeps the colour itself.
    proc.SetBackground(7);
    EXPECT_EQ(proc.Background(), 7u);

    FakeView other;
    proc.SetAttachedVistrel(&other);
    proc.SetAttachedVistrel(nullptr);
    // Detaching must also unregister the component from a view that lives on.
    EXPECT_TRUE(other.listeners.empty());
    EXPECT_NE(proc.CurrentBitmap(), &other.bitmap);
}

TEST(EnsureFormat, PreferenceList) {
    const TVXLayoutSet only24 = {vx24RGB};
    EXPECT_EQ(EnsureFormatTarget(vx8g, only24), vx24RGB);
    // Grey prefers a grey layout over a colour one when both are allowed.
    EXPECT_EQ(EnsureFormatTarget(vx8g, {vx24RGB, vx16g}), vx16g);
    EXPECT_EQ(EnsureFormatTarget(vx1g, {vxCMYK, vx8p}), vxCMYK);
    TVXBitmap gray(2, 2, vx8g);
    // With conversion switched off, an unsuitable layout is refused and the bitmap stays as it
    // was.
    EXPECT_FALSE(EnsureFormat(gray, only24, false));
    EXPECT_EQ(gray.PixelLayout(), vx8g);
    // An empty set places no restriction on the layout.
    EXPECT_TRUE(EnsureFormat(gray, {}, false));
}
