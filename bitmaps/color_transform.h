// A colour transform (lcms2) from an ICC profile to the built-in sRGB, for rows of one
// kind of pixel. The I/O layer applies it to decoded rows, drawing to CMYK and profiled
// colour bitmaps.
#pragma once

#include <cstdint>
#include <memory>

namespace vistrel {

class TVXICC;

// What a source row holds.
enum TVXRowKind : int {
    rkRgb = 0,  // 3 bytes per pixel, red first (file order)
    rkBgr = 1,  // 3 bytes per pixel, blue first
    rkCmyk = 2, // 4 bytes per pixel, stored inverted (255 = no ink)
};

// Built once per read or drawing; Apply is thread-compatible (one thread at a time).
class TVXColorTransform {
public:
    // None when the profile is not usable for the kind (unreadable, or its colour space
    // does not match the samples).
    static std::unique_ptr<TVXColorTransform> Create(const TVXICC& profile, TVXRowKind kind);
    ~TVXColorTransform();
    TVXColorTransform(const TVXColorTransform&) = delete;
    TVXColorTransform& operator=(const TVXColorTransform&) = delete;
    // Converts `count` pixels into 3-byte blue-green-red pixels.
    void Apply(const uint8_t* source, uint8_t* target, int count) const;

private:
    explicit TVXColorTransform(void* handle)
        : handle_(handle) {}
    void* handle_;
};

} // namespace vistrel
