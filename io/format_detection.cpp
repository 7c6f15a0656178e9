/*
 * Finds a format id from content, then weighs it against a file's extension. The start of the
 * stream is read once into a Header, and DetectWithHeader runs signature tests over that buffer in
 * a fixed order where the first match wins, going back to the stream for the TIFF directory and
 * for the content tests of application formats. DetectStreamFormat adds the position handling and
 * turns an exception into ioUnknown. DetectFileFormat opens the file, calls it, and lets the
 * registry entry of the extension confirm, replace or reject the answer.
 */
#include "io/format_detection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <png.h>
#include <set>
#include <string_view>

#include "io/format_registry.h"
#include "io/io_settings.h"
#include "io/vx_stream.h"

namespace vistrel {

namespace {

// The first bytes of the stream, read once; tests that need more seek themselves.
struct Header {
    std::array<uint8_t, 1024> bytes{};
    int64_t size = 0;      // bytes held in `bytes`
    int64_t available = 0; // bytes from the start position to the end of the stream

    // The buffer is zero-filled past size, so the bound is tested first; otherwise a short stream
    // would be compared with bytes it does not have. "DICM" at offset 128 needs a size of at least
    // 132.
    bool At(int64_t offset, std::string_view text) const {
        return offset >= 0 && offset + static_cast<int64_t>(text.size()) <= size &&
               std::memcmp(bytes.data() + offset, text.data(), text.size()) == 0;
    }
    // These readers give 0 for a field that is not wholly in the buffer. A comparison with a
    // non-zero constant therefore needs no size check, but a test for 0 does. The bytes 2A 00 read
    // as 42 here and as 10752 in U16BE.
    uint16_t U16LE(int64_t o) const { return o + 2 <= size ? bytes[o] | bytes[o + 1] << 8 : 0; }
    uint16_t U16BE(int64_t o) const { return o + 2 <= size ? bytes[o] << 8 | bytes[o + 1] : 0; }
    // The halves are widened before the shift because a uint16_t promotes to int, which cannot
    // hold a half of 0x8000 or more moved up by 16 bits.
    uint32_t U32LE(int64_t o) const {
        return o + 4 <= size ? uint32_t{U16LE(o)} | uint32_t{U16LE(o + 2)} << 16 : 0;
    }
    uint32_t U32BE(int64_t o) const {
        return o + 4 <= size ? uint32_t{U16BE(o)} << 16 | U16BE(o + 2) : 0;
    }
    bool Contains(std::string_view text, int64_t within) const {
        const std::string_view all(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<size_t>(std::min(size, within)));
        return all.find(text) != std::string_view::npos;
    }
};

// The first directory of a TIFF structure: which tags it holds, and the photometric value.
struct TiffDirectory {
    // Stays false on each early return of ReadTiffDirectory, so a default object means that no
    // directory could be read.
    bool valid = false;
    bool littleEndian = false;
    std::set<uint16_t> tags;
    uint32_t photometric = 0;
    bool Has(uint16_t tag) const { return tags.count(tag) != 0; }
};

// Bounds the allocation for the entry table: 4096 entries of 12 bytes are 49152 bytes.
constexpr uint16_t kMaxDirectoryEntries = 4096;

// Reads the first directory with the stream positioned at the header's start. Accepts the
// TIFF magic 42 and the HD Photo magic 0x01BC.
TiffDirectory ReadTiffDirectory(TVXStream& stream, const Header& h) {
    TiffDirectory dir;
    const bool le = h.At(0, "II"), be = h.At(0, "MM");
    if ((!le && !be) || h.size < 8) return dir;
    const uint16_t magic = le ? h.U16LE(2) : h.U16BE(2);
    // The second magic is accepted in little-endian order alone, which IsHdPhoto also demands.
    if (magic != 42 && !(le && magic == 0x01BC)) return dir;
    const uint32_t offset = le ? h.U32LE(4) : h.U32BE(4);
    if (offset < 8 || offset + 2 > h.available) return dir;
    TVXPositionGuard guard(stream);
    // TIFF offsets count from the byte order mark, not from the start of the stream, so the
    // position where detection began is added.
    stream.SetPosition(guard.Start() + offset);
    uint8_t countBytes[2];
    if (!stream.ReadExact(countBytes, 2)) return dir;
    const uint16_t count =
        le ? countBytes[0] | countBytes[1] << 8 : countBytes[0] << 8 | countBytes[1];
    if (count == 0 || count > kMaxDirectoryEntries || offset + 2 + count * 12 > h.available)
        return dir;
    std::vector<uint8_t> entries(static_cast<size_t>(count) * 12);
    if (!stream.ReadExact(entries.data(), static_cast<int64_t>(entries.size()))) return dir;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* e = entries.data() + i * 12;
        const uint16_t tag = le ? e[0] | e[1] << 8 : e[0] << 8 | e[1];
        const uint16_t type = le ? e[2] | e[3] << 8 : e[2] << 8 | e[3];
        dir.tags.insert(tag);
        // The type decides the width because a big-endian SHORT fills the first two bytes of the
        // 4-byte value field: 00 02 00 00 is 2 as a SHORT but would be 131072 as a LONG.
        if (tag == 262) // photometric: a SHORT held in the value field
            dir.photometric = type == 3
                                  ? (le ? e[8] | e[9] << 8 : e[8] << 8 | e[9])
                                  : (le ? e[8] | e[9] << 8 | e[10] << 16 | uint32_t{e[11]} << 24
                                        : uint32_t{e[8]} << 24 | e[9] << 16 | e[10] << 8 | e[11]);
    }
    dir.valid = true;
    dir.littleEndian = le;
    return dir;
}

// Needs no validity check to answer false for an unread directory, whose tags are empty and whose
// photometric value is 0.
bool IsRawCameraTiff(const TiffDirectory& d) {
    return d.Has(50706) || d.photometric == 32803 || d.photometric == 34892;
}

bool IsHdPhoto(const TiffDirectory& d) {
    return d.valid && d.littleEndian && d.Has(48256) && d.Has(48257) && d.Has(48129) &&
           d.Has(48320) && d.Has(48321);
}

// Tags 256 and 257 are both required, while either of the other two will do: 256, 257 and 324
// pass, 256 and 273 do not.
bool IsBasicTiff(const TiffDirectory& d) {
    return d.valid && d.Has(256) && d.Has(257) && (d.Has(273) || d.Has(324));
}

bool IsDicom(const Header& h) {
    return h.At(128, "DICM");
}

bool IsPng(const Header& h) {
    return h.available > 8 && h.size >= 8 &&
           png_sig_cmp(const_cast<png_bytep>(h.bytes.data()), 0, 8) == 0;
}

// Icon and cursor directories: reserved 0, type 1 (icon) or 2 (cursor), at least one image
// whose first entry has a zero reserved byte and points past the directory.
bool IsIconDirectory(const Header& h, uint16_t type) {
    // 22 bytes are the 6-byte directory head plus the first 16-byte entry. The size test must come
    // first, since a missing field would read as the reserved 0.
    if (h.size < 22 || h.U16LE(0) != 0 || h.U16LE(2) != type) return false;
    const uint16_t count = h.U16LE(4);
    if (count == 0) return false;
    const uint32_t bytes = h.U32LE(14), offset = h.U32LE(18);
    // The image data must start after the whole directory: with two images the first offset has to
    // be at least 6 + 32 = 38.
    return h.bytes[9] == 0 && bytes > 0 && offset >= 6u + 16u * count &&
           offset < static_cast<uint64_t>(h.available);
}

bool IsJpeg2000Box(const Header& h) {
    static constexpr uint8_t box[12] = {0,    0,    0,    12,   0x6A, 0x50,
                                        0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    return h.size >= 12 && std::memcmp(h.bytes.data(), box, 12) == 0;
}

bool IsJpeg2000CodeStream(const Header& h) {
    return h.size >= 4 && h.U16BE(0) == 0xFF4F && h.U16BE(2) == 0xFF51;
}

bool IsAvi(const Header& h) {
    return h.At(0, "RIFF") && h.At(8, "AVI ");
}

bool IsWindowsMetafile(const Header& h) {
    // A file with this key carries a 22-byte block ahead of the metafile header, so the header
    // fields move by 22 and the size needed grows from 18 to 40 bytes.
    const int64_t at = h.U32LE(0) == 0x9AC6CDD7u ? 22 : 0;
    return h.size >= at + 18 && h.U16LE(at) == 1 && h.U16LE(at + 2) == 9 && h.U16LE(at + 16) == 0;
}

bool IsEnhancedMetafile(const Header& h) {
    return h.U32LE(0) == 1 && h.At(40, " EMF");
}

bool IsPhotoshop(const Header& h) {
    if (!h.At(0, "8BPS") || h.size < 26) return false;
    const uint16_t version = h.U16BE(4), channels = h.U16BE(12), depth = h.U16BE(22),
                   mode = h.U16BE(24);
    return (version == 1 || version == 2) && channels >= 1 && channels <= 24 &&
           ((depth >= 1 && depth <= 16) || depth == 32) && mode < 10;
}

// Tolerates up to 149 foreign bytes before the JPEG start. A match that loose could lie inside
// other formats, so DetectWithHeader tries it after the fixed-offset signatures and skips it for
// raw headers.
bool HasJpegStart(const Header& h) {
    for (int64_t i = 0; i < 150 && i + 3 <= h.size; ++i)
        if (h.bytes[i] == 0xFF && h.bytes[i + 1] == 0xD8 && h.bytes[i + 2] == 0xFF) return true;
    return false;
}

bool IsPdf(const Header& h) {
    return h.Contains("%PDF-", 1024);
}
bool IsSvg(const Header& h) {
    return h.Contains("<svg", 500);
}
bool IsWebP(const Header& h) {
    return h.At(0, "RIFF") && h.At(8, "WEBP");
}

// Camera raw files: the raw header test, or a TIFF structure that declares itself a raw
// camera file (a DNG version tag or colour-filter photometrics).
bool IsCameraRaw(const Header& h, const TiffDirectory& d) {
    return IsRawHeader(h.bytes.data(), static_cast<long>(h.size)) ||
           (d.valid && IsRawCameraTiff(d));
}

int DetectWithHeader(TVXStream& stream, const Header& h) {
    const int64_t n = h.available;
    // The explicit length keeps the zero byte in the comparison; a view built from the literal
    // alone would end before it.
    if (n > 12 && h.At(0, std::string_view("JFIF\0", 5))) return ioJPEG;
    if (n > 13 && h.At(0, "GIF")) return ioGIF;
    if (n > 12 && h.At(0, std::string_view("TIFF\0", 5))) return ioTIFF;

    const TiffDirectory dir = ReadTiffDirectory(stream, h);
    if (IsHdPhoto(dir)) return ioHDP;
    const bool rawHeader = IsRawHeader(h.bytes.data(), static_cast<long>(h.size));
    // A DICOM file may hold a TIFF header in its 128-byte preamble, so "DICM" sends it on to the
    // DICOM test. Directories with raw camera marks also pass on, to the raw test further down.
    if (IsBasicTiff(dir) && !IsRawCameraTiff(dir) && !IsDicom(h)) return rawHeader ? ioRAW : ioTIFF;

    if (IsPng(h)) return ioPNG;
    if (IsDicom(h)) return ioDICOM;
    if (IsIconDirectory(h, 1)) return ioICO;
    if (IsIconDirectory(h, 2)) return ioCUR;
    if (IsJpeg2000Box(h)) return ioJP2;
    if (IsJpeg2000CodeStream(h)) return ioJ2K;
    if (IsAvi(h)) return ioAVI;
    if (IsWindowsMetafile(h)) return ioWMF;
    if (IsEnhancedMetafile(h)) return ioEMF;
    if (IsPhotoshop(h)) return ioPSD;
    // Vector and layer files need modules this library does not have.

    if (!rawHeader && HasJpegStart(h)) return ioJPEG;
    if (n > 14 && h.At(0, "BM")) return ioBMP;

    // FileFormats returns a copy, so the registry is not locked while the application's test
    // routines run. The guard in the loop gives the next routine the same start position.
    for (const TVXFileFormatInfo& info : FileFormats()) {
        if (info.BuiltIn || !info.TryFunction) continue;
        TVXPositionGuard guard(stream);
        if (info.TryFunction(stream, info.FormatId)) return info.FormatId;
    }

    // Placed after the application formats, so a registered format can claim a raw file first.
    if (IsCameraRaw(h, dir)) return ioRAW;
    if (IsPdf(h)) return ioPDF;
    if (IsSvg(h)) return ioSVG;
    if (IsWebP(h) && IOSettings().WebPReading) return ioWEBP;
    return ioUnknown;
}

} // namespace

bool IsRawHeader(const unsigned char* b, long size) {
    if (size < 17) return false;
    const auto at = [&](long o, std::string_view t) {
        return o + static_cast<long>(t.size()) <= size &&
               std::memcmp(b + o, t.data(), t.size()) == 0;
    };
    const bool order = at(0, "MM") || at(0, "II");
    // A header of II 2A 00 10 00 00 00 followed by CR is also a proper TIFF start. It fails here
    // and matches at offset 8 below, which is why DetectWithHeader asks this function before it
    // settles on ioTIFF.
    if (order && (at(2, "RO") || at(2, "OR") || at(2, "RS"))) return true;
    if (at(0, "FUJIFILM") || at(1, "MRM")) return true;
    if (order && at(8, "CR")) return true;
    return order && at(6, "H") && at(11, "CDR");
}

int DetectStreamFormat(TVXStream& stream) {
    int result = ioUnknown;
    try {
        TVXPositionGuard guard(stream);
        Header h;
        // A start position beyond the end gives 0 available bytes instead of a negative count.
        h.available = std::max<int64_t>(stream.Size() - guard.Start(), 0);
        h.size = stream.Read(h.bytes.data(), static_cast<int64_t>(h.bytes.size()));
        // Reading the header moved the stream; application tests expect it back at the start of
        // the content.
        stream.SetPosition(guard.Start());
        result = DetectWithHeader(stream, h);
    } catch (...) {
        // A stream that fails mid-test ends the detection with nothing found.
    }
    return result;
}

int DetectFileFormat(const std::string& fileName, int mode) {
    std::error_code ec;
    if (fileName.empty() || !std::filesystem::exists(fileName, ec)) return ioUnknown;
    int r = ioUnknown;
    try {
        TVXFileStream file(fileName);
        r = DetectStreamFormat(file);
    } catch (...) {
        r = ioUnknown;
    }
    const std::string ext = ExtractFileExt(fileName);
    const std::optional<TVXFileFormatInfo> entry = FormatInfoByExtension(ext);
    if (entry && entry->FormatId == ioRAW) {
        // Many raw files are ordinary TIFF structures by content, so a raw extension overrides
        // ioTIFF in each mode.
        if (r == ioTIFF) return ioRAW;
        if (r == ioOtherCodec && mode != dmContent) return ioRAW;
    }
    // The extension of an application format outranks the content, even when a built-in format was
    // recognised.
    if (entry && !entry->BuiltIn) return entry->FormatId;
    switch (mode) {
    case dmContentMustAgree:
        if (r == ioUnknown) return r;
        if (!entry) {
            std::string upper = ext;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // AVI has an id but no built-in registry row, so without this exception a genuine .avi
            // file would be rejected for lack of an entry.
            return r == ioAVI && upper == ".AVI" ? r : ioUnknown;
        }
        if (entry->FormatId == r) return r;
        // Icons and cursors share a content test family: the extension tells them apart.
        if ((r == ioICO || r == ioCUR) && (entry->FormatId == ioICO || entry->FormatId == ioCUR))
            return entry->FormatId;
        return ioUnknown;
    case dmExtensionFallback: return r == ioUnknown && entry ? entry->FormatId : r;
    default: return r;
    }
}

} // namespace vistrel
