// Media subtype names: the subtype table, FOURCC subtypes and the analog standard names.
#include "capture/direct_show.h"

#include <array>
#include <cctype>
#include <strings.h>

namespace vistrel {

namespace {

// Translates media subtype identifiers to names and back, compares them, and lists the analog
// standards set in a bit mask. Both name lookups search one table first, then treat the identifier
// as four character codes packed into Data1, lowest byte first, so "YUY2" is 0x32595559. Names
// match the table without regard to case, but a code outside it keeps the case it was given. The
// comparison therefore folds case for identifiers of the four-character form and requires full
// equality for the rest.
constexpr uint32_t FourCC(const char (&code)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
}

// The uncompressed subtypes are the platform's own constants of the same names.
constexpr TVXGuid Uncompressed(uint32_t data1, uint16_t data2, uint16_t data3,
                               std::array<uint8_t, 8> data4) {
    TVXGuid g;
    g.Data1 = data1;
    g.Data2 = data2;
    g.Data3 = data3;
    for (int i = 0; i < 8; ++i) g.Data4[i] = data4[i];
    return g;
}

// Shared by the rows RGB1 to RGB32, which differ only in Data1; the ARGB rows each carry their own
// last eight bytes.
constexpr std::array<uint8_t, 8> kRGBTail = {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70};

struct TSubtypeRow {
    const char* Name;
    TVXGuid Subtype;
};

// Name and code come from one literal, so they cannot disagree. The array reference accepts only
// four characters plus the terminator; a literal of another length does not compile.
TSubtypeRow Four(const char (&code)[5]) {
    return {code, FourCCSubtype(FourCC(code))};
}

const std::vector<TSubtypeRow>& SubtypeNameTable() {
    // Built once, on the first call, and shared by both lookup directions.
    static const std::vector<TSubtypeRow> table = {
        Four("CLPL"),
        Four("YUYV"),
        Four("IYUV"),
        Four("YVU9"),
        Four("Y411"),
        Four("Y41P"),
        Four("YUY2"),
        Four("YVYU"),
        Four("UYVY"),
        Four("Y211"),
        Four("YV12"),
        Four("CLJR"),
        Four("IF09"),
        Four("CPLA"),
        Four("MJPG"),
        Four("TVMJ"),
        Four("WAKE"),
        Four("CFCC"),
        Four("IJPG"),
        Four("Plum"),
        Four("DVCS"),
        Four("DVSD"),
        Four("MDVF"),
        {"RGB1", Uncompressed(0xe436eb78, 0x524f, 0x11ce, kRGBTail)},
        {"RGB4", Uncompressed(0xe436eb79, 0x524f, 0x11ce, kRGBTail)},
        {"RGB8", Uncompressed(0xe436eb7a, 0x524f, 0x11ce, kRGBTail)},
        {"RGB565", Uncompressed(0xe436eb7b, 0x524f, 0x11ce, kRGBTail)},
        {"RGB555", Uncompressed(0xe436eb7c, 0x524f, 0x11ce, kRGBTail)},
        {"RGB24", Uncompressed(0xe436eb7d, 0x524f, 0x11ce, kRGBTail)},
        {"RGB32", Uncompressed(0xe436eb7e, 0x524f, 0x11ce, kRGBTail)},
        {"ARGB1555", Uncompressed(0x297c55af, 0xe209, 0x4cb3,
                                  {0xb5, 0xe8, 0x8d, 0x6c, 0x2f, 0x1f, 0x5c, 0x41})},
        {"ARGB4444", Uncompressed(0x6e6415e6, 0x5c24, 0x425f,
                                  {0x93, 0xcd, 0x80, 0x10, 0x2b, 0x3d, 0x1c, 0xca})},
        {"ARGB32", Uncompressed(0x773c9ac0, 0x3274, 0x11d0,
                                {0xb7, 0x24, 0x00, 0xaa, 0x00, 0x6c, 0x1a, 0x01})},
        Four("AYUV"),
        Four("AI44"),
        Four("IA44"),
    };
    return table;
}

// Rebuilds an identifier from Data1 alone and compares the whole, so the other fields must hold
// the fixed values. RGB24 fails, as its Data2 is 0x524f and not 0.
bool IsFourCCForm(const TVXGuid& g) {
    return FourCCSubtype(g.Data1) == g;
}

struct TStandardRow {
    uint32_t Flag;
    const char* Name;
};
// Row order is the order of names in the result of AnalogStandardNames.
constexpr TStandardRow kAnalogStandardTable[] = {
    {0x1, "NTSC_M"},      {0x2, "NTSC_M_J"},     {0x4, "NTSC_433"},         {0x10, "PAL_B"},
    {0x20, "PAL_D"},      {0x80, "PAL_H"},       {0x100, "PAL_I"},          {0x200, "PAL_M"},
    {0x400, "PAL_N"},     {0x800, "PAL_60"},     {0x1000, "SECAM_B"},       {0x2000, "SECAM_D"},
    {0x4000, "SECAM_G"},  {0x8000, "SECAM_H"},   {0x10000, "SECAM_K"},      {0x20000, "SECAM_K1"},
    {0x40000, "SECAM_L"}, {0x80000, "SECAM_L1"}, {0x100000, "PAL_N_COMBO"},
};

} // namespace

// Only Data1 varies; IsFourCCForm relies on the remaining fields being constant here.
TVXGuid FourCCSubtype(uint32_t fourcc) {
    TVXGuid g;
    g.Data1 = fourcc;
    g.Data2 = 0x0000;
    g.Data3 = 0x0010;
    const uint8_t tail[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    for (int i = 0; i < 8; ++i) g.Data4[i] = tail[i];
    return g;
}

std::string SubtypeToName(const TVXGuid& subtype) {
    for (const TSubtypeRow& row : SubtypeNameTable())
        if (row.Subtype == subtype) return row.Name;
    // Without this check, Data1 of an unrelated identifier could be read as text.
    if (!IsFourCCForm(subtype)) return {};
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<uint8_t>(subtype.Data1 >> (8 * i));
        // One unprintable byte rejects the whole name; a space (32) is accepted.
        if (c < 32 || c > 126) return {};
        name += static_cast<char>(c);
    }
    return name;
}

// On false, `subtype` is left untouched.
bool NameToSubtype(const std::string& name, TVXGuid& subtype) {
    for (const TSubtypeRow& row : SubtypeNameTable())
        if (strcasecmp(row.Name, name.c_str()) == 0) {
            subtype = row.Subtype;
            return true;
        }
    // An unlisted name must be exactly four bytes long, since Data1 has room for no more.
    if (name.size() != 4) return false;
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i)
        code |= static_cast<uint32_t>(static_cast<uint8_t>(name[i])) << (8 * i);
    subtype = FourCCSubtype(code);
    return true;
}

bool SameSubtype(const TVXGuid& a, const TVXGuid& b) {
    if (a == b) return true;
    if (!IsFourCCForm(a) || !IsFourCCForm(b)) return false;
    for (int i = 0; i < 4; ++i) {
        const auto ca = static_cast<uint8_t>(a.Data1 >> (8 * i));
        const auto cb = static_cast<uint8_t>(b.Data1 >> (8 * i));
        // Folds ASCII letters only, independent of the locale: 'd' (100) becomes 'D' (68), while
        // digits and other bytes must match exactly.
        const auto upper = [](uint8_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
        if (upper(ca) != upper(cb)) return false;
    }
    return true;
}

// Joins the names with single spaces: 0x11 gives "NTSC_M PAL_B", and 0 gives an empty string.
std::string AnalogStandardNames(uint32_t mask) {
    std::string names;
    for (const TStandardRow& row : kAnalogStandardTable)
        if (mask & row.Flag) {
            if (!names.empty()) names += ' ';
            names += row.Name;
        }
    return names;
}

} // namespace vistrel
