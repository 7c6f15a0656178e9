/*
 * Assembles matrix-based RGB profiles as raw bytes, reads and checks profile files, and converts
 * pixel rows between RGB and CMYK through lcms2. A recipe of primaries, white point and tone curve
 * becomes a colorant matrix, then tagged bytes, and each finished profile is kept in a function
 * static. The row converters fetch the current transform pair once per call from a cache under a
 * mutex. The shared pointer they hold keeps that pair alive for the whole row, even if another
 * thread replaces the cached one meanwhile. Without a pair they return false before touching the
 * target.
 */
#include "bitmaps/color_profile.h"

#include "settings/global_settings.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace vistrel {

namespace {

// Profile numbers are stored high byte first, whatever the machine's own order: 00 00 02 0C gives
// 524.
uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

} // namespace

bool TVXICC::IsValid() const {
    // 132 bytes are the 128-byte header plus the tag count. This test must come first, because the
    // reads at offsets 0 and 36 rely on it.
    if (data_.size() < 132) return false;
    const uint32_t declared = BigEndian32(data_.data());
    // Extra bytes after the profile are accepted: a declared size of 500 passes in a 512-byte
    // buffer and fails in a 499-byte one. The tags themselves are not examined.
    return std::memcmp(data_.data() + 36, "acsp", 4) == 0 && declared >= 132 &&
           declared <= data_.size();
}

std::string TVXICC::ColorSpace() const {
    if (!IsValid()) return {};
    // The field has no terminator, hence the explicit length. A trailing blank, as in "RGB ",
    // stays part of the result and of any comparison with it.
    return std::string(reinterpret_cast<const char*>(data_.data() + 16), 4);
}

namespace {

// Writes an ICC v2 RGB display profile of the matrix/shaper kind.
class IccWriter {
public:
    void U8(uint8_t v) { bytes_.push_back(v); }
    // High byte first; U32 and S15 build on this, so they inherit the order.
    void U16(uint16_t v) { U8(static_cast<uint8_t>(v >> 8)), U8(static_cast<uint8_t>(v)); }
    void U32(uint32_t v) { U16(static_cast<uint16_t>(v >> 16)), U16(static_cast<uint16_t>(v)); }
    void Sig(const char* s) { bytes_.insert(bytes_.end(), s, s + 4); }
    // Signed fixed point with 16 fraction bits: 0.9642 x 65536 rounds to 63190. The step through
    // int32_t keeps negative colorant values in two's complement.
    void S15(double v) {
        U32(static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536.0))));
    }
    // Counts from the start of the buffer, which is also the start of the profile, so the next
    // tag's offset is a multiple of four.
    void Pad() {
        while (bytes_.size() % 4) U8(0);
    }
    size_t Size() const { return bytes_.size(); }
    std::vector<uint8_t>& Bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// With column vectors the product applies b first and a second; D50Colorants depends on that
// order.
Mat3 Multiply(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
    return r;
}

