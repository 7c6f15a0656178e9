// ICC colour profiles: the profile object that bitmaps and image parameters carry, the
// profiles built into the library, and the colour-management path of the CMYK colour
// functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vistrel {

// An ICC colour profile as the bytes of the ICC file format. The colour transforms built
// from it live with the code that applies them.
class TVXICC {
public:
    bool IsEmpty() const { return data_.empty(); }
    // True when the bytes hold a profile header with the "acsp" signature and a declared
    // size that the bytes cover.
    bool IsValid() const;
    const std::vector<uint8_t>& Raw() const { return data_; }
    void LoadFromBuffer(const uint8_t* data, size_t length) { data_.assign(data, data + length); }
    // Reads a whole profile file; false (and the profile unchanged) when it cannot be read.
    bool LoadFromFile(const std::string& path);
    void Assign(const TVXICC& other) { data_ = other.data_; }
    void Clear() { data_.clear(); }
    // Colour space signature of the header ("RGB ", "GRAY", "CMYK"), empty when invalid.
    std::string ColorSpace() const;

private:
    std::vector<uint8_t> data_;
};

// The ICC v2 matrix/shaper profiles the library carries built in: sRGB (IEC 61966-2.1) and
// Adobe RGB (1998), both built from their published primaries, white point and tone curve.
const std::vector<uint8_t>& BuiltInSrgbProfile();
const std::vector<uint8_t>& BuiltInAdobeRgbProfile();

// lcms2 reports errors through a process-wide handler; failures show in its null results,
// so the library drops the messages. Installs that handler once; every user of lcms2 calls
// it before opening profiles.
void QuietColorEngine();

// The CMYK colour functions go through the colour-management engine (lcms2) when the
// global CmykThroughProfiles is on and CmykProfileFile names a readable CMYK profile: the
// built-in sRGB profile on one side, that profile on the other, 16-bit samples (8-bit
// values x 257 in, the high byte out), CMYK bytes inverted as stored. Otherwise, or when
// the engine cannot be started with these profiles, they use the plain formulas. The
// transforms are built on first use and again when either setting changes.
//
// Converts `width` blue-green-red pixels to inverted CMYK bytes; false (nothing written)
// when the engine is off.
bool ProfileRgbRowToCmyk(const uint8_t* bgr, uint8_t* cmyk, int width);
// Converts `width` inverted CMYK pixels to blue-green-red pixels, 3 or 4 bytes apart (a
// fourth byte gets 255); false (nothing written) when the engine is off.
bool ProfileCmykRowToRgb(const uint8_t* cmyk, uint8_t* bgr, int width, int targetBytes);

} // namespace vistrel
