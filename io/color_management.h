// Row conversion of decoded JPEG samples to blue-green-red pixels, optionally through an
// ICC colour transform (lcms2) from the image's profile to sRGB.
#pragma once

#include <cstdint>
#include <memory>

namespace vistrel {

class TIOParams;
class TVXICC;

// What a source row holds.
enum TVXRowKind : int {
    rkRgb = 0,  // 3 bytes per pixel, red first (file order)
    rkBgr = 1,  // 3 bytes per pixel, blue first
    rkCmyk = 2, // 4 bytes per pixel, stored inverted (255 = no ink)
};

// A colour transform from one input profile to the built-in sRGB, for one row kind. Built
// once per read; Apply is thread-compatible (one thread at a time).
class TVXColorTransform {
public:
    // None when the profile is not usable for the kind (unreadable, or its colour space
    // does not match the samples).
    static std::unique_ptr<TVXColorTransform> Create(const TVXICC& profile, TVXRowKind kind);
    ~TVXColorTransform();
    TVXColorTransform(const TVXColorTransform&) = delete;
    TVXColorTransform& operator=(const TVXColorTransform&) = delete;
    void Apply(const uint8_t* source, uint8_t* target, int count) const;

private:
    explicit TVXColorTransform(void* handle)
        : handle_(handle) {}
    void* handle_;
};

// The transform for `kind` from the parameters' usable profile: the input profile, or the
// default profile when the input one is absent or unusable; none when neither serves.
std::unique_ptr<TVXColorTransform> TransformForParams(TIOParams& params, TVXRowKind kind);

// Converts `count` pixels of `source` into 3-byte blue-green-red pixels. With a transform
// the colour-management engine converts; otherwise kind rkRgb swaps red and blue, rkBgr
// copies, and rkCmyk gives red = C x K div 255, green = M x K div 255, blue = Y x K div 255.
void ConvertRowToBgr(const uint8_t* source, TVXRowKind kind, uint8_t* target,
                     const TVXColorTransform* transform, int count);

} // namespace vistrel
