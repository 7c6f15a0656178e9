#include "proc/refine_mask.h"

#include "proc_test_support.h"
#include "settings/global_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace vistrel;
using namespace vistrel::test;

namespace {

// A mask drawn as text: '#' 255, 's' 127, anything else 0.
std::unique_ptr<TVXBitmap> MaskOf(const std::vector<std::string>& rows) {
    auto mask = std::make_unique<TVXBitmap>(static_cast<int>(rows[0].size()),
                                            static_cast<int>(rows.size()), vx8g, 0.0);
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            mask->RowPointer(int(y))[x] = rows[y][x] == '#' ? 255 : rows[y][x] == 's' ? 127 : 0;
    return mask;
}

std::vector<std::string> TextOf(TVXBitmap& mask) {
    std::vector<std::string> rows;
    for (int y = 0; y < mask.Height(); ++y) {
        std::string row;
        for (int x = 0; x < mask.Width(); ++x) {
            const uint8_t v = mask.RowPointer(y)[x];
            row += v == 255 ? '#' : v == 127 ? 's' : v == 0 ? '.' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> Refined(const std::vector<std::string>& rows, TVXRefineOptions options) {
    const auto mask = MaskOf(rows);
    TVXMaskRefiner refiner;
    refiner.Options = options;
    refiner.Refine(*mask, nullptr);
    return TextOf(*mask);
}

TEST(RefineMask, DefaultOptionsChangeNothing) {
    TVXBitmap mask(67, 41, vx8g);
    Randomise(mask, 5);
    const std::vector<uint8_t> before = Bytes(mask);
    TVXBitmap frame(67, 41, vx24RGB);
    Randomise(frame, 6);
    TVXMaskRefiner refiner;
    refiner.Refine(mask, &frame);
    EXPECT_EQ(Bytes(mask), before);
}

// Specks: the 2 x 2 block (4 pixels) and the lone pixel go below 5 pixels; the diagonal
// chain is one 8-connected component of 5 and stays; so does the 3 x 3 block. Components
// that touch the border (the corner block, the pixel at the top right, the 3 x 3 block) may
// be objects mostly outside the picture and stay whatever the area.
TEST(RefineMask, RemovesSpecksByEightConnectedArea) {
    const std::vector<std::string> mask = {
        "##.......#", "##..#.....", ".....#....", "..#...#...", ".......#..",
        "........#.", "###.......", "###...##..", "###...##..", "..........",
    };
    const std::vector<std::string> small = {
        "##.......#", "##..#.....", ".....#....", "......#...", ".......#..",
        "........#.", "###.......", "###.......", "###.......", "..........",
    };
    TVXRefineOptions o;
    o.minArea = 5;
    EXPECT_EQ(Refined(mask, o), small);
    o.minArea = 0.05; // the same as a share: 5 of the 100 pixels
    EXPECT_EQ(Refined(mask, o), small);
    o.minArea = 1e9; // larger than the picture: only what touches the border stays
    std::vector<std::string> border = small;
    for (int y = 1; y <= 5; ++y) border[y] = y == 1 ? "##........" : "..........";
    EXPECT_EQ(Refined(mask, o), border);
    o.minArea = 1; // below one pixel: nothing goes
    EXPECT_EQ(Refined(mask, o), mask);
}

// Holes, in a block of foreground: the one-pixel hole is filled below 2, the 2 x 2 and the
// 5-pixel hole below 6; the notch open to the border is never a hole; a hole within the
// margin of the block's outline is not surrounded by solid foreground and stays.
TEST(RefineMask, FillsEnclosedHolesBelowTheArea) {
    const int w = 40, h = 30;
    auto hole = [](int x, int y) {
        if (x == 10 && y == 10) return 1;                       // one pixel
        if (x >= 20 && x <= 21 && y >= 10 && y <= 11) return 4; // 2 x 2
        if ((x == 30 && y >= 9 && y <= 11) || (y == 10 && (x == 29 || x == 31))) return 5;
        if (x == 20 && y >= 23) return 6; // the notch, open to the border
        if (x == 30 && y == 24) return 7; // near the outline
        return 0;
    };
    for (const double area : {2.0, 6.0, 1e9}) {
        SCOPED_TRACE(area);
        TVXBitmap mask(w, h, vx8g, 0.0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool on = x >= 2 && x <= 37 && y >= 2 && y <= 27;
                mask.RowPointer(y)[x] = on && !hole(x, y) ? 255 : 0;
            }
        TVXMaskRefiner refiner;
        refiner.Options.maxHoleArea = area;
        refiner.Refine(mask, nullptr);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int k = hole(x, y);
                const bool filled = k != 0 && k < 6 && k < area;
                const bool on = x >= 2 && x <= 37 && y >= 2 && y <= 27 && (!k || filled);
                ASSERT_EQ(mask.RowPointer(y)[x], on ? 255 : 0) << x << "," << y;
            }
    }
}

// A hole in solid foreground is filled; the holes of a lace (a region a method half
// detects, one pixel in four left as background) are background the method saw and stay,
// also under the soft edge, which would otherwise raise them with their neighbours.
TEST(RefineMask, FillsOnlyHolesInSolidForeground) {
    // A block with a hole and a lace, once (few holes, counted by their runs) and in 4 x 4
    // tiles (hundreds of holes, counted from a table).
    const int tw = 40, th = 30;
    auto inLace = [](int x, int y) { return x >= 22 && x <= 33 && y >= 12 && y <= 25; };
    auto laceHole = [&](int x, int y) { return inLace(x, y) && x % 2 == 0 && y % 2 == 0; };
    auto solidHole = [](int x, int y) { return x >= 10 && x <= 11 && y >= 10 && y <= 11; };
    for (const int tiles : {1, 4})
        for (const int feather : {0, 3}) {
            SCOPED_TRACE("tiles " + std::to_string(tiles) + ", feather " + std::to_string(feather));
            const int w = tw * tiles, h = th * tiles;
            TVXBitmap mask(w, h, vx8g, 0.0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int tx = x % tw, ty = y % th;
                    const bool on = tx >= 2 && tx <= 37 && ty >= 2 && ty <= 27;
                    mask.RowPointer(y)[x] = on && !laceHole(tx, ty) && !solidHole(tx, ty) ? 255 : 0;
                }
            TVXMaskRefiner refiner;
            refiner.Options.maxHoleArea = 10;
            refiner.Options.feather = feather;
            refiner.Refine(mask, nullptr);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint8_t v = mask.RowPointer(y)[x];
                    if (solidHole(x % tw, y % th)) {
                        ASSERT_GE(v, 128) << x << "," << y;
                    } else if (laceHole(x % tw, y % th)) {
                        ASSERT_LT(v, 128) << x << "," << y;
                    }
                }
        }
}

TEST(RefineMask, ShadowsBecomeBackgroundOrAreKept) {
    const std::vector<std::string> mask = {
        "###ss......",
        "###ss...ss.",
        "###ss...ss.",
        "...........",
    };
    TVXRefineOptions o;
    o.shadowsToBackground = true;
    EXPECT_EQ(Refined(mask, o), (std::vector<std::string>{"###........", "###........",
                                                          "###........", "..........."}));
    // Kept, a shadow counts toward its object's area and keeps its mark; the shadow alone
    // is a speck of 4.
    o.shadowsToBackground = false;
    o.minArea = 5;
    EXPECT_EQ(Refined(mask, o), (std::vector<std::string>{"###ss......", "###ss......",
                                                          "###ss......", "..........."}));
}

// A frame whose edge fades from dark to light over four columns, and a hard mask cut in
// the middle of the fade: the soft matte follows the fade, and far from it stays 0 and
// 255 exactly. Without the frame, the same radius blurs the step symmetrically.
TEST(RefineMask, SoftEdgeFollowsTheFramesEdge) {
    const int w = 40, h = 24;
    TVXBitmap frame(w, h, vx24RGB), mask(w, h, vx8g, 0.0);
    const double coverage[] = {0.125, 0.375, 0.625, 0.875}; // columns 18 to 21
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double c = x < 18 ? 0.0 : x > 21 ? 1.0 : coverage[x - 18];
            for (int k = 0; k < 3; ++k)
                frame.RowPointer(y)[3 * x + k] = uint8_t(40 + c * (k == 1 ? 180 : 150) + 0.5);
            mask.RowPointer(y)[x] = x >= 20 ? 255 : 0;
        }
    TVXMaskRefiner refiner;
    refiner.Options.feather = 4;
    TVXBitmap soft(&mask);
    refiner.Refine(soft, &frame);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = soft.RowPointer(y);
        for (int x = 0; x < 8; ++x) ASSERT_EQ(row[x], 0) << x << "," << y;
        for (int x = 32; x < w; ++x) ASSERT_EQ(row[x], 255) << x << "," << y;
        // Within about 0.1 of the coverage: the guided fit over a window that also holds
        // the pure colours on both sides.
        for (int x = 18; x <= 21; ++x)
            EXPECT_NEAR(row[x] / 255.0, coverage[x - 18], 0.1) << x << "," << y;
    }
    TVXBitmap blurred(&mask);
    refiner.Refine(blurred, nullptr);
    const uint8_t* row = blurred.RowPointer(h / 2);
    EXPECT_GT(row[19], 0);
    EXPECT_LT(row[20], 255);
    EXPECT_NEAR(row[19] + row[20], 255, 4); // symmetric about the step
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[w - 1], 255);
}