Vec3 Apply(const Mat3& m, const Vec3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Cofactors divided by the determinant. The matrix must not be singular, so the three primaries
// must not lie on one line.
Mat3 Inverse(const Mat3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r;
    r[0] = {(m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det,
            (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det,
            (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det};
    r[1] = {(m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det,
            (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det,
            (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det};
    r[2] = {(m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det,
            (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det,
            (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det};
    return r;
}

// Scales the colour to a luminance of 1; y must not be zero. For 0.3127, 0.3290 the result is
// about 0.9505, 1, 1.0891.
Vec3 XyzFromChromaticity(double x, double y) {
    return {x / y, 1.0, (1.0 - x - y) / y};
}

// Colorants of an RGB space with the given primaries and white point, adapted to the
// D50 connection space with the Bradford transform (as ICC matrix/shaper profiles hold them).
Mat3 D50Colorants(const std::array<double, 6>& primaries, double wx, double wy) {
    Mat3 p;
    for (int c = 0; c < 3; ++c) {
        const Vec3 xyz = XyzFromChromaticity(primaries[2 * c], primaries[2 * c + 1]);
        // Each primary fills one column, so multiplying by (r, g, b) adds up the three light
        // sources.
        for (int r = 0; r < 3; ++r) p[r][c] = xyz[r];
    }
    const Vec3 white = XyzFromChromaticity(wx, wy);
    // Solves p x s = white. Scaling the columns by s makes full red, green and blue add up to the
    // white point; unscaled, each has luminance 1 and their sum would have 3.
    const Vec3 s = Apply(Inverse(p), white);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) p[r][c] *= s[c];
    const Mat3 bradford{
        {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    const Vec3 d50{0.9642, 1.0, 0.8249};
    const Vec3 src = Apply(bradford, white), dst = Apply(bradford, d50);
    Mat3 scale{};
    // The ratio of the two whites in Bradford space, one factor per channel.
    for (int i = 0; i < 3; ++i) scale[i][i] = dst[i] / src[i];
    // Read from right to left: linear RGB to XYZ, into Bradford space, scaled, and back to XYZ.
    // RGB (1, 1, 1) therefore lands on d50.
    return Multiply(Multiply(Inverse(bradford), Multiply(scale, bradford)), p);
}

struct ProfileRecipe {
    const char* description;
    std::array<double, 6> primaries; // red x, y, green x, y, blue x, y
    double whiteX, whiteY;
    std::vector<uint16_t> curve; // one entry: gamma as u8Fixed8; more: a sampled curve
};

// Lays out header, tag count, tag table and tag data in that order. Header and table are reserved
// as zeros and patched last, because offsets and the total size are known only once the data is
// written.
std::vector<uint8_t> BuildProfile(const ProfileRecipe& recipe) {
    const Mat3 m = D50Colorants(recipe.primaries, recipe.whiteX, recipe.whiteY);
    const Vec3 white = XyzFromChromaticity(recipe.whiteX, recipe.whiteY);
    IccWriter w;
    w.Bytes().resize(128); // header, filled in at the end
    // Must equal the number of entries pushed below: three single tags, three colorants and three
    // curves. The table is reserved from it, so tag data starts at 128 + 4 + 9 x 12 = 240; further
    // entries would overwrite that data.
    constexpr int kTags = 9;
    w.U32(kTags);
    const size_t tableAt = w.Size();
    w.Bytes().resize(tableAt + kTags * 12);

    struct Entry {
        const char* sig;
        size_t offset, size;
    };
    std::vector<Entry> entries;
    auto begin = [&] { return w.Size(); };
    auto end = [&](const char* sig, size_t at) {
        // The size is taken before padding, so the table gives the real length while the next tag
        // still starts aligned.
        entries.push_back({sig, at, w.Size() - at});
        w.Pad();
    };

    size_t at = begin();
    // Includes the terminating zero, which the length field of this tag counts too.
    const size_t n = std::strlen(recipe.description) + 1;
    w.Sig("desc"), w.U32(0), w.U32(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) w.U8(static_cast<uint8_t>(recipe.description[i]));
    // The Unicode and script parts of a version 2 description, left empty. They have to be present
    // even so, including the fixed 67-byte field.
    w.U32(0), w.U32(0), w.U16(0), w.U8(0);
    for (int i = 0; i < 67; ++i) w.U8(0);
    end("desc", at);

    at = begin();
    const char* copyright = "No copyright, use freely";
    w.Sig("text"), w.U32(0);
    for (const char* c = copyright; *c; ++c) w.U8(static_cast<uint8_t>(*c));
    w.U8(0);
    end("cprt", at);

    at = begin();
    // This is the white point as given in the recipe, while the colorants that follow are already
    // adapted to D50.
    w.Sig("XYZ "), w.U32(0), w.S15(white[0]), w.S15(white[1]), w.S15(white[2]);
    end("wtpt", at);
    const char* colorants[3] = {"rXYZ", "gXYZ", "bXYZ"};
    for (int c = 0; c < 3; ++c) {
        at = begin();
        w.Sig("XYZ "), w.U32(0), w.S15(m[0][c]), w.S15(m[1][c]), w.S15(m[2][c]);
        end(colorants[c], at);
    }
    at = begin();
    w.Sig("curv"), w.U32(0), w.U32(static_cast<uint32_t>(recipe.curve.size()));
    for (uint16_t v : recipe.curve) w.U16(v);
    // All three channels share one curve block, so it is measured here and entered three times
    // instead of going through end(). A single gamma value takes 12 + 2 = 14 bytes, padded to 16.
    const size_t curveSize = w.Size() - at;
    w.Pad();
    for (const char* sig : {"rTRC", "gTRC", "bTRC"}) entries.push_back({sig, at, curveSize});

    // Nothing is appended from here on, only overwritten in place, so the offsets and the total
    // size stay right.
    std::vector<uint8_t>& b = w.Bytes();
    auto put32 = [&b](size_t pos, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[pos + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    auto putSig = [&b](size_t pos, const char* s) { std::memcpy(&b[pos], s, 4); };
    for (size_t i = 0; i < entries.size(); ++i) {
        putSig(tableAt + i * 12, entries[i].sig);
        put32(tableAt + i * 12 + 4, static_cast<uint32_t>(entries[i].offset));
        put32(tableAt + i * 12 + 8, static_cast<uint32_t>(entries[i].size));
    }
    // Includes the final padding; IsValid compares this field with the buffer length.
    put32(0, static_cast<uint32_t>(b.size()));
    put32(8, 0x02100000u);
    putSig(12, "mntr"), putSig(16, "RGB "), putSig(20, "XYZ ");
    const uint16_t date[6] = {2026, 11, 5, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        b[24 + 2 * i] = static_cast<uint8_t>(date[i] >> 8);
        b[25 + 2 * i] = static_cast<uint8_t>(date[i]);
    }
    putSig(36, "acsp");
    // Has to match d50 in D50Colorants, or the colorants no longer add up to the white stated in
    // the header.
    const double d50[3] = {0.9642, 1.0, 0.8249};
    for (int i = 0; i < 3; ++i)
        put32(68 + 4 * i, static_cast<uint32_t>(static_cast<int32_t>(std::lround(d50[i] * 65536))));
    return b;
}

// Samples the curve from encoded to linear values. Dividing by size - 1 puts the last sample
// exactly at 65535. Entry 41 (0.0401) still takes the linear branch and gives 203; entry 42
// (0.0411) is the first to use the power.
std::vector<uint16_t> SrgbCurve() {
    std::vector<uint16_t> curve(1024);
    for (size_t i = 0; i < curve.size(); ++i) {
        const double v = static_cast<double>(i) / (curve.size() - 1);
        const double lin = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        curve[i] = static_cast<uint16_t>(std::lround(lin * 65535.0));
    }
    return curve;
}

} // namespace

const std::vector<uint8_t>& BuiltInSrgbProfile() {
    // Built on the first call, with concurrent callers waiting for it; the returned reference
    // stays valid until the program ends.
    static const std::vector<uint8_t> profile = BuildProfile(
        {"sRGB IEC61966-2.1", {0.64, 0.33, 0.30, 0.60, 0.15, 0.06}, 0.3127, 0.3290, SrgbCurve()});
    return profile;
}

const std::vector<uint8_t>& BuiltInAdobeRgbProfile() {
    // Gamma 563/256 (2.19921875) as the published profile stores it.
    static const std::vector<uint8_t> profile = BuildProfile(
        {"Adobe RGB (1998)", {0.64, 0.33, 0.21, 0.71, 0.15, 0.06}, 0.3127, 0.3290, {0x0233}});
    return profile;
}

bool TVXICC::LoadFromFile(const std::string& path) {
    std::error_code ec;
    // The error_code form makes a missing or unreachable path return false instead of throwing.
    // Directories are refused here as well.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    try {
        // Reads into a local vector and replaces data_ only after the stream check, so a failed
        // read leaves the old profile in place. The content is not judged: an empty file loads
        // successfully and then fails IsValid.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        if (in.bad()) return false;
        data_ = std::move(bytes);
    } catch (const std::exception&) {
        return false; // a read error underneath
    }
    return true;
}

// --- the CMYK colour-management path ---

void QuietColorEngine() {
    static std::once_flag once;
    // Concurrent first callers wait here until the handler is installed.
    std::call_once(once,
                   [] { cmsSetLogErrorHandler([](cmsContext, cmsUInt32Number, const char*) {}); });
}

namespace {

struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(t)); }
};
using TransformPtr = std::unique_ptr<void, TransformDeleter>;

// Both directions between the built-in sRGB and the configured CMYK profile, for one
// value of the settings. Built without the transform cache, so several threads may use
// them at once.
struct CmykTransforms {
    // Set even when building fails, since it is the key the cache compares.
    std::string file;
    // Either both are set or both are null, so testing one is enough.
    TransformPtr toCmyk, toRgb;
};

std::shared_ptr<const CmykTransforms> BuildCmykTransforms(const std::string& file) {
    auto built = std::make_shared<CmykTransforms>();
    built->file = file;
    TVXICC cmyk;
    // A failure returns an object without transforms, not null. It is cached like a success, so an
    // unusable file is not read again for each row; a repaired file under the same name is picked
    // up only after another profile has been used in between.
    if (file.empty() || !cmyk.LoadFromFile(file) || cmyk.ColorSpace() != "CMYK") return built;
    QuietColorEngine();
    const std::vector<uint8_t>& srgb = BuiltInSrgbProfile();
    cmsHPROFILE rgb = cmsOpenProfileFromMem(srgb.data(), static_cast<cmsUInt32Number>(srgb.size()));
    cmsHPROFILE ink =
        cmsOpenProfileFromMem(cmyk.Raw().data(), static_cast<cmsUInt32Number>(cmyk.Raw().size()));
    if (rgb && ink) {
        built->toCmyk.reset(cmsCreateTransform(rgb, TYPE_RGB_16, ink, TYPE_CMYK_16,
                                               INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE));
        built->toRgb.reset(cmsCreateTransform(ink, TYPE_CMYK_16, rgb, TYPE_RGB_16,
                                              INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE));
    }
    // The transforms keep what they need from the profiles, so both can be closed here.
    if (rgb) cmsCloseProfile(rgb);
    if (ink) cmsCloseProfile(ink);
    // One direction alone is dropped, so that conversions there and back never mix engine and
    // formulas.
    if (!built->toCmyk || !built->toRgb) built->toCmyk.reset(), built->toRgb.reset();
    return built;
}

// The transforms for the current settings, or none when the formulas apply.
std::shared_ptr<const CmykTransforms> CurrentCmykTransforms() {
    const TVXGlobalSettings& settings = VXGlobalSettings();
    if (!settings.CmykThroughProfiles || settings.CmykProfileFile.empty()) return nullptr;
    static std::mutex lock;
    static std::shared_ptr<const CmykTransforms> current;
    // Held during the build too: other threads wait for the new pair instead of building their
    // own.
    std::lock_guard guard(lock);
    if (!current || current->file != settings.CmykProfileFile)
        current = BuildCmykTransforms(settings.CmykProfileFile);
    return current->toCmyk ? current : nullptr;
}

// Pixels per transform call: the 16-bit samples of a run sit on the stack.
constexpr int kRun = 256;

} // namespace

bool ProfileRgbRowToCmyk(const uint8_t* bgr, uint8_t* cmyk, int width) {
    const auto transforms = CurrentCmykTransforms();
    if (!transforms) return false;
    uint16_t in[kRun * 3], out[kRun * 4];
    // A width of 600 runs as 256, 256 and 88 pixels. A width of zero writes nothing and still
    // returns true.
    for (int start = 0; start < width; start += kRun) {
        const int n = std::min(kRun, width - start);
        const uint8_t* s = bgr + 3 * start;
        for (int i = 0; i < n; ++i) {
            // Swaps to red first and widens to 16 bits; x 257 repeats the byte, so 255 becomes
            // exactly 65535.
            in[3 * i] = static_cast<uint16_t>(s[3 * i + 2] * 257);
            in[3 * i + 1] = static_cast<uint16_t>(s[3 * i + 1] * 257);
            in[3 * i + 2] = static_cast<uint16_t>(s[3 * i] * 257);
        }
        cmsDoTransform(static_cast<cmsHTRANSFORM>(transforms->toCmyk.get()), in, out,
                       static_cast<cmsUInt32Number>(n));
        uint8_t* d = cmyk + 4 * start;
        // The engine gives 65535 for full ink, stored as 0; no ink is stored as 255.
        for (int i = 0; i < 4 * n; ++i) d[i] = static_cast<uint8_t>(255 - (out[i] >> 8));
    }
    return true;
}

bool ProfileCmykRowToRgb(const uint8_t* cmyk, uint8_t* bgr, int width, int targetBytes) {
    const auto transforms = CurrentCmykTransforms();
    if (!transforms) return false;
    uint16_t in[kRun * 4], out[kRun * 3];
    for (int start = 0; start < width; start += kRun) {
        const int n = std::min(kRun, width - start);
        const uint8_t* s = cmyk + 4 * start;
        // Undoes the stored inversion before widening: 255 becomes 0 (no ink) and 0 becomes 65535.
        for (int i = 0; i < 4 * n; ++i) in[i] = static_cast<uint16_t>((255 - s[i]) * 257);
        cmsDoTransform(static_cast<cmsHTRANSFORM>(transforms->toRgb.get()), in, out,
                       static_cast<cmsUInt32Number>(n));
        uint8_t* d = bgr + static_cast<ptrdiff_t>(targetBytes) * start;
        for (int i = 0; i < n; ++i, d += targetBytes) {
            // The engine delivers red first, the target wants blue first.
            d[0] = static_cast<uint8_t>(out[3 * i + 2] >> 8);
            d[1] = static_cast<uint8_t>(out[3 * i + 1] >> 8);
            d[2] = static_cast<uint8_t>(out[3 * i] >> 8);
            if (targetBytes == 4) d[3] = 255;
        }
    }
    return true;
}

} // namespace vistrel
