#include "io/exif_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "io/io_params.h"

namespace vistrel {
namespace {

using Bytes = std::vector<uint8_t>;

enum FieldType : uint16_t { kShort = 3, kLong = 4, kRational = 5, kSLong = 9, kFloat = 11 };

struct Field {
    uint16_t tag;
    FieldType type;
    Bytes value; // little-endian, one value of the type
};

Bytes LittleEndian(uint64_t v, int bytes) {
    Bytes b;
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}
Bytes Long(uint32_t v) {
    return LittleEndian(v, 4);
}
Bytes SLong(int32_t v) {
    return Long(static_cast<uint32_t>(v));
}
Bytes Float(float v) {
    return Long(std::bit_cast<uint32_t>(v));
}
Bytes Rational(uint32_t numerator, uint32_t denominator) {
    Bytes b = Long(numerator);
    const Bytes d = Long(denominator);
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

constexpr uint32_t kExifAt = 512;

// A little-endian TIFF block: IFD0 at offset 8 holding `ifd0` and, when `exif` is given,
// an EXIF directory holding it at kExifAt. Eight-byte values follow each directory.
Bytes TiffBlock(const std::vector<Field>& ifd0, const std::vector<Field>& exif = {}) {
    Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put = [&t](const Bytes& b) { t.insert(t.end(), b.begin(), b.end()); };
    auto directory = [&](const std::vector<Field>& fields) {
        uint32_t data = static_cast<uint32_t>(t.size() + 2 + 12 * fields.size() + 4);
        put(LittleEndian(fields.size(), 2));
        for (const Field& f : fields) {
            put(LittleEndian(f.tag, 2)), put(LittleEndian(f.type, 2)), put(Long(1));
            if (f.value.size() <= 4) {
                Bytes inline4 = f.value;
                inline4.resize(4);
                put(inline4);
            } else {
                put(Long(data));
                data += static_cast<uint32_t>(f.value.size());
            }
        }
        put(Long(0));
        for (const Field& f : fields)
            if (f.value.size() > 4) put(f.value);
    };
    directory(ifd0);
    if (!exif.empty()) {
        t.resize(kExifAt);
        directory(exif);
    }
    return t;
}

void Read(const Bytes& block, TIOParams& p) {
    std::vector<uint8_t> thumbnail;
    EXPECT_TRUE(ReadExifData(block.data(), block.size(), p, &thumbnail));
}

// A file's number that no int holds is an invalid tag: the member keeps its default, the
// raw bytes stay in the tag dictionary, the tag does not count as set. Values in range
// are taken (truncated, as before). Tags from 0x8000 up sit in the EXIF directory here.
TEST(ExifReader, NumbersThatDoNotFitLeaveTheMemberAlone) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    using Member = int TIOParams::*;
    const Member orientation = &TIOParams::ExifOrientation, iso = &TIOParams::ExifISOSpeed,
                 flash = &TIOParams::ExifFlash;
    struct Case {
        const char* name;
        Field field;
        Member member;
        int expected;
    };
    const Case refused[] = {
        {"orientation FLOAT NaN", {etOrientation, kFloat, Float(nan)}, orientation, 0},
        {"orientation FLOAT infinity", {etOrientation, kFloat, Float(inf)}, orientation, 0},
        {"unit FLOAT -3e9",
         {etResolutionUnit, kFloat, Float(-3e9f)},
         &TIOParams::ExifResolutionUnit,
         0},
        {"ISO LONG 4294967295", {etISOSpeed, kLong, Long(4294967295u)}, iso, -1},
        {"flash RATIONAL 4e9 / 1", {etFlash, kRational, Rational(4000000000u, 1)}, flash, -1},
        {"colour space LONG 2^31",
         {etColorSpace, kLong, Long(0x80000000u)},
         &TIOParams::ExifColorSpace,
         -1},
        {"width LONG 3e9",
         {etPixelXDimension, kLong, Long(3000000000u)},
         &TIOParams::ExifPixelXDimension,
         -1},
        {"white balance LONG",
         {etWhiteBalance, kLong, Long(0xFFFFFFF0u)},
         &TIOParams::ExifWhiteBalance,
         -1},
    };
    const Case taken[] = {
        {"orientation FLOAT 6.7", {etOrientation, kFloat, Float(6.7f)}, orientation, 6},
        {"ISO LONG INT_MAX", {etISOSpeed, kLong, Long(0x7FFFFFFF)}, iso, 0x7FFFFFFF},
        {"flash SLONG -5", {etFlash, kSLong, SLong(-5)}, flash, -5},
    };
    auto check = [](const Case& c, bool fits) {
        const bool inExif = c.field.tag >= 0x8000;
        const Field meter{etMeteringMode, kShort, LittleEndian(5, 2)}; // the directory was read
        TIOParams p;
        const Field pointer{etExifIfd, kLong, Long(kExifAt)};
        Read(inExif ? TiffBlock({pointer}, {c.field, meter}) : TiffBlock({c.field}), p);
        EXPECT_EQ(p.*c.member, c.expected) << c.name;
        EXPECT_EQ(p.ExifTagSet(c.field.tag), fits && c.field.tag != etResolutionUnit) << c.name;
        ASSERT_TRUE(p.ExifTags.contains(c.field.tag)) << c.name;
        EXPECT_EQ(p.ExifTags.at(c.field.tag), c.field.value) << c.name;
        if (inExif) {
            EXPECT_EQ(p.ExifMeteringMode, 5) << c.name;
        }
    };
    for (const Case& c : refused) check(c, false);
    for (const Case& c : taken) check(c, true);
}

// Directory pointers that no offset holds mean no directory.
TEST(ExifReader, PointersThatDoNotFitMeanNoDirectory) {
    const Field iso{etISOSpeed, kShort, LittleEndian(400, 2)};
    struct Case {
        const char* name;
        Field pointer;
        int expectedIso;
    } cases[] = {
        // A plain cast is undefined; it wraps to 0xFFFFFFFF on x86-64.
        {"SLONG -1", {etExifIfd, kSLong, SLong(-1)}, -1},
        // Its low 32 bits name the directory there, which a plain cast would read.
        {"FLOAT 2^32 + kExifAt", {etExifIfd, kFloat, Float(4294967296.0f + kExifAt)}, -1},
        {"LONG kExifAt", {etExifIfd, kLong, Long(kExifAt)}, 400},
    };
    for (const auto& c : cases) {
        TIOParams p;
        Read(TiffBlock({c.pointer}, {iso}), p);
        EXPECT_EQ(p.ExifISOSpeed, c.expectedIso) << c.name;
        EXPECT_EQ(p.ExifTags.at(etExifIfd), c.pointer.value) << c.name;
    }
}

} // namespace
} // namespace vistrel