// The soft edge against a plain guided filter of the documented form (every window summed in
// full, in double): cells of s = about half the radius, windows of the radius in cells, the
// fit q = a . I + b, the means of a and b brought back bilinearly. The refiner's shortcuts
// (work only near outlines, constants elsewhere) must not change the matte beyond rounding.
TEST(RefineMask, SoftEdgeMatchesAPlainGuidedFilter) {
    const int w = 97, h = 61, radius = 6;
    const double eps = 0.001;
    TVXBitmap frame(w, h, vx24RGB), mask(w, h, vx8g, 0.0);
    std::mt19937 random(4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Two discs of their own colours over a gradient; the mask misses the second
            // disc's edge by two pixels and has a stray block.
            const bool one = (x - 30) * (x - 30) + (y - 30) * (y - 30) < 300;
            const bool two = (x - 70) * (x - 70) + (y - 25) * (y - 25) < 200;
            uint8_t* px = frame.RowPointer(y) + 3 * x;
            px[0] = uint8_t(one ? 200 : two ? 40 : 60 + x);
            px[1] = uint8_t(one ? 90 : two ? 180 : 50 + y + int(random() % 8));
            px[2] = uint8_t(one ? 60 : two ? 160 : 120);
            const bool wide = (x - 70) * (x - 70) + (y - 25) * (y - 25) < 260;
            mask.RowPointer(y)[x] = one || wide || (x >= 5 && x < 12 && y >= 48) ? 255 : 0;
        }
    const int s = std::clamp(std::max(radius / 2, (std::max(w, h) + 479) / 480), 1, radius);
    const int lw = (w + s - 1) / s, lh = (h + s - 1) / s;
    const int rl = std::max(1, (radius + s / 2) / s);
    const int rx = std::min(rl, lw - 1), ry = std::min(rl, lh - 1);
    using Plane = std::vector<double>;
    auto cellMean = [&](auto value) {
        Plane out(size_t(lw) * lh);
        for (int Y = 0; Y < lh; ++Y)
            for (int X = 0; X < lw; ++X) {
                double sum = 0;
                int count = 0;
                for (int y = Y * s; y < std::min(h, Y * s + s); ++y)
                    for (int x = X * s; x < std::min(w, X * s + s); ++x, ++count)
                        sum += value(x, y);
                out[size_t(Y) * lw + X] = sum / count;
            }
        return out;
    };
    auto box = [&](const Plane& in) {
        Plane out(in.size());
        for (int Y = 0; Y < lh; ++Y)
            for (int X = 0; X < lw; ++X) {
                double sum = 0;
                int count = 0;
                for (int y = std::max(0, Y - ry); y <= std::min(lh - 1, Y + ry); ++y)
                    for (int x = std::max(0, X - rx); x <= std::min(lw - 1, X + rx); ++x, ++count)
                        sum += in[size_t(y) * lw + x];
                out[size_t(Y) * lw + X] = sum / count;
            }
        return out;
    };
    const Plane p = cellMean([&](int x, int y) { return mask.RowPointer(y)[x] / 255.0; });
    Plane I[3], mI[3], mIp[3], mII[3][3];
    for (int c = 0; c < 3; ++c)
        I[c] = cellMean([&](int x, int y) { return frame.RowPointer(y)[3 * x + c] / 255.0; });
    const Plane mp = box(p);
    Plane a[3], b(p.size());
    for (int c = 0; c < 3; ++c) {
        mI[c] = box(I[c]);
        Plane ip(p.size());
        for (size_t i = 0; i < p.size(); ++i) ip[i] = I[c][i] * p[i];
        mIp[c] = box(ip);
        for (int d = 0; d < 3; ++d) {
            Plane ii(p.size());
            for (size_t i = 0; i < p.size(); ++i) ii[i] = I[c][i] * I[d][i];
            mII[c][d] = box(ii);
        }
        a[c].resize(p.size());
    }
    for (size_t i = 0; i < p.size(); ++i) {
        double v[3][3], cov[3];
        for (int c = 0; c < 3; ++c) {
            cov[c] = mIp[c][i] - mI[c][i] * mp[i];
            for (int d = 0; d < 3; ++d)
                v[c][d] = mII[c][d][i] - mI[c][i] * mI[d][i] + (c == d ? eps : 0.0);
        }
        // Cramer's rule for v a = cov.
        auto det = [](const double m[3][3]) {
            return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                   m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                   m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        };
        const double whole = det(v);
        b[i] = mp[i];
        for (int c = 0; c < 3; ++c) {
            double m[3][3];
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) m[r][k] = k == c ? cov[r] : v[r][k];
            a[c][i] = det(m) / whole;
            b[i] -= a[c][i] * mI[c][i];
        }
    }
    Plane ma[3], mb = box(b);
    for (int c = 0; c < 3; ++c) ma[c] = box(a[c]);

    TVXMaskRefiner refiner;
    refiner.Options.feather = radius;
    refiner.Options.smoothing = eps;
    refiner.Refine(mask, &frame);
    const double half = (s - 1) / 2.0;
    auto cell = [&](int z, int cells, int& low, int& high, double& t) {
        const double f = std::clamp((z - half) / s, 0.0, double(cells - 1));
        low = std::min(int(f), std::max(0, cells - 2));
        high = std::min(low + 1, cells - 1);
        t = f - low;
    };
    int off = 0, far = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int x0, x1, y0, y1;
            double tx, ty;
            cell(x, lw, x0, x1, tx);
            cell(y, lh, y0, y1, ty);
            auto at = [&](const Plane& q) {
                const double top =
                    q[size_t(y0) * lw + x0] * (1 - tx) + q[size_t(y0) * lw + x1] * tx;
                const double low =
                    q[size_t(y1) * lw + x0] * (1 - tx) + q[size_t(y1) * lw + x1] * tx;
                return top * (1 - ty) + low * ty;
            };
            double q = at(mb);
            for (int c = 0; c < 3; ++c) q += at(ma[c]) * frame.RowPointer(y)[3 * x + c] / 255.0;
            const int expected = int(std::clamp(q, 0.0, 1.0) * 255 + 0.5);
            const int got = mask.RowPointer(y)[x];
            off += got != expected;
            far += std::abs(got - expected) > 2;
        }
    EXPECT_EQ(far, 0);
    EXPECT_LT(off, w * h / 100); // rounding: float against double
}

