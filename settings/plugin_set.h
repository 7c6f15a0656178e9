// Plug-in members and their sets, and the imaging engines a file format may be read with.
// The numbers are stable: the set is stored in one byte, bit (1 << member).
#pragma once

#include <cstdint>
#include <initializer_list>

namespace vistrel {

enum TVXPlugIn : uint8_t {
    vxpiVXLib,       // core codec plug-in
    vxpiOmbrix,      // vision plug-in
    vxpiLanguages,   // localised texts
    vxpiPDFium,      // PDF documents
    vxpiImageMagick, // further file formats
    vxpiSevenZip,    // archives
    vxpiWebP,        // WebP pictures
    vxpiHeif,        // HEIF pictures
};

class TVXPlugIns {
public:
    constexpr TVXPlugIns() = default;
    constexpr TVXPlugIns(std::initializer_list<TVXPlugIn> members) {
        for (TVXPlugIn m : members) bits_ |= Bit(m);
    }
    static constexpr TVXPlugIns FromBits(uint8_t bits) {
        TVXPlugIns s;
        s.bits_ = bits;
        return s;
    }
    static constexpr TVXPlugIns All() { return FromBits(0xFF); }
    static constexpr uint8_t Bit(TVXPlugIn m) { return static_cast<uint8_t>(1u << m); }

    constexpr uint8_t Bits() const { return bits_; }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr bool Contains(TVXPlugIn m) const { return (bits_ & Bit(m)) != 0; }
    constexpr TVXPlugIns operator+(TVXPlugIns other) const { return FromBits(bits_ | other.bits_); }
    constexpr TVXPlugIns operator-(TVXPlugIns other) const {
        return FromBits(bits_ & static_cast<uint8_t>(~other.bits_));
    }
    constexpr bool operator==(const TVXPlugIns&) const = default;

private:
    uint8_t bits_ = 0;
};

enum TVXImagingEngine : uint8_t {
    vxenAuto,   // resolve from what is available
    vxenNative, // the codec linked into the library
    vxenDLL,    // a plug-in's codec
    vxenWIC,    // the platform's codecs
    vxenLegacy, // an older reader of the format registry
    vxenNone,   // the format cannot be read
};

// File formats that carry an engine choice, by index.
enum TVXEngineFormat : int {
    vxefJPEG,
    vxefPNG,
    vxefJPEG2000,
    vxefCameraRaw,
    vxefPDF,
    vxefWebP,
    vxefHeif,
};
inline constexpr int kEngineFormatCount = 7;

} // namespace vistrel
