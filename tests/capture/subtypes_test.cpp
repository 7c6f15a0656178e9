// Subtype names, FOURCC subtypes and analog standard names.
#include "capture/direct_show.h"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

TEST(Subtypes, NamesResolveThroughTheTableThenAsFourCC) {
    TVXGuid g;
    ASSERT_TRUE(NameToSubtype("mjpg", g)); // any letter case finds the table's row
    EXPECT_EQ(SubtypeToName(g), "MJPG");
    ASSERT_TRUE(NameToSubtype("rgb24", g));
    EXPECT_EQ(SubtypeToName(g), "RGB24");
    EXPECT_EQ(g.Data1, 0xe436eb7du);       // the platform constant, not a FOURCC
    ASSERT_TRUE(NameToSubtype("ABCD", g)); // unknown four letters: a FOURCC
    EXPECT_EQ(g, FourCCSubtype('A' | 'B' << 8 | 'C' << 16 | 'D' << 24));
    EXPECT_EQ(SubtypeToName(g), "ABCD");
    EXPECT_FALSE(NameToSubtype("ABCDE", g));
    EXPECT_FALSE(NameToSubtype("", g));
    // A FOURCC with a byte outside 32..126 has no name; a foreign GUID neither.
    EXPECT_EQ(SubtypeToName(FourCCSubtype(0x01414141)), "");
    TVXGuid foreign;
    foreign.Data1 = 0x12345678;
    EXPECT_EQ(SubtypeToName(foreign), "");
}

TEST(Subtypes, SameSubtypeIgnoresLetterCaseOfFourCCsOnly) {
    TVXGuid lower, upper, rgb32, rgb24;
    ASSERT_TRUE(NameToSubtype("Yuy2", lower)); // the table's row: same GUID as "YUY2"
    ASSERT_TRUE(NameToSubtype("YUY2", upper));
    EXPECT_TRUE(SameSubtype(lower, upper));
    const TVXGuid mixed = FourCCSubtype('y' | 'u' << 8 | 'y' << 16 | '2' << 24);
    EXPECT_NE(mixed, upper);
    EXPECT_TRUE(SameSubtype(mixed, upper));
    ASSERT_TRUE(NameToSubtype("RGB32", rgb32));
    ASSERT_TRUE(NameToSubtype("RGB24", rgb24));
    EXPECT_FALSE(SameSubtype(rgb32, rgb24));
    EXPECT_FALSE(SameSubtype(rgb32, upper));
}

TEST(Subtypes, AnalogStandardsInTableOrder) {
    EXPECT_EQ(AnalogStandardNames(0), "");
    EXPECT_EQ(AnalogStandardNames(0x100010 | 0x1), "NTSC_M PAL_B PAL_N_COMBO");
    EXPECT_EQ(AnalogStandardNames(0x40), ""); // no row
}

} // namespace
} // namespace vistrel