// Steadiness over 3 frames: a pixel that goes off stays on for two more frames and turns
// off on the third; a new object shows on its first frame.
TEST(RefineMask, SteadinessDelaysOnlyTurningOff) {
    TVXMaskRefiner refiner;
    refiner.Options.steadyFrames = 3;
    const std::vector<std::vector<std::string>> input = {
        {"##....", "##...."}, {"......", "......"}, {"......", "....##"},
        {"......", "......"}, {"##....", "......"}, {"......", "......"},
    };
    const std::vector<std::vector<std::string>> expected = {
        {"##....", "##...."}, {"##....", "##...."}, {"##....", "##..##"},
        {"......", "....##"}, {"##....", "....##"}, {"##....", "......"},
    };
    for (size_t t = 0; t < input.size(); ++t) {
        const auto mask = MaskOf(input[t]);
        refiner.Refine(*mask, nullptr);
        EXPECT_EQ(TextOf(*mask), expected[t]) << "frame " << t;
    }
    refiner.Reset(); // a new stream: nothing held over
    const auto mask = MaskOf({"......", "......"});
    refiner.Refine(*mask, nullptr);
    EXPECT_EQ(TextOf(*mask), (std::vector<std::string>{"......", "......"}));
}

// Steadiness over 4 frames on wide rows with long empty stretches and stretches that come
// and go: every output is the latest input that was not 0 within the last 4 frames, or 0.
TEST(RefineMask, SteadinessHoldsTheLatestInputOnWideRows) {
    const int w = 301, h = 3, frames = 4, count = 14;
    std::mt19937 random(9);
    std::vector<std::vector<uint8_t>> inputs;
    TVXMaskRefiner refiner;
    refiner.Options.steadyFrames = frames;
    for (int t = 0; t < count; ++t) {
        TVXBitmap mask(w, h, vx8g, 0.0);
        for (int k = 0; k < 3; ++k) { // stretches of 1 to 80 pixels anywhere in a row
            const int y = int(random() % h), x = int(random() % w);
            const int length = 1 + int(random() % 80);
            const uint8_t value = k == 0 ? 130 : 255;
            std::memset(mask.RowPointer(y) + x, value, size_t(std::min(length, w - x)));
        }
        inputs.push_back(Bytes(mask));
        refiner.Refine(mask, nullptr);
        const std::vector<uint8_t> out = Bytes(mask);
        for (size_t i = 0; i < out.size(); ++i) {
            uint8_t expected = 0;
            for (int back = 0; back < frames && back <= t && !expected; ++back)
                expected = inputs[size_t(t - back)][i];
            ASSERT_EQ(out[i], expected) << "frame " << t << " pixel " << i;
        }
    }
}

