// TVXFrameMatting on rows held by the caller: rows whose stride a bitmap would not have go
// through the copying path and must give the same bytes as rows it can wrap.
#include "gst/frame_matting.h"
#include "settings/errors.h"
#include "settings/plugin_loaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vistrel {
namespace {

constexpr int kWidth = 45, kHeight = 30; // odd width: rows of 3 bytes a pixel need padding

struct TRows {
    std::vector<uint8_t> bytes;
    TVXFrameRows rows;
    TRows(TVXPixelLayout layout, int64_t extra) {
        const int64_t stride = RowBytesFor(kWidth, LayoutBits(layout)) + extra;
        bytes.assign(static_cast<size_t>(stride * kHeight), 0);
        rows = {bytes.data(), stride, kWidth, kHeight, layout};
    }
    uint8_t* Row(int y) { return bytes.data() + rows.stride * y; }
};

// Frame t: a textured background with a block moving across it from frame 4 on.
void Paint(TRows& frame, int t) {
    const int channels = LayoutBits(frame.rows.layout) / 8;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const bool block = t > 3 && x >= 3 * t && x < 3 * t + 10 && y >= 8 && y < 20;
            for (int c = 0; c < channels; ++c)
                frame.Row(y)[x * channels + c] =
                    block ? static_cast<uint8_t>(230 - 20 * c)
                          : static_cast<uint8_t>((x * 7 + y * 13 + c * 50) % 120);
        }
}

class FrameMattingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(EnsureOmbrix(MATTECAST_BIN_DIR "/ombrix.so", false));
    }
};

TEST_F(FrameMattingTest, PaddedRowsGiveTheSameBytes) {
    for (TVXPixelLayout input : {vx8g, vx24RGB, vx32RGB})
        for (TVXMattingOutput kind :
             {TVXMattingOutput::Mask, TVXMattingOutput::Composite, TVXMattingOutput::Matte}) {
            SCOPED_TRACE(testing::Message() << "input " << int(input) << " output " << int(kind));
            TVXFrameMatting wrapped, copied;
            for (TVXFrameMatting* m : {&wrapped, &copied}) m->SetLearningFrames(3);
            const TVXPixelLayout out = MattingOutputLayout(kind);
            for (int t = 1; t <= 6; ++t) {
                TRows plainIn(input, 0), paddedIn(input, 8), plainOut(out, 0), paddedOut(out, 12);
                Paint(plainIn, t);
                Paint(paddedIn, t);
                wrapped.Process(plainIn.rows, kind, plainOut.rows);
                copied.Process(paddedIn.rows, kind, paddedOut.rows);
                const size_t used = static_cast<size_t>(kWidth) * LayoutBits(out) / 8;
                for (int y = 0; y < kHeight; ++y)
                    ASSERT_EQ(std::memcmp(plainOut.Row(y), paddedOut.Row(y), used), 0)
                        << "frame " << t << " row " << y;
            }
            int foreground = 0;
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    foreground += wrapped.Mask().RowPointer(y)[x] == 255;
            EXPECT_GT(foreground, 60); // the block, 10 x 12, is found
            EXPECT_EQ(wrapped.LastRate(), 0.0);
        }
}

// Output rows of another size or format than the output needs are refused before any work.
TEST_F(FrameMattingTest, RefusesMismatchedOutput) {
    TVXFrameMatting matting;
    TRows in(vx24RGB, 0), gray(vx8g, 0), colour(vx24RGB, 0);
    EXPECT_THROW(matting.Process(in.rows, TVXMattingOutput::Composite, gray.rows), EVXException);
    TVXFrameRows smaller = colour.rows;
    smaller.height = kHeight - 1;
    EXPECT_THROW(matting.Process(in.rows, TVXMattingOutput::Composite, smaller), EVXException);
    EXPECT_EQ(matting.FrameCount(), 0);
}

} // namespace
} // namespace vistrel
