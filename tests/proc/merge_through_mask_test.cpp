/*
 * Merges a source into a 24-bit target through an 8-bit mask and checks the resulting bytes. The
 * expected bytes come from a copy of the target taken before the merge, from the blend formula, or
 * from a second run by another route that has to agree: one worker, storage in memory, or copying
 * first. The target is reached by attaching a bitmap, a FakeView with its selection, or a QImage.
 * Bad input shows up either as an exception whose text is compared or as a merge that leaves the
 * target as it was.
 */
#include "proc/vistrel_proc.h"
#include "proc_test_support.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

#include <gtest/gtest.h>

#include <QImage>

#include <memory>
#include <optional>

using namespace vistrel;
using namespace vistrel::test;

namespace {

// Fixed seeds give the same three pictures on every run, each with its own bytes. Blend works in
// int and the division drops the fraction: t 200, s 100, m 128 gives (127 * 200 + 128 * 100) / 255
// = 38200 / 255 = 149, not 150.
struct Scene {
    TVXBitmap target{6, 4, vx24RGB}, source{6, 4, vx24RGB}, mask{6, 4, vx8g};
    Scene() {
        Randomise(target, 1);
        Randomise(source, 2);
        Randomise(mask, 3);
    }
    // The merged byte at (x, y, channel) from the pictures before the merge.
    static uint8_t Blend(uint8_t t, uint8_t s, uint8_t m) { return ((255 - m) * t + m * s) / 255; }
};

// Returns an empty string when f throws nothing, so comparing with an expected text also fails if
// the exception is missing. Exceptions of other types pass through to the test framework.
std::string Message(const std::function<void()>& f) {
    try {
        f();
    } catch (const EVXException& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(MergeThroughMask, ExactBytesOverTheWholeBitmap) {
    Scene s;
    TVXBitmap before(&s.target);
    TVistrelProc proc;
    proc.AttachBitmap(&s.target);
    int finished = 0;
    proc.OnFinishWork = [&](TVistrelProc&) { ++finished; };
    proc.MergeThroughMask(&s.source, &s.mask);
    // x counts bytes, 3 for each of the 6 pixels, and x / 3 finds the mask value they share: bytes
    // 15 to 17 use mask pixel 5.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 18; ++x)
            ASSERT_EQ(s.target.RowPointer(y)[x],
                      Scene::Blend(before.RowPointer(y)[x], s.source.RowPointer(y)[x],
                                   s.mask.RowPointer(y)[x / 3]));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(proc.BusyState(), 0);
}

TEST(MergeThroughMask, ThreadedBandsGiveTheSameBytes) {
    TVXBitmap frame(700, 300, vx24RGB), mask(700, 300, vx8g);
    Randomise(frame, 4);
    Randomise(mask, 5);
    TVXBitmap a(700, 300, vx24RGB);
    Randomise(a, 6);
    // Copied before the first merge changes a, so both runs start from the same pixels.
    TVXBitmap b(&a);
    // These settings are global to the process, so they are put back after the merges for the
    // tests that follow.
    const int savedThreshold = VXGlobalSettings().ParallelPixelThreshold;
    const int savedWorkers = VXGlobalSettings().MaxWorkerThreads;
    VXGlobalSettings().ParallelPixelThreshold = 1;
    TVistrelProc proc;
    proc.AutoUndo = false;
    VXGlobalSettings().MaxWorkerThreads = 1;
    proc.AttachBitmap(&a);
    proc.MergeThroughMask(&frame, &mask);
    VXGlobalSettings().MaxWorkerThreads = 4;
    proc.AttachBitmap(&b);
    proc.MergeThroughMask(&frame, &mask);
    VXGlobalSettings().ParallelPixelThreshold = savedThreshold;
    VXGlobalSettings().MaxWorkerThreads = savedWorkers;
    EXPECT_EQ(Bytes(a), Bytes(b));
}

TEST(MergeThroughMask, BadInputs) {
    Scene s;
    TVistrelProc proc;
    proc.AttachBitmap(&s.target);
    EXPECT_EQ(Message([&] { proc.MergeThroughMask(nullptr, &s.mask); }), "Invalid Source");
    EXPECT_EQ(Message([&] { proc.MergeThroughMask(&s.source, nullptr); }), "Invalid Source");

    // A mask of another format raises with the merge's code and changes nothing.
    const std::vector<uint8_t> before = Bytes(s.target);
    TVXBitmap bits(6, 4, vx1g);
    EXPECT_EQ(Message([&] { proc.MergeThroughMask(&s.source, &bits); }),
              "Pixel format not supported for operation (6060010)");
    EXPECT_EQ(Bytes(s.target), before);
    // The exception must not leave the processor marked as busy.
    EXPECT_EQ(proc.BusyState(), 0);

    // A 32-bit source with AutoConvertFormat off raises; the target keeps its content.
    proc.AutoConvertFormat = false;
    TVXBitmap wide(6, 4, vx32RGB);
    EXPECT_EQ(Message([&] { proc.MergeThroughMask(&wide, &s.mask); }),
              "Pixel format not supported for operation (6060010)");
    EXPECT_EQ(Bytes(s.target), before);
}

TEST(MergeThroughMask, SizeMismatchIsASilentNoOpThatStillFinishes) {
    Scene s;
    TVistrelProc proc(&s);
    int finished = 0;
    proc.OnFinishWork = [&](TVistrelProc&) { ++finished; };
    proc.AttachBitmap(&s.target);
    const std::vector<uint8_t> before = Bytes(s.target);
    // One mask is a column too narrow and the other a row too short, so each dimension is checked
    // on its own.
    for (auto [w, h] : {std::pair{5, 4}, std::pair{6, 3}}) {
        TVXBitmap mask(w, h, vx8g);
        proc.MergeThroughMask(&s.source, &mask);
        EXPECT_EQ(Bytes(s.target), before);
    }
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(proc.UndoStore().Count(), 1); // saved before the sizes were compared
}

TEST(MergeThroughMask, StoredRectangleLimitsTheWork) {
    Scene s;
    // With weight 255 the blend is exactly the source byte, so each pixel tells whether it was
    // merged or left alone.
    FillBytes(s.mask, 255);
    TVXBitmap before(&s.target);
    TVistrelProc proc;
    proc.AttachBitmap(&s.target);
    // Right and bottom are exclusive and the rectangle is cut to the bitmap: columns 1 and 2, rows
    // 2 and 3, although the bottom is given as 99.
    proc.SetWorkingRect(TVXRect{1, 2, 3, 99});
    proc.MergeThroughMask(&s.source, &s.mask);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            TVXBitmap& expected = (x >= 1 && x < 3 && y >= 2) ? s.source : before;
            ASSERT_EQ(
                std::memcmp(s.target.RowPointer(y) + 3 * x, expected.RowPointer(y) + 3 * x, 3), 0)
                << x << "," << y;
        }
}

TEST(MergeThroughMask, ViewSelectionCropsAndWritesBackThroughTheMask) {
    FakeView view;
    ASSERT_TRUE(view.bitmap.Prepare(8, 6, vx24RGB));
    FillBytes(view.bitmap, 10);
    TVXBitmap selectionMask(8, 6, vx8g);
    FillBytes(selectionMask, 0);
    // An L-shaped selection inside columns 2..4, rows 1..3.
    for (int y = 1; y <= 3; ++y) selectionMask.RowPointer(y)[2] = 255;
    selectionMask.RowPointer(3)[3] = selectionMask.RowPointer(3)[4] = 255;
    view.selection = {true, {0, 0, 8, 6}, &selectionMask, 2, 1, 4, 3};

    TVistrelProc proc(&view);
    proc.SetAttachedVistrel(&view);
    EXPECT_EQ(view.listeners.size(), 1u);
    // Source and mask of the crop's size (3 x 3) go through; full-size ones would not.
    TVXBitmap source(3, 3, vx24RGB), mask(3, 3, vx8g);
    FillBytes(source, 200);
    FillBytes(mask, 255);
    TVXBitmap fullSource(8, 6, vx24RGB), fullMask(8, 6, vx8g);
    FillBytes(fullSource, 99);
    FillBytes(fullMask, 255);
    // The sizes are compared with the 3 x 3 crop, not with the 8 x 6 view, so this merge changes
    // no pixel.
    proc.MergeThroughMask(&fullSource, &fullMask);
    EXPECT_EQ(Bytes(view.bitmap), std::vector<uint8_t>(8 * 6 * 3, 10));

    proc.MergeThroughMask(&source, &mask);
    // The whole crop is merged, but only pixels set in the selection mask reach the view: (2, 1)
    // becomes 200, while (3, 1) lies in the crop outside the L and stays 10.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(view.bitmap.RowPointer(y)[3 * x], selectionMask.RowPointer(y)[x] ? 200 : 10)
                << x << "," << y;
    // Both merges are reported, the one that changed nothing included, and each busy state is
    // followed by a 0.
    EXPECT_EQ(view.changes, (std::vector<int>{5, 5}));
    EXPECT_EQ(view.busyStates, (std::vector<int>{7, 0, 7, 0}));
    EXPECT_EQ(proc.UndoStore().Count(), 1);
}

TEST(MergeThroughMask, SelectionRectangleWithoutMask) {
    FakeView view;
    ASSERT_TRUE(view.bitmap.Prepare(4, 4, vx24RGB));
    FillBytes(view.bitmap, 0);
    TVXBitmap source(4, 4, vx24RGB), mask(4, 4, vx8g);
    FillBytes(source, 255);
    FillBytes(mask, 255);
    TVistrelProc proc;
    proc.SetAttachedVistrel(&view);
    // A rectangle reaching past the bitmap is clamped; a degenerate one means everything.
    view.selection = {true, {2, -5, 9, 1}};
    // The rectangle is cut to columns 2 and 3 of row 0. The checks look just left of it, inside it
    // and just below it.
    proc.MergeThroughMask(&source, &mask);
    EXPECT_EQ(view.bitmap.RowPointer(0)[3 * 1], 0);
    EXPECT_EQ(view.bitmap.RowPointer(0)[3 * 2], 255);
    EXPECT_EQ(view.bitmap.RowPointer(1)[3 * 3], 0);
    // Left equals right and top equals bottom, so the rectangle holds no pixel, yet all 48 bytes
    // must turn 255.
    view.selection = {true, {3, 3, 3, 3}};
    proc.MergeThroughMask(&source, &mask);
    EXPECT_EQ(Bytes(view.bitmap), std::vector<uint8_t>(48, 255));
}

TEST(MergeThroughMask, FormatGuardConvertsOrRefuses) {
    Scene s;
    TVXBitmap gray(6, 4, vx8g);
    FillBytes(gray, 50);
    TVistrelProc proc;
    proc.AttachBitmap(&gray);
    proc.AutoConvertFormat = false;
    // Unlike a source of the wrong format, a working bitmap of the wrong format raises nothing
    // here.
    proc.MergeThroughMask(&s.source, &s.mask); // refused quietly
    EXPECT_EQ(gray.PixelLayout(), vx8g);
    EXPECT_EQ(Bytes(gray), std::vector<uint8_t>(24, 50));
    proc.AutoConvertFormat = true;
    proc.MergeThroughMask(&s.source, &s.mask);
    EXPECT_EQ(gray.PixelLayout(), vx24RGB);
    // The caller's source is converted too.
    TVXBitmap wide(6, 4, vx32RGB);
    proc.MergeThroughMask(&wide, &s.mask);
    EXPECT_EQ(wide.PixelLayout(), vx24RGB);
}

TEST(MergeThroughMask, OverAGuiImage) {
    // A row has 15 pixel bytes, but QImage aligns rows to 4 bytes, so they start 16 bytes apart.
    // The last pixel of the last row is checked below because a wrong row step would miss it.
    QImage image(5, 3, QImage::Format_RGB888);
    image.fill(Qt::black);
    TVistrelProc proc;
    proc.SetAttachedTImage(&image);
    ASSERT_EQ(proc.CurrentBitmap()->Width(), 5);
    TVXBitmap source(5, 3, vx24RGB), mask(5, 3, vx8g);
    FillBytes(source, 255);
    FillBytes(mask, 255);
    proc.MergeThroughMask(&source, &mask);
    EXPECT_EQ(image.pixelColor(4, 2), QColor(Qt::white));
    EXPECT_TRUE(proc.CurrentBitmap()->Modified());
}

TEST(MergeThroughMask, TemporaryFileStorageGivesTheSameBytes) {
    TVXBitmap frame(300, 200, vx24RGB), mask(300, 200, vx8g), target(300, 200, vx24RGB);
    Randomise(frame, 7);
    Randomise(mask, 8);
    Randomise(target, 9);
    // The threshold has to be set before AssignFrom, as it decides where the copied pixels are
    // stored.
    auto inFile = [](TVXBitmap& b) {
        auto f = std::make_unique<TVXBitmap>();
        f->SetFileThreshold(0);
        f->AssignFrom(&b);
        return f;
    };
    // All three copies are made before the first merge overwrites target, so both merges get equal
    // input.
    auto fileFrame = inFile(frame), fileMask = inFile(mask), fileTarget = inFile(target);
    ASSERT_EQ(fileTarget->Location(), vxTempFile);
    TVistrelProc proc;
    proc.AttachBitmap(&target);
    proc.MergeThroughMask(&frame, &mask);
    proc.AttachBitmap(fileTarget.get());
    proc.MergeThroughMask(fileFrame.get(), fileMask.get());
    EXPECT_EQ(Bytes(*fileTarget), Bytes(target));
}

// Merging over a bitmap under gives exactly what copying it into the target and merging in
// place gives: whole pictures (small, and large enough for threaded bands), a stored
// rectangle (the rest is copied), a mask of another size (nothing merges, all is copied), a
// view selection (the crop path) and temporary-file storage.
TEST(MergeThroughMask, OverABitmapUnderAsIfCopiedFirst) {
    // The mask has its own width so that one case can mismatch. In the selection cases it is 3,
    // the width of the crop, not of the picture.
    struct Case {
        const char* name;
        int width, height;
        int maskWidth;
        std::optional<TVXRect> rect;
        bool selection, inFile;
    };
    const Case cases[] = {{"small", 6, 4, 6, {}, false, false},
                          {"threaded", 700, 300, 700, {}, false, false},
                          {"rectangle", 9, 7, 9, TVXRect{2, 1, 5, 6}, false, false},
                          {"mask of another size", 6, 4, 5, {}, false, false},
                          {"view selection", 8, 6, 3, {}, true, false},
                          {"view selection in a temporary file", 8, 6, 3, {}, true, true},
                          {"temporary file", 300, 200, 300, {}, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A selection of 3 x 3 at (2, 1) with an L-shaped mask, as the crop path needs.
        TVXBitmap selectionMask(c.width, c.height, vx8g);
        FillBytes(selectionMask, 0);
        for (int y = 1; y <= 3; ++y) selectionMask.RowPointer(y)[2] = 255;
        const int crop = c.selection ? 3 : c.width;
        const int cropHeight = c.selection ? 3 : c.height;
        TVXBitmap source(crop, cropHeight, vx24RGB), mask(c.maskWidth, cropHeight, vx8g);
        TVXBitmap under(c.width, c.height, vx24RGB);
        Randomise(source, 11);
        Randomise(mask, 12);
        Randomise(under, 13);
        // Builds a new view, target and processor each time, with the target from the same seed,
        // so the two calls differ only in how the bitmap under gets in: copied over the working
        // bitmap first, or passed as the third argument.
        auto run = [&](bool copyFirst) {
            FakeView view;
            view.selection = {true, {0, 0, c.width, c.height}, &selectionMask, 2, 1, 4, 3};
            auto target = std::make_unique<TVXBitmap>(c.width, c.height, vx24RGB);
            Randomise(*target, 14);
            if (c.inFile) {
                auto file = std::make_unique<TVXBitmap>();
                file->SetFileThreshold(0);
                file->AssignFrom(target.get());
                EXPECT_EQ(file->Location(), vxTempFile);
                target = std::move(file);
            }
            TVistrelProc proc;
            if (c.selection) {
                if (c.inFile) view.bitmap.SetFileThreshold(0);
                view.bitmap.AssignFrom(target.get());
                EXPECT_EQ(view.bitmap.Location() == vxTempFile, c.inFile);
                proc.SetAttachedVistrel(&view);
            } else {
                proc.AttachBitmap(target.get());
            }
            proc.SetWorkingRect(c.rect);
            // This is the view's bitmap in the selection cases and the attached target otherwise.
            TVXBitmap& working = *proc.CurrentBitmap();
            if (copyFirst) {
                working.CopyPixelsFrom(&under);
                proc.MergeThroughMask(&source, &mask);
            } else {
                proc.MergeThroughMask(&source, &mask, &under);
            }
            return Bytes(working);
        };
        // The target's own random bytes differ from those of the bitmap under, so a pixel that was
        // neither merged nor copied shows up. In the rectangle case, columns 2 to 4 of rows 1 to 5
        // are merged and the rest must equal the bitmap under.
        EXPECT_EQ(run(false), run(true));
    }
}

TEST(MergeThroughMask, BitmapUnderOfAnotherSizeOrFormatIsRefused) {
    Scene s;
    TVistrelProc proc;
    proc.AttachBitmap(&s.target);
    TVXBitmap small(5, 4, vx24RGB), gray(6, 4, vx8g);
    EXPECT_EQ(Message([&] { proc.MergeThroughMask(&s.source, &s.mask, &small); }), "Invalid Size");
    EXPECT_EQ(Message([&] { proc.MergeThroughMask(&s.source, &s.mask, &gray); }),
              "Pixel format not supported for operation (6060010)");
    EXPECT_EQ(proc.BusyState(), 0);
    // The working bitmap itself as the one under is a merge in place.
    TVXBitmap before(&s.target);
    proc.MergeThroughMask(&s.source, &s.mask, &s.target);
    EXPECT_EQ(
        s.target.RowPointer(0)[0],
        Scene::Blend(before.RowPointer(0)[0], s.source.RowPointer(0)[0], s.mask.RowPointer(0)[0]));
}