// Blobs, specks and holes on a picture large enough for several bands, every step on: the
// same bytes on one worker thread as on four.
// The labelling runs in bands joined at their edges, and the soft edge in bands too: the
// matte is the same on one thread and on several, for solid discs and for the snow of a
// noisy camera (a corner where every other pixel is foreground, tens of thousands of runs
// and thousands of lace holes, some holding shadows and other values).
TEST(RefineMask, ThreadedMatteIsByteIdentical) {
    const int w = 640, h = 360;
    TVXBitmap frame(w, h, vx32RGB);
    Randomise(frame, 11);
    TVXBitmap discs(w, h, vx8g, 0.0), snow(w, h, vx8g, 0.0);
    std::mt19937 random(3);
    for (int k = 0; k < 300; ++k) {
        const int cx = int(random() % w), cy = int(random() % h), r = 1 + int(random() % 40);
        const uint8_t value = k % 5 == 0 ? 127 : k % 7 == 0 ? 0 : 255;
        for (int y = std::max(0, cy - r); y < std::min(h, cy + r); ++y)
            for (int x = std::max(0, cx - r); x < std::min(w, cx + r); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
                    discs.RowPointer(y)[x] = value;
    }
    for (int y = h / 3; y < h; ++y)
        for (int x = w / 2; x < w; ++x) {
            const unsigned v = random() % 100;
            snow.RowPointer(y)[x] = v < 55 ? 255 : v < 70 ? 127 : v < 72 ? uint8_t(v) : 0;
        }
    TVXGlobalSettings& settings = VXGlobalSettings();
    const int saved = settings.MaxWorkerThreads;
    for (TVXBitmap* mask : {&discs, &snow})
        for (const bool keepShadows : {false, true}) {
            SCOPED_TRACE(std::string(mask == &discs ? "discs" : "snow") +
                         (keepShadows ? ", shadows kept" : ""));
            std::vector<uint8_t> results[2];
            for (int i = 0; i < 2; ++i) {
                settings.MaxWorkerThreads = i == 0 ? 1 : 4;
                TVXBitmap work(mask);
                TVXMaskRefiner refiner;
                refiner.Options = DefaultRefineOptions();
                refiner.Options.shadowsToBackground = !keepShadows;
                refiner.Options.feather = 9;
                refiner.Refine(work, &frame);
                results[i] = Bytes(work);
            }
            EXPECT_EQ(results[0], results[1]);
            EXPECT_NE(results[0], Bytes(*mask));
        }
    settings.MaxWorkerThreads = saved;
}

// Degenerate masks and options never crash and give the documented results.
TEST(RefineMask, DegenerateMasksAndOptions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {1, 37}, {37, 1}, {2, 2}, {64, 48}};
    struct Options {
        double minArea, maxHole;
        int feather;
        double smoothing;
    };
    const Options options[] = {{0, 0, 0, 0},       {0.0005, 0.005, 4, 0.001},
                               {1e12, 1e12, 0, 0}, {nan, nan, 100000, nan},
                               {-5, -5, 1, -1},    {2, 2, 0, 1e30}};
    for (const Size& size : sizes)
        for (const Options& o : options)
            for (uint8_t fill : {uint8_t(0), uint8_t(255), uint8_t(1)}) { // 1: checkerboard
                SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " fill " +
                             std::to_string(fill) + " area " + std::to_string(o.minArea) +
                             " feather " + std::to_string(o.feather));
                TVXBitmap mask(size.w, size.h, vx8g, 0.0), frame(size.w, size.h, vx24RGB);
                Randomise(frame, 2);
                for (int y = 0; y < size.h; ++y)
                    for (int x = 0; x < size.w; ++x)
                        mask.RowPointer(y)[x] = fill == 1 ? ((x + y) % 2 ? 255 : 0) : fill;
                TVXMaskRefiner refiner;
                refiner.Options.minArea = o.minArea;
                refiner.Options.maxHoleArea = o.maxHole;
                refiner.Options.feather = o.feather;
                refiner.Options.smoothing = o.smoothing;
                refiner.Refine(mask, &frame);
                if (fill != 1) {
                    // Background touches the border, so is never a hole, foreground touches
                    // it, so is never a speck, and a blur of a constant is that constant.
                    const uint8_t expected = fill;
                    for (uint8_t v : Bytes(mask)) ASSERT_EQ(v, expected);
                } else if (o.feather == 0) {
                    // The checkerboard is one 8-connected component touching the border (in
                    // a line of one pixel every square is its own, and touches it too), so it
                    // stays; its background squares off the border are holes of one pixel
                    // among others (a lace), not in solid foreground, and stay too.
                    for (int y = 0; y < size.h; ++y)
                        for (int x = 0; x < size.w; ++x) {
                            const bool expected = (x + y) % 2 == 1;
                            ASSERT_EQ(mask.RowPointer(y)[x], expected ? 255 : 0) << x << "," << y;
                        }
                }
            }
}

TEST(RefineMask, AreaOptionInPixels) {
    struct Case {
        double area;
        int64_t pixels, expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {{0, 100, 0},     {-3, 100, 0},      {nan, 100, 0},
                          {0.05, 100, 5},  {0.001, 100, 1},   {7.9, 100, 8},
                          {100, 100, 100}, {1e300, 100, 101}, {0.5, 2073600, 1036800}};
    for (const Case& c : cases) EXPECT_EQ(RefineAreaPixels(c.area, c.pixels), c.expected) << c.area;
}

} // namespace
