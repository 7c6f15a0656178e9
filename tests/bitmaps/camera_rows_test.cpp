// Camera frames into vx24RGB rows: the YUV matrices at known colours, the vector rows against
// the portable ones for every format and width, and which frames fit their bytes.
#include "bitmaps/bitmap.h"
#include "bitmaps/camera_rows.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/bitmaps/vector_state.h"

namespace vistrel {
namespace {

std::array<int, 3> Bgr(TVXBitmap& b, int x, int y) {
    const uint8_t* p = b.PixelPointer(y, x);
    return {p[0], p[1], p[2]};
}

// Converts a 2 x 2 frame of a single colour in the given format into `target`.
void ConvertUniform(TVXCameraFormat format, uint8_t y, uint8_t u, uint8_t v,
                    const TVXYuvMatrix& matrix, TVXBitmap& target) {
    std::vector<uint8_t> bytes;
    TVXCameraFrame f;
    f.format = format;
    f.width = f.height = 2;
    f.matrix = matrix;
    switch (format) {
    case TVXCameraFormat::YUY2:
        bytes = {y, u, y, v, y, u, y, v};
        f.stride[0] = 4;
        break;
    case TVXCameraFormat::UYVY:
        bytes = {u, y, v, y, u, y, v, y};
        f.stride[0] = 4;
        break;
    case TVXCameraFormat::NV12:
        bytes = {y, y, y, y, u, v};
        f.stride[0] = f.stride[1] = 2;
        f.offset[1] = 4;
        break;
    case TVXCameraFormat::I420:
    case TVXCameraFormat::YV12: {
        const bool yv12 = format == TVXCameraFormat::YV12;
        bytes = {y, y, y, y, yv12 ? v : u, yv12 ? u : v};
        f.stride[0] = 2;
        f.stride[1] = f.stride[2] = 1;
        f.offset[1] = 4;
        f.offset[2] = 5;
        break;
    }
    default: break;
    }
    f.data = bytes.data();
    f.size = static_cast<int64_t>(bytes.size());
    EXPECT_TRUE(CameraFrameFits(f));
    ConvertCameraFrame(f, target);
}

// BT.601 limited range, as GStreamer's converter does for standard definition and most
// webcams: the range ends give black and white, the primaries and a mid gray land on their
// RGB values; BT.709 and full range move them where those matrices say.
TEST(CameraRows, YuvMatricesGiveTheKnownColours) {
    struct Case {
        const char* name;
        TVXYuvMatrix matrix;
        uint8_t y, u, v;
        std::array<int, 3> bgr;
    };
    const TVXYuvMatrix bt601 = Bt601Limited(), bt709 = YuvMatrix(0.2126, 0.0722, false),
                       full601 = YuvMatrix(0.299, 0.114, true);
    const Case cases[] = {
        {"black", bt601, 16, 128, 128, {0, 0, 0}},
        {"white", bt601, 235, 128, 128, {255, 255, 255}},
        {"below black clamps", bt601, 0, 128, 128, {0, 0, 0}},
        {"above white clamps", bt601, 255, 128, 128, {255, 255, 255}},
        {"mid gray", bt601, 126, 128, 128, {128, 128, 128}},
        {"red", bt601, 81, 90, 240, {0, 0, 255}},
        {"green", bt601, 145, 54, 34, {0, 255, 0}},
        {"blue", bt601, 41, 240, 110, {255, 0, 0}},
        {"red, BT.709", bt709, 63, 102, 240, {0, 0, 255}},
        {"full-range white", full601, 255, 128, 128, {255, 255, 255}},
        {"full-range red", full601, 76, 85, 255, {0, 0, 254}},
    };
    for (const Case& c : cases)
        for (TVXCameraFormat format :
             {TVXCameraFormat::YUY2, TVXCameraFormat::UYVY, TVXCameraFormat::NV12,
              TVXCameraFormat::I420, TVXCameraFormat::YV12}) {
            TVXBitmap b(2, 2, vx24RGB, 0);
            ConvertUniform(format, c.y, c.u, c.v, c.matrix, b);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 2; ++x) {
                    const std::array<int, 3> got = Bgr(b, x, y);
                    for (int k = 0; k < 3; ++k)
                        EXPECT_NEAR(got[k], c.bgr[k], 1)
                            << c.name << ", format " << int(format) << ", channel " << k;
                }
        }
}

// The AVX2 rows give the portable rows' bytes for every format, at widths around the
// 16-pixel step (odd ones too), with noise that reaches both clamps.
TEST(CameraRows, Avx2RowsMatchThePortableOnes) {
    if (!Avx2RowKernelsAvailable()) GTEST_SKIP() << "no AVX2";
    std::vector<uint8_t> plane0(4 * 64), plane1(64), plane2(64);
    uint32_t seed = 5;
    for (auto* plane : {&plane0, &plane1, &plane2})
        for (uint8_t& b : *plane)
            b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    const uint8_t* planes[3] = {plane0.data(), plane1.data(), plane2.data()};
    for (TVXCameraFormat format :
         {TVXCameraFormat::YUY2, TVXCameraFormat::UYVY, TVXCameraFormat::NV12,
          TVXCameraFormat::I420, TVXCameraFormat::YV12, TVXCameraFormat::BGRx, TVXCameraFormat::BGR,
          TVXCameraFormat::GRAY8})
        for (const TVXYuvMatrix& m : {Bt601Limited(), YuvMatrix(0.2126, 0.0722, true)})
            for (int width : {1, 2, 15, 16, 17, 31, 32, 33, 47, 64}) {
                std::vector<uint8_t> a(3 * 64, 1), b(3 * 64, 2);
                CameraRowConverter(format, TVXRowKernels::Portable)(planes, a.data(), width, m);
                CameraRowConverter(format, TVXRowKernels::Avx2)(planes, b.data(), width, m);
                a.resize(3 * width);
                b.resize(3 * width);
                ASSERT_EQ(a, b) << "format " << int(format) << ", width " << width;
            }
}

#if defined(__x86_64__)
// An AVX2 row returns with the upper vector halves cleared: code after it that was compiled
// for SSE (the program's, a plug-in's) would otherwise run several times slower.
TEST(CameraRows, Avx2RowsLeaveTheUpperVectorStateClear) {
    bool known = false;
    (void)UpperVectorStateInUse(known);
    if (!Avx2RowKernelsAvailable() || !known) GTEST_SKIP() << "no AVX2 or no XGETBV 1";
    std::vector<uint8_t> plane0(4 * 64, 90), plane1(64, 60), plane2(64, 200), out(3 * 64);
    const uint8_t* planes[3] = {plane0.data(), plane1.data(), plane2.data()};
    for (TVXCameraFormat format :
         {TVXCameraFormat::YUY2, TVXCameraFormat::UYVY, TVXCameraFormat::NV12,
          TVXCameraFormat::I420, TVXCameraFormat::YV12, TVXCameraFormat::BGRx,
          TVXCameraFormat::GRAY8})
        for (int width : {33, 64}) {
            const TVXCameraRowConverter row = CameraRowConverter(format, TVXRowKernels::Avx2);
            row(planes, out.data(), width, Bt601Limited());
            EXPECT_FALSE(UpperVectorStateInUse(known))
                << "format " << int(format) << ", width " << width;
        }
}
#endif

// A frame fits when every row of every plane lies inside its bytes; chroma of odd sizes
// rounds up. Anything else is refused before a byte is read.
TEST(CameraRows, FramesFitTheirBytesOrAreRefused) {
    struct Case {
        const char* name;
        TVXCameraFormat format;
        int width, height;
        int64_t size;
        std::array<int64_t, 3> offset, stride;
        bool fits;
    };
    using F = TVXCameraFormat;
    const Case cases[] = {
        {"YUY2 exact", F::YUY2, 4, 2, 16, {0, 0, 0}, {8, 0, 0}, true},
        {"YUY2 one byte short", F::YUY2, 4, 2, 15, {0, 0, 0}, {8, 0, 0}, false},
        {"YUY2 stride below a row", F::YUY2, 4, 2, 16, {0, 0, 0}, {6, 0, 0}, false},
        {"YUY2 odd width reads its last pair whole", F::YUY2, 3, 1, 8, {0, 0, 0}, {8, 0, 0}, true},
        {"YUY2 odd width, half a pair", F::YUY2, 3, 1, 6, {0, 0, 0}, {6, 0, 0}, false},
        {"padded stride, last row unpadded", F::BGRx, 2, 2, 24, {0, 0, 0}, {16, 0, 0}, true},
        {"negative offset", F::BGR, 2, 1, 6, {-1, 0, 0}, {6, 0, 0}, false},
        {"offset past the end", F::GRAY8, 2, 1, 6, {6, 0, 0}, {2, 0, 0}, false},
        {"huge stride", F::GRAY8, 2, 3, 6, {0, 0, 0}, {INT64_MAX / 2, 0, 0}, false},
        {"NV12 exact", F::NV12, 4, 2, 12, {0, 8, 0}, {4, 4, 0}, true},
        {"NV12 without its chroma plane", F::NV12, 4, 2, 8, {0, 8, 0}, {4, 4, 0}, false},
        {"I420 odd size rounds chroma up", F::I420, 3, 3, 17, {0, 9, 13}, {3, 2, 2}, true},
        {"I420 odd size, chroma rounded down", F::I420, 3, 3, 13, {0, 9, 11}, {3, 1, 1}, false},
        {"I420 last plane short", F::I420, 4, 4, 23, {0, 16, 20}, {4, 2, 2}, false},
        {"unknown format", F::Unknown, 2, 2, 64, {0, 0, 0}, {8, 0, 0}, false},
        {"no pixels", F::BGRx, 0, 2, 64, {0, 0, 0}, {8, 0, 0}, false},
    };
    std::vector<uint8_t> bytes(64);
    for (const Case& c : cases) {
        TVXCameraFrame f;
        f.format = c.format;
        f.width = c.width;
        f.height = c.height;
        f.data = bytes.data();
        f.size = c.size;
        for (int p = 0; p < 3; ++p) {
            f.offset[p] = c.offset[p];
            f.stride[p] = c.stride[p];
        }
        EXPECT_EQ(CameraFrameFits(f), c.fits) << c.name;
    }
}

// Rows land upright in the bitmap's logical rows, 4:2:0 chroma rows serve two rows each, and
// a multi-band picture converts like a single row does.
TEST(CameraRows, FramesLandRowByRowWithChromaRowsShared) {
    constexpr int kWidth = 700, kHeight = 301; // odd height: the last chroma row serves one row
    const int cw = (kWidth + 1) / 2, ch = (kHeight + 1) / 2;
    std::vector<uint8_t> bytes(static_cast<size_t>(kWidth * kHeight + 2 * cw * ch));
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) bytes[y * kWidth + x] = static_cast<uint8_t>(16 + y % 200);
    for (int r = 0; r < ch; ++r)
        for (int i = 0; i < cw; ++i) {
            bytes[kWidth * kHeight + r * cw + i] = static_cast<uint8_t>(64 + r % 128); // U
            bytes[kWidth * kHeight + cw * ch + r * cw + i] = 128;                      // V
        }
    TVXCameraFrame f;
    f.format = TVXCameraFormat::I420;
    f.width = kWidth;
    f.height = kHeight;
    f.data = bytes.data();
    f.size = static_cast<int64_t>(bytes.size());
    f.stride[0] = kWidth;
    f.stride[1] = f.stride[2] = cw;
    f.offset[1] = kWidth * kHeight;
    f.offset[2] = kWidth * kHeight + cw * ch;
    ASSERT_TRUE(CameraFrameFits(f));
    TVXBitmap target(kWidth, kHeight, vx24RGB, 0);
    ConvertCameraFrame(f, target);
    for (int y = 0; y < kHeight; ++y) {
        std::vector<uint8_t> row(3 * kWidth);
        const uint8_t* planes[3] = {&bytes[y * kWidth], &bytes[f.offset[1] + (y / 2) * cw],
                                    &bytes[f.offset[2] + (y / 2) * cw]};
        CameraRowConverter(f.format, TVXRowKernels::Portable)(planes, row.data(), kWidth, f.matrix);
        ASSERT_EQ(0, std::memcmp(row.data(), target.RowPointer(y), row.size())) << "row " << y;
    }
}

} // namespace
} // namespace vistrel
