/*
 * Reads an Exif block, laid out as TIFF, into the fields of TIOParams. ReadExifData checks the
 * header, walks the first directory and collects from it the offsets of the Exif and GPS
 * directories, which it reads afterwards; the interoperability directory is found through the Exif
 * one. ReadDirectory keeps only entries whose value lies inside the block, and the value decoders
 * rely on that check when they read through At. Offsets count from the start of the block.
 */
#include "io/exif_reader.h"

#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "bitmaps/number_conversion.h"
#include "io/io_params.h"

namespace vistrel {

namespace {

// A directory that claims more entries than this is refused as a whole.
constexpr int kMaxEntries = 1024;

// TIFF field types and their sizes.
int TypeSize(int type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1; // byte, ascii, sbyte, undefined
    case 3:
    case 8: return 2; // short, sshort
    case 4:
    case 9:
    case 11: return 4; // long, slong, float
    case 5:
    case 10:
    case 12: return 8; // rational, srational, double
    // Size 0 marks an unknown type, and ReadDirectory skips such an entry.
    default: return 0;
    }
}

// A view of the block that knows its byte order. It does not own the bytes, so they must outlive
// it.
class TiffData {
public:
    TiffData(const uint8_t* d, size_t n)
        : d_(d)
        , n_(n) {}
    // Must succeed before other reads: it sets the byte order, which the check for 42 on its last
    // line already needs.
    bool Init() {
        if (n_ < 8) return false;
        if (d_[0] == 'I' && d_[1] == 'I')
            le_ = true;
        else if (d_[0] == 'M' && d_[1] == 'M')
            le_ = false;
        else
            return false;
        return U16(2) == 42;
    }
    // Subtracting instead of adding offset and count avoids wrap-around. In a block of 100 bytes,
    // offset 96 with count 8 fails because 8 > 4.
    bool Has(size_t offset, size_t count) const { return offset <= n_ && count <= n_ - offset; }
    // Gives 0 outside the block, so a caller that must tell this from a stored 0 has to ask Has
    // first.
    uint16_t U16(size_t o) const {
        if (!Has(o, 2)) return 0;
        return le_ ? static_cast<uint16_t>(d_[o] | d_[o + 1] << 8)
                   : static_cast<uint16_t>(d_[o] << 8 | d_[o + 1]);
    }
    uint32_t U32(size_t o) const {
        if (!Has(o, 4)) return 0;
        return le_ ? uint32_t{U16(o)} | uint32_t{U16(o + 2)} << 16
                   : uint32_t{U16(o)} << 16 | U16(o + 2);
    }
    // Unchecked: the caller must have tested the range with Has.
    const uint8_t* At(size_t o) const { return d_ + o; }
    size_t Size() const { return n_; }

private:
    const uint8_t* d_;
    size_t n_;
    bool le_ = true;
};

// One directory entry with its value located and checked.
struct Entry {
    int tag = 0, type = 0;
    uint32_t count = 0;
    size_t valueOffset = 0; // where the value's bytes start inside the block
};

struct Directory {
    std::vector<Entry> entries;
    // Offset of the directory that follows this one; 0 when there is none.
    uint32_t next = 0;
};

// On failure dir stays as it was. A bad entry is dropped by itself and the rest are still read.
bool ReadDirectory(const TiffData& t, uint32_t offset, Directory& dir) {
    if (!t.Has(offset, 2)) return false;
    const int count = t.U16(offset);
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link. Ten entries at offset 8
    // thus need 124 bytes from offset 10.
    if (count > kMaxEntries || !t.Has(offset + 2, static_cast<size_t>(count) * 12 + 4))
        return false;
    for (int i = 0; i < count; ++i) {
        const size_t e = offset + 2 + static_cast<size_t>(i) * 12;
        Entry entry;
        entry.tag = t.U16(e);
        entry.type = t.U16(e + 2);
        entry.count = t.U32(e + 4);
        const int size = TypeSize(entry.type);
        if (size == 0) continue;
        // Computed in 64 bits, since a 32-bit count times 8 can exceed 32 bits.
        const uint64_t bytes = uint64_t{entry.count} * static_cast<uint64_t>(size);
        // A value of up to four bytes sits in the entry itself, so two shorts are read at e + 8; a
        // rational takes eight, so that field holds its offset instead.
        entry.valueOffset = bytes <= 4 ? e + 8 : t.U32(e + 8);
        // The clamp to Size() + 1 keeps the cast to size_t from cutting a huge length down to one
        // that would pass; the clamped length still fails Has.
        if (!t.Has(entry.valueOffset, static_cast<size_t>(std::min<uint64_t>(bytes, t.Size() + 1))))
            continue; // a value outside the block is ignored
        dir.entries.push_back(entry);
    }
    dir.next = t.U32(offset + 2 + static_cast<size_t>(count) * 12);
    return true;
}

// Decodes one element of the value as a double. The index test also makes an entry with count 0
// give 0 without touching the data.
double Number(const TiffData& t, const Entry& e, uint32_t index = 0) {
    if (index >= e.count) return 0;
    const size_t o = e.valueOffset + index * static_cast<size_t>(TypeSize(e.type));
    switch (e.type) {
    case 1:
    case 7: return *t.At(o);
    case 6: return static_cast<int8_t>(*t.At(o));
    case 3: return t.U16(o);
    case 8: return static_cast<int16_t>(t.U16(o));
    case 4: return t.U32(o);
    case 9: return static_cast<int32_t>(t.U32(o));
    case 5: {
        // A zero denominator gives 0 rather than a division by zero; 1/125 gives 0.008.
        const uint32_t d = t.U32(o + 4);
        return d ? static_cast<double>(t.U32(o)) / d : 0;
    }
    case 10: {
        const int32_t d = static_cast<int32_t>(t.U32(o + 4));
        return d ? static_cast<double>(static_cast<int32_t>(t.U32(o))) / d : 0;
    }
    case 11: {
        float f;
        // U32 settles the byte order first, then the bits are copied unchanged into the float.
        const uint32_t bits = t.U32(o);
        std::memcpy(&f, &bits, 4);
        return f;
    }
    default: return 0;
    }
}

// The first value as an integer of type T; none when it is NaN, infinite or outside T's
// range, which then counts as an invalid tag.
template <std::integral T> std::optional<T> Integer(const TiffData& t, const Entry& e) {
    return TruncatedInteger<T>(Number(t, e));
}

// An offset or a length: 0 (none) when the value is no unsigned 32-bit number.
uint32_t Unsigned32(const TiffData& t, const Entry& e) {
    return Integer<uint32_t>(t, e).value_or(0);
}

// Takes one-byte types only, ends at the first zero byte and then drops trailing spaces: "ABC",
// two spaces, a zero and further bytes give "ABC".
std::string Text(const TiffData& t, const Entry& e) {
    if (TypeSize(e.type) != 1) return {};
    std::string s(reinterpret_cast<const char*>(t.At(e.valueOffset)), e.count);
    const size_t zero = s.find('\0');
    if (zero != std::string::npos) s.resize(zero);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Copies the value as stored, so multi-byte numbers keep the block's byte order.
std::vector<uint8_t> Raw(const TiffData& t, const Entry& e) {
    const size_t n = static_cast<size_t>(e.count) * static_cast<size_t>(TypeSize(e.type));
    return std::vector<uint8_t>(t.At(e.valueOffset), t.At(e.valueOffset) + n);
}

// Joins degrees, minutes and seconds: 48, 30, 36 give 48 + 0.5 + 0.01 = 48.51. Fewer than three
// parts give -1000, which no real angle reaches. The hemisphere is not applied here; its letter is
// stored in a separate field.
double Degrees(const TiffData& t, const Entry& e) {
    if (e.count < 3) return -1000;
    return Number(t, e, 0) + Number(t, e, 1) / 60.0 + Number(t, e, 2) / 3600.0;
}

} // namespace

// Returns false only when the header or first directory is unreadable, before params is changed. A
// later directory that fails is passed over and the result is still true.
bool ReadExifData(const uint8_t* data, size_t size, TIOParams& params,
                  std::vector<uint8_t>* thumbnail) {
    TiffData t(data, size);
    if (!t.Init()) return false;
    Directory ifd0;
    if (!ReadDirectory(t, t.U32(4), ifd0)) return false;

    TIOParams& p = params;
    p.HasExif = true;
    // An integer member takes a tag's value only when the value fits; otherwise it keeps
    // what it held (the raw bytes still go to ExifTags).
    auto setInt = [&p, &t](const Entry& e, int& member, int absent = -1) {
        if (const std::optional<int> v = Integer<int>(t, e))
            p.SetExifInt(e.tag, member, *v, absent);
    };
    // Offsets are only noted during the loops and followed afterwards; 0 means the directory is
    // absent.
    uint32_t exifOffset = 0, gpsOffset = 0, interopOffset = 0;
    for (const Entry& e : ifd0.entries) {
        // Done before the switch, so tags without a case of their own are kept too.
        p.ExifTags[e.tag] = Raw(t, e);
        switch (e.tag) {
        case etOrientation: setInt(e, p.ExifOrientation, 0); break;
        case etXResolution: p.ExifResolutionX = Number(t, e); break;
        case etYResolution: p.ExifResolutionY = Number(t, e); break;
        case etResolutionUnit:
            // A value that does not fit an int leaves the earlier unit in place.
            p.ExifResolutionUnit = Integer<int>(t, e).value_or(p.ExifResolutionUnit);
            break;
        case etImageDescription: p.ExifImageDescription = Text(t, e); break;
        case etMake: p.ExifCameraMake = Text(t, e); break;
        case etModel: p.ExifCameraModel = Text(t, e); break;
        case etSoftware: p.ExifSoftware = Text(t, e); break;
        case etDateTime: p.ExifDateTime = Text(t, e); break;
        case etArtist: p.ExifArtist = Text(t, e); break;
        case etCopyright: p.ExifCopyright = Text(t, e); break;
        case etExifIfd: exifOffset = Unsigned32(t, e); break;
        case etGpsIfd: gpsOffset = Unsigned32(t, e); break;
        }
    }

    Directory exif;
    if (exifOffset && ReadDirectory(t, exifOffset, exif)) {
        for (const Entry& e : exif.entries) {
            p.ExifTags[e.tag] = Raw(t, e);
            switch (e.tag) {
            case etExposureTime: p.SetExifReal(e.tag, p.ExifExposureTime, Number(t, e)); break;
            case etFNumber: p.SetExifReal(e.tag, p.ExifFNumber, Number(t, e)); break;
            case etExposureProgram: setInt(e, p.ExifExposureProgram); break;
            case etISOSpeed: setInt(e, p.ExifISOSpeed); break;
            case etExifVersion:
                // The version is characters without a closing zero, so its length comes from the
                // count, limited to four.
                p.ExifVersion = std::string(reinterpret_cast<const char*>(t.At(e.valueOffset)),
                                            std::min<uint32_t>(e.count, 4));
                break;
            case etDateTimeOriginal: p.ExifDateTimeOriginal = Text(t, e); break;
            case etDateTimeDigitized: p.ExifDateTimeDigitized = Text(t, e); break;
            case etExposureBias:
                p.SetExifReal(e.tag, p.ExifExposureBias, Number(t, e), -1000);
                break;
            case etSubjectDistance:
                p.SetExifReal(e.tag, p.ExifSubjectDistance, Number(t, e));
                break;
            case etMeteringMode: setInt(e, p.ExifMeteringMode); break;
            case etFlash: setInt(e, p.ExifFlash); break;
            case etFocalLength: p.SetExifReal(e.tag, p.ExifFocalLength, Number(t, e)); break;
            case etColorSpace: setInt(e, p.ExifColorSpace); break;
            case etPixelXDimension: setInt(e, p.ExifPixelXDimension); break;
            case etPixelYDimension: setInt(e, p.ExifPixelYDimension); break;
            case etWhiteBalance: setInt(e, p.ExifWhiteBalance); break;
            case etDigitalZoom: p.SetExifReal(e.tag, p.ExifDigitalZoom, Number(t, e)); break;
            case etFocalLength35mm: setInt(e, p.ExifFocalLength35mm); break;
            case etInteropIfd: interopOffset = Unsigned32(t, e); break;
            case etUserComment:
                // Eight bytes name the character code; ASCII text follows.
                if (e.count > 8 && std::memcmp(t.At(e.valueOffset), "ASCII\0\0\0", 8) == 0) {
                    std::string s(reinterpret_cast<const char*>(t.At(e.valueOffset + 8)),
                                  e.count - 8);
                    // Cuts the comment at its first zero byte, dropping any padding behind it.
                    s.resize(std::strlen(s.c_str()));
                    p.ExifUserComment = s;
                }
                break;
            }
        }
    }

    Directory interop;
    if (interopOffset && ReadDirectory(t, interopOffset, interop)) {
        // These entries and the GPS ones stay out of ExifTags; both directories use tag numbers 1
        // and 2 for different things.
        for (const Entry& e : interop.entries) {
            if (e.tag == 0x0001) p.ExifInteropIndex = Text(t, e);
            if (e.tag == 0x0002)
                p.ExifInteropVersion =
                    std::string(reinterpret_cast<const char*>(t.At(e.valueOffset)),
                                std::min<uint32_t>(e.count, 4));
        }
    }

    Directory gps;
    if (gpsOffset && ReadDirectory(t, gpsOffset, gps)) {
        for (const Entry& e : gps.entries) {
            switch (e.tag) {
            case 1: p.ExifGPSLatitudeRef = Text(t, e); break;
            case 2: p.ExifGPSLatitude = Degrees(t, e); break;
            case 3: p.ExifGPSLongitudeRef = Text(t, e); break;
            case 4: p.ExifGPSLongitude = Degrees(t, e); break;
            case 6: p.ExifGPSAltitude = Number(t, e); break;
            case 18: p.ExifGPSMapDatum = Text(t, e); break;
            }
        }
    }

    // The thumbnail: IFD1's JPEG bytes, when they lie inside the block.
    Directory ifd1;
    // Skipped when the caller passes no thumbnail buffer. A link back to the first directory is
    // refused, as it would be read again as the thumbnail's.
    if (thumbnail && ifd0.next && ifd0.next != t.U32(4) && ReadDirectory(t, ifd0.next, ifd1)) {
        uint32_t offset = 0, length = 0;
        // Offset and length are both gathered before use, so their order in the directory does not
        // matter.
        for (const Entry& e : ifd1.entries) {
            if (e.tag == etThumbnailOffset) offset = Unsigned32(t, e);
            if (e.tag == etThumbnailLength) length = Unsigned32(t, e);
        }
        // If either is missing or the range leaves the block, the caller's buffer keeps its
        // contents.
        if (offset && length && t.Has(offset, length))
            thumbnail->assign(t.At(offset), t.At(offset) + length);
    }
    return true;
}

} // namespace vistrel
