// The conversion matrix's row functions on plain buffers: exact bytes per cell.
#include "bitmaps/row_converters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "tests/bitmaps/vector_state.h"

namespace vistrel {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the words in the byte order of the machine, as the row functions read and write them.
// Sources and expected rows both pass through here, so the two stay comparable. The memcpy length
// is in bytes, two per word.
Bytes Words(std::initializer_list<uint16_t> words) {
    Bytes b(words.size() * 2);
    std::memcpy(b.data(), words.begin(), b.size());
    return b;
}
// Gives the bit patterns of the floats, so a comparison of results is bytewise rather than
// numeric. An expected 0.2126f must therefore match to the last bit.
Bytes Floats(std::initializer_list<float> floats) {
    Bytes b(floats.size() * 4);
    std::memcpy(b.data(), floats.begin(), b.size());
    return b;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Palette of vx8p sources: two entries only, so indices from 2 on read black.
const TRGB kPalette[2] = {{10, 20, 30}, {255, 255, 255}};

// One row through one matrix cell. The size of expected also sets the target size in Convert, so
// it must hold exactly the bytes that width pixels take in the target layout: ten vx1g pixels need
// two bytes, ten vx24RGB pixels thirty.
struct Case {
    const char* what;
    TVXPixelLayout from, to;
    int width;
    Bytes source, expected;
};

// Runs the row function of a Direct cell on one row and returns the bytes it wrote. The caller
// fills ctx beforehand with whatever the cell reads: palette, display range, mono mode or white
// table.
Bytes Convert(TVXPixelLayout from, TVXPixelLayout to, int width, const Bytes& source,
              size_t targetBytes, TVXRowContext& ctx) {
    const TVXConversionCell& cell = ConversionCell(from, to);
    EXPECT_EQ(cell.kind, TVXCellKind::Direct);
    Bytes target(targetBytes + 8, 0xCD); // guard bytes catch writes past the row
    // EXPECT_EQ above reports a wrong kind but does not stop the test, so a cell without a
    // function must be passed over here instead of being called.
    if (cell.convert) cell.convert(source.data(), target.data(), width, ctx);
    for (size_t i = targetBytes; i < target.size(); ++i) EXPECT_EQ(target[i], 0xCD) << "overrun";
    // The guard bytes go once they are checked, so callers can compare the result with a row of
    // the exact length.
    target.resize(targetBytes);
    return target;
}

// GoogleTest finds this overload through the namespace of Case and prints the short name on a
// failure instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class ConversionRows : public testing::TestWithParam<Case> {};

// Mono mode, row number and display range keep their defaults here. The expected bytes of the mono
// cases therefore depend on a new context meaning ordered dithering at row 0.
TEST_P(ConversionRows, GivesExactBytes) {
    const Case& c = GetParam();
    TVXRowContext ctx;
    ctx.SetSourcePalette(kPalette, 2);
    ctx.SetWidth(c.width);
    EXPECT_EQ(Convert(c.from, c.to, c.width, c.source, c.expected.size(), ctx), c.expected);
}

// Pixels are blue, green, red for vx24RGB, red, green, blue words for vx48RGB.
const Case kCases[] = {
    {"24 red to 8g",
     vx24RGB,
     vx8g,
     4,
     {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255},
     {53, 181, 20, 255}},
    {"24 to 16g white and black",
     vx24RGB,
     vx16g,
     3,
     {255, 255, 255, 0, 0, 0, 0, 0, 255},
     Words({65535, 0, 13893})},
    {"24 to 32f", vx24RGB, vx32f, 2, {255, 255, 255, 0, 0, 255}, Floats({1.0f, 0.2126f})},
    {"24 to CMYK",
     vx24RGB,
     vxCMYK,
     3,
     {0, 0, 255, 0, 0, 0, 50, 100, 200},
     {255, 0, 0, 255, 255, 255, 255, 0, 255, 127, 63, 200}},
    {"24 to 48 reorders", vx24RGB, vx48RGB, 1, {1, 2, 3}, Words({3 * 257, 2 * 257, 257})},
    {"24 to Lab", vx24RGB, vxCIELab, 2, {0, 0, 255, 255, 255, 255}, {135, 80, 67, 254, 0, 0}},
    {"24 to 32RGB", vx24RGB, vx32RGB, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
    {"32RGB drops the fourth byte",
     vx32RGB,
     vx24RGB,
     2,
     {1, 2, 3, 9, 4, 5, 6, 0},
     {1, 2, 3, 4, 5, 6}},
    {"8g to 48", vx8g, vx48RGB, 1, {128}, Words({32896, 32896, 32896})},
    {"8g to 32f", vx8g, vx32f, 3, {128, 0, 255}, Floats({128.0f / 255.0f, 0.0f, 1.0f})},
    {"8g to 16g", vx8g, vx16g, 2, {1, 255}, Words({257, 65535})},
    {"8g to 24", vx8g, vx24RGB, 2, {7, 200}, {7, 7, 7, 200, 200, 200}},
    {"8g to 32RGB", vx8g, vx32RGB, 1, {7}, {7, 7, 7, 255}},
    {"8g to 8p is the index", vx8g, vx8p, 3, {0, 77, 255}, {0, 77, 255}},
    {"32f truncates", vx32f, vx8g, 3, Floats({1.0f, 0.999f, 0.5f}), {255, 254, 127}},
    {"32f out of range clamps, NaN is 0",
     vx32f,
     vx8g,
     5,
     Floats({kNaN, kInf, -kInf, 2.0f, -0.5f}),
     {0, 255, 0, 255, 0}},
    {"32f to 16g", vx32f, vx16g, 3, Floats({1.0f, 0.5f, kNaN}), Words({65535, 32767, 0})},
    {"32f to 48", vx32f, vx48RGB, 1, Floats({0.25f}), Words({16383, 16383, 16383})},
    {"32f to 24", vx32f, vx24RGB, 2, Floats({0.999f, -kInf}), {254, 254, 254, 0, 0, 0}},
    {"32f to 32RGB", vx32f, vx32RGB, 1, Floats({1.0f}), {255, 255, 255, 255}},
    {"32f to 8p", vx32f, vx8p, 1, Floats({0.5f}), {127}},
    {"16g high byte", vx16g, vx8g, 2, Words({0x1234, 0xFFFF}), {0x12, 0xFF}},
    {"16g to 8p", vx16g, vx8p, 1, Words({0xAB00}), {0xAB}},
    {"16g to 24", vx16g, vx24RGB, 1, Words({0x12FF}), {0x12, 0x12, 0x12}},
    {"16g to 32RGB", vx16g, vx32RGB, 1, Words({0x12FF}), {0x12, 0x12, 0x12, 255}},
    {"16g to 32f", vx16g, vx32f, 2, Words({65535, 0}), Floats({1.0f, 0.0f})},
    {"16g to 48", vx16g, vx48RGB, 1, Words({0x1234}), Words({0x1234, 0x1234, 0x1234})},
    {"48 high bytes", vx48RGB, vx24RGB, 1, Words({0x1234, 0x5678, 0x9ABC}), {0x9A, 0x56, 0x12}},
    {"48 to 32RGB", vx48RGB, vx32RGB, 1, Words({0x1234, 0x5678, 0x9ABC}), {0x9A, 0x56, 0x12, 255}},
    {"48 gray of high bytes",
     vx48RGB,
     vx8g,
     2,
     Words({0xFF00, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF}),
     {53, 255}},
    {"48 to 16g", vx48RGB, vx16g, 2, Words({65535, 65535, 65535, 65535, 0, 0}),
     Words({65535, 13893})},
    {"48 to 32f", vx48RGB, vx32f, 2, Words({65535, 65535, 65535, 0, 0, 0}), Floats({1.0f, 0.0f})},
    {"CMYK to 24",
     vxCMYK,
     vx24RGB,
     2,
     {255, 127, 63, 200, 255, 255, 255, 0},
     {49, 99, 200, 0, 0, 0}},
    {"CMYK to 32RGB", vxCMYK, vx32RGB, 1, {255, 0, 0, 255}, {0, 0, 255, 255}},
    {"Lab to 24", vxCIELab, vx24RGB, 2, {135, 80, 67, 255, 0, 0}, {0, 0, 254, 255, 255, 255}},
    {"Lab to 32RGB", vxCIELab, vx32RGB, 1, {255, 0, 0}, {255, 255, 255, 255}},
    {"1g to 8p", vx1g, vx8p, 10, {0b10110000, 0b01000000}, {1, 0, 1, 1, 0, 0, 0, 0, 0, 1}},
    {"1g to 8g", vx1g, vx8g, 3, {0b10100000}, {255, 0, 255}},
    {"1g to 16g", vx1g, vx16g, 2, {0b01000000}, Words({0, 65535})},
    {"1g to 32f", vx1g, vx32f, 2, {0b10000000}, Floats({1.0f, 0.0f})},
    {"1g to 48", vx1g, vx48RGB, 2, {0b10000000}, Words({65535, 65535, 65535, 0, 0, 0})},
    {"1g to 24 past a byte",
     vx1g,
     vx24RGB,
     10,
     {0b10000001, 0b01000000},
     {255, 255, 255, 0, 0, 0, 0,   0,   0,   0, 0, 0, 0,   0,   0,
      0,   0,   0,   0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255}},
    {"1g to 32RGB",
     vx1g,
     vx32RGB,
     3,
     {0b01000000},
     {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
    {"8p gray of entry, missing entries black",
     vx8p,
     vx8g,
     3,
     {0, 1, 200},
     {(21 * 30 + 71 * 20 + 8 * 10) / 100, 255, 0}},
    {"8p to 24", vx8p, vx24RGB, 2, {0, 9}, {10, 20, 30, 0, 0, 0}},
    {"8p to 32RGB", vx8p, vx32RGB, 1, {1}, {255, 255, 255, 255}},
    {"8p to 48", vx8p, vx48RGB, 1, {0}, Words({30 * 257, 20 * 257, 10 * 257})},
    {"8p to 16g",
     vx8p,
     vx16g,
     2,
     {1, 0},
     Words({65535, (30 * 54484 + 20 * 183241 + 10 * 19275) / 1000})},
    {"8p to 32f", vx8p, vx32f, 2, {1, 5}, Floats({1.0f, 0.0f})},
    {"mono of 16g, ordered", vx16g, vx1g, 2, Words({0xFFFF, 0x0100}), {0b10000000}},
    {"mono of 48, ordered",
     vx48RGB,
     vx1g,
     2,
     Words({0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0}),
     {0b10000000}},
    {"mono of 32f, ordered, scaled like 8g",
     vx32f,
     vx1g,
     3,
     Floats({1.0f, 0.5f, kNaN}),
     {0b10000000}},
    {"mono of 8p, ordered", vx8p, vx1g, 2, {1, 0}, {0b10000000}},
};

// Grays are weighted 21, 71 and 8 percent and truncated: pure red gives 255 * 21 / 100 = 53. The
// 16-bit gray uses finer weights: 255 * 54484 / 1000 = 13893. CMYK bytes are stored inverted, 255
// meaning no ink: blue 50, green 100, red 200 has maximum 200, so its yellow byte is 50 * 255 /
// 200 = 63. Going back gives 63 * 200 / 255 = 49, so the round trip can lose one step.
INSTANTIATE_TEST_SUITE_P(Cells, ConversionRows, testing::ValuesIn(kCases));

// Walks the whole matrix and counts the kinds. A changed cell shifts two of the totals, so adding
// a direct conversion means adjusting the numbers below.
TEST(ConversionRows, CellKindsFollowTheMatrix) {
    int direct = 0, via = 0, same = 0, none = 0;
    for (int s = 0; s < kPixelLayoutCount; ++s)
        for (int t = 0; t < kPixelLayoutCount; ++t) {
            const TVXConversionCell& cell =
                ConversionCell(static_cast<TVXPixelLayout>(s), static_cast<TVXPixelLayout>(t));
            switch (cell.kind) {
            case TVXCellKind::Direct:
                ++direct;
                EXPECT_NE(cell.convert, nullptr);
                break;
            case TVXCellKind::Via24: ++via; break;
            case TVXCellKind::Same:
                ++same;
                EXPECT_EQ(s, t);
                break;
            case TVXCellKind::NoPixels:
                ++none;
                EXPECT_TRUE(s == vxNull || t == vxNull);
                break;
            }
            // Such a conversion runs in two steps, first to vx24RGB and then to the target. The
            // second step has to be a Direct cell, or the detour would need a further detour.
            if (cell.kind == TVXCellKind::Via24) {
                EXPECT_EQ(ConversionCell(vx24RGB, static_cast<TVXPixelLayout>(t)).kind,
                          TVXCellKind::Direct);
            }
        }
    // The four totals add up to 121, the 11 x 11 cells. Of the 21 pairs that involve vxNull, the
    // pair of vxNull with itself counts as Same, which leaves 20 without pixels.
    EXPECT_EQ(same, 11);
    EXPECT_EQ(none, 20);
    EXPECT_EQ(direct, 55);
    EXPECT_EQ(via, 35);
    // A vx8p target needs a palette that fits the indices the row function writes: bits become 0
    // and 1, grays become their own index, and colours need a palette made from the picture.
    EXPECT_EQ(ConversionCell(vx1g, vx8p).palette, TVXTargetPalette::BlackWhite);
    EXPECT_EQ(ConversionCell(vx24RGB, vx8p).palette, TVXTargetPalette::Quantized);
    EXPECT_EQ(ConversionCell(vx32f, vx8p).palette, TVXTargetPalette::GrayRamp);
    // A layout value beyond the enumeration must be answered with NoPixels, not by reading past
    // the end of the matrix.
    EXPECT_EQ(ConversionCell(static_cast<TVXPixelLayout>(40), vx8g).kind, TVXCellKind::NoPixels);
}

// The range limits are in units of the source samples, so they change with the layout. Values at
// or below the lower limit give 0, those at or above the upper one 255, and the rest are scaled
// and truncated: (150 - 100) * 255 / 100 = 127.5 becomes 127.
TEST(ConversionRows, ReplicateWindowsTheDisplayRange) {
    TVXRowContext ctx;
    ctx.rangeLower = 100;
    ctx.rangeUpper = 200;
    const Bytes gray = {0, 100, 150, 200, 201, 255};
    EXPECT_EQ(Convert(vx8g, vx32RGB, 6, gray, 24, ctx),
              (Bytes{0,   0,   0,   255, 0,   0,   0,   255, 127, 127, 127, 255,
                     255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}));
    // For floats the window lies within 0 to 1: (0.5 - 0.25) / 0.5 * 255 = 127.5 gives 127. NaN
    // compares false with both limits and must still come out black.
    ctx.rangeLower = 0.25;
    ctx.rangeUpper = 0.75;
    EXPECT_EQ(Convert(vx32f, vx24RGB, 4, Floats({0.5f, 0.25f, kNaN, 0.8f}), 12, ctx),
              (Bytes{127, 127, 127, 0, 0, 0, 0, 0, 0, 255, 255, 255}));
    // For 16-bit gray the limits are full words, not high bytes: 1500 is halfway between 1000 and
    // 2000 and gives 127.
    ctx.rangeLower = 1000;
    ctx.rangeUpper = 2000;
    EXPECT_EQ(Convert(vx16g, vx24RGB, 2, Words({1500, 60000}), 6, ctx),
              (Bytes{127, 127, 127, 255, 255, 255}));
}

// Mono conversion of a uniform 8 x 8 gray field: ordered dithering turns exactly the
// matrix entries below gray div 4 white; threshold mode turns everything white.
TEST(ConversionRows, OrderedMonoOfUniformGrayFollowsTheMatrix) {
    TVXRowContext ctx;
    ctx.monoMode = vxmmOrdered;
    const Bytes row(8, 128); // g = 32
    int white = 0;
    for (int y = 0; y < 8; ++y) {
        // Starting at 16 shows that the row number is reduced modulo 8 before the matrix is read:
        // row 19 has to dither like row 3.
        ctx.row = y + 16; // rows repeat every 8
        const Bytes bits = Convert(vx8g, vx1g, 8, row, 1, ctx);
        for (int x = 0; x < 8; ++x) {
            // The leftmost pixel sits in the highest bit, so x = 0 is read from bit 7.
            const bool set = (bits[0] >> (7 - x)) & 1;
            // The matrix is indexed by column first, then row.
            EXPECT_EQ(set, kBayer8[x][y] < 32) << x << "," << y;
            white += set;
        }
    }
    EXPECT_EQ(white, 32);
    // The loop above compares with the same table that the conversion uses, so it would not notice
    // a transposed table. These two fixed entries pin down its orientation.
    EXPECT_EQ(kBayer8[1][0], 48);
    EXPECT_EQ(kBayer8[0][1], 32);
}

// Threshold mode takes two passes: AddRow collects the mean of the rows, FillWhiteTable turns it
// into a table of white grays in the context, and the row function then looks pixels up there.
// Converting before the table is filled would use whatever the context held.
TEST(ConversionRows, ThresholdMonoComparesWithTheMeanGray) {
    // Uniform: every gray equals the threshold, so every pixel is white.
    TVXRowContext ctx;
    ctx.monoMode = vxmmThreshold;
    const Bytes uniform = {90, 40, 200, 90, 40, 200, 90, 40, 200};
    TVXMeanColour mean(true);
    for (int y = 0; y < 3; ++y) mean.AddRow(uniform.data(), 3);
    mean.FillWhiteTable(ctx);
    EXPECT_EQ(Convert(vx24RGB, vx1g, 3, uniform, 1, ctx), Bytes{0b11100000});

    // Row means are truncated per row, then averaged over the rows: (5 + 100) div 2.
    TVXMeanColour gray(false);
    // The first row sums to 15 and has mean 5, the second has mean 100. (5 + 100) div 2 is 52,
    // which becomes the threshold.
    const Bytes a = {4, 4, 7}, b = {100, 100, 100};
    gray.AddRow(a.data(), 3);
    gray.AddRow(b.data(), 3);
    EXPECT_EQ(gray.Mean(), (TRGB{52, 52, 52}));
    // Replaces the table of the colour mean above. The mono mode set in the context stays in
    // force.
    gray.FillWhiteTable(ctx);
    // A gray equal to the threshold is white, so 52 sets its bit while 51 does not. The ninth
    // pixel opens a second byte at its highest bit, and the seven unused bits are expected to be
    // zero.
    EXPECT_EQ(Convert(vx8g, vx1g, 9, Bytes{51, 52, 53, 0, 255, 52, 10, 60, 52}, 2, ctx),
              (Bytes{0b01101101, 0b10000000}));
}

// Checks which sources have a mean for threshold mode and whether it is taken over colours or
// grays. A vx8p source counts as colour, since its palette entries may be colours.
TEST(ConversionRows, MeanSourceForEveryMonoSource) {
    EXPECT_FALSE(MonoMeanSource(vx1g).valid);
    EXPECT_FALSE(MonoMeanSource(vxCMYK).valid);
    EXPECT_TRUE(MonoMeanSource(vx8p).colour);
    EXPECT_TRUE(MonoMeanSource(vx48RGB).colour);
    EXPECT_FALSE(MonoMeanSource(vx16g).colour);
    EXPECT_TRUE(MonoMeanSource(vx32f).valid);
}

// A width of 0 must leave the target alone even with a default context that has no palette set.
// Loops that handle a first pixel or a tail before testing the width would fail here.
TEST(ConversionRows, ZeroWidthWritesNothing) {
    TVXRowContext ctx;
    for (int s = 1; s < kPixelLayoutCount; ++s)
        for (int t = 1; t < kPixelLayoutCount; ++t) {
            const TVXConversionCell& cell =
                ConversionCell(static_cast<TVXPixelLayout>(s), static_cast<TVXPixelLayout>(t));
            if (cell.kind != TVXCellKind::Direct) continue;
            // The first byte starts as 1, so a stray black 0 or white 255 would show.
            uint8_t in[8] = {}, out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            cell.convert(in, out, 0, ctx);
            EXPECT_EQ(out[0], 1) << s << "->" << t;
        }
}

} // namespace
} // namespace vistrel

namespace vistrel {
namespace {

// The AVX2 build of the row functions gives the same bytes as the portable one, for
// every cell, both mono modes, weights inside and outside the vector gray's limits, and
// widths around the 16- and 32-pixel steps (tails of every length class), with white
// pixels among the noise so that the largest weighted sums occur.
TEST(ConversionRows, Avx2KernelsMatchThePortableOnes) {
    if (!Avx2RowKernelsAvailable()) GTEST_SKIP() << "no AVX2";
    constexpr int kMaxWidth = 97;
    // Eight bytes per pixel leave room beyond the widest layout, vx48RGB with six.
    std::vector<uint8_t> source(kMaxWidth * 8);
    uint32_t seed = 99;
    // A linear congruential generator with a fixed seed repeats the same noise on each run, so a
    // failure can be reproduced. The top byte is taken because the low bits of such a generator
    // repeat after short periods.
    for (auto& b : source) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    // An 8-byte run of 255 covers at least two whole 3-byte pixels wherever it begins among them.
    for (int x = 0; x < kMaxWidth; x += 5) std::memset(&source[8 * x], 255, 8);
    std::vector<uint8_t> floats(kMaxWidth * 4);
    for (int x = 0; x < kMaxWidth; ++x) {
        // The values run from -0.05 to 1.05, past both ends of the valid range, and every eleventh
        // is NaN. This puts clamping and NaN handling into the vector lanes as well as the tails.
        const float v = x % 11 == 0 ? kNaN : static_cast<float>(x % 23) / 20.0f - 0.05f;
        std::memcpy(&floats[4 * x], &v, 4);
    }
    // The sets lie on both sides of 127, the largest signed byte, and one has a negative weight.
    // Keep sets of both sorts, so that the vector gray and its fallback are both compared.
    const TVXGrayWeights weightSets[] = {{21, 71, 8},   {100, 100, 57}, {0, 0, 1},   {200, 90, -30},
                                         {127, 1, 127}, {127, 127, 1},  {0, 128, 0}, {128, 0, 0}};
    for (int s = 1; s < kPixelLayoutCount; ++s)
        for (int t = 1; t < kPixelLayoutCount; ++t)
            for (TVXMonoMode mode : {vxmmOrdered, vxmmThreshold}) {
                const auto from = static_cast<TVXPixelLayout>(s),
                           to = static_cast<TVXPixelLayout>(t);
                const TVXConversionCell& portable =
                    ConversionCell(from, to, TVXRowKernels::Portable);
                const TVXConversionCell& avx2 = ConversionCell(from, to, TVXRowKernels::Avx2);
                // An assertion rather than an expectation, because the test on the next line looks
                // at the portable kind alone before both functions are called.
                ASSERT_EQ(portable.kind, avx2.kind);
                if (portable.kind != TVXCellKind::Direct) continue;
                for (TVXGrayWeights weights : weightSets)
                    for (int width : {1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 77, 97}) {
                        TVXRowContext ctx;
                        ctx.weights = weights;
                        ctx.SetSourcePalette(kPalette, 2);
                        ctx.monoMode = mode;
                        // The table is filled by hand with threshold 100, which avoids a mean
                        // pass. Ordered mode gets the same table.
                        for (int v = 0; v < 256; ++v) ctx.monoWhite[v] = v >= 100;
                        // Random bytes would rarely make floats near 0 to 1, so vx32f reads the
                        // prepared values instead.
                        const uint8_t* in = from == vx32f ? floats.data() : source.data();
                        // Both buffers start as zeros and are compared over their full length, so
                        // a write past the width by one version alone also counts as a difference.
                        std::vector<uint8_t> a(kMaxWidth * 8, 0), b(kMaxWidth * 8, 0);
                        // Three rows make the ordered dither use different rows of the matrix. The
                        // buffers are not cleared in between, which is harmless as both receive
                        // the same sequence of calls.
                        for (int row = 0; row < 3; ++row) {
                            ctx.row = row;
                            portable.convert(in, a.data(), width, ctx);
                            avx2.convert(in, b.data(), width, ctx);
                            ASSERT_EQ(a, b)
                                << PixelLayoutName(from) << " -> " << PixelLayoutName(to)
                                << ", width " << width << ", weights " << weights.red << " "
                                << weights.green << " " << weights.blue;
                        }
                    }
            }
}

#if defined(__x86_64__)
// The AVX2 rows with whole-register loops return with the upper vector halves cleared:
// code after them compiled for SSE (the program's, a plug-in's) would otherwise run several
// times slower.
TEST(ConversionRows, Avx2RowsLeaveTheUpperVectorStateClear) {
    // The first call serves to learn whether the processor can report this state. Without that the
    // checks below would mean nothing, so the test is skipped.
    bool known = false;
    (void)UpperVectorStateInUse(known);
    if (!Avx2RowKernelsAvailable() || !known) GTEST_SKIP() << "no AVX2 or no XGETBV 1";
    std::vector<uint8_t> in(4 * 64, 90), out(4 * 64);
    const std::pair<TVXPixelLayout, TVXPixelLayout> pairs[] = {
        {vx24RGB, vx8g}, {vx8g, vx24RGB}, {vx24RGB, vx32RGB}, {vx32RGB, vx24RGB}};
    // Width 64 is a multiple of the 32-pixel step, while 33 leaves one pixel over, so the
    // functions are left both with and without a tail.
    for (const auto& [from, to] : pairs)
        for (int width : {33, 64}) {
            TVXRowContext ctx;
            ConversionCell(from, to, TVXRowKernels::Avx2)
                .convert(in.data(), out.data(), width, ctx);
            // The state is read directly after the row function, before the message is put
            // together, since other code run in between could change it.
            EXPECT_FALSE(UpperVectorStateInUse(known))
                << PixelLayoutName(from) << " -> " << PixelLayoutName(to) << ", width " << width;
        }
}
#endif

} // namespace
} // namespace vistrel
