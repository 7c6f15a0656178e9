/*
 * Wraps an lcms2 transform from a given profile to the built-in sRGB, with 8-bit samples on both
 * sides. Create does all the checking and returns null on any failure, so an existing object
 * always holds a working handle, which the destructor frees and Apply uses without a test.
 */
#include "bitmaps/color_transform.h"

#include "bitmaps/color_profile.h"

#include <lcms2.h>

namespace vistrel {

namespace {

cmsUInt32Number InputFormat(TVXRowKind kind) {
    switch (kind) {
    case rkRgb: return TYPE_RGB_8;
    case rkBgr: return TYPE_BGR_8;
    case rkCmyk: return TYPE_CMYK_8_REV; // inverted samples, as stored
    }
    return TYPE_RGB_8;
}

cmsColorSpaceSignature SpaceOf(TVXRowKind kind) {
    return kind == rkCmyk ? cmsSigCmykData : cmsSigRgbData;
}

} // namespace

std::unique_ptr<TVXColorTransform> TVXColorTransform::Create(const TVXICC& profile,
                                                             TVXRowKind kind) {
    if (!profile.IsValid()) return nullptr;
    QuietColorEngine();
    const std::vector<uint8_t>& raw = profile.Raw();
    cmsHPROFILE in = cmsOpenProfileFromMem(raw.data(), static_cast<cmsUInt32Number>(raw.size()));
    if (!in) return nullptr;
    // The profile's channels must fit the row kind: a gray profile fails for all three, an RGB one
    // for rkCmyk.
    if (cmsGetColorSpace(in) != SpaceOf(kind)) {
        cmsCloseProfile(in);
        return nullptr;
    }
    const std::vector<uint8_t>& srgb = BuiltInSrgbProfile();
    cmsHPROFILE out = cmsOpenProfileFromMem(srgb.data(), static_cast<cmsUInt32Number>(srgb.size()));
    cmsHTRANSFORM t =
        out ? cmsCreateTransform(in, InputFormat(kind), out, TYPE_BGR_8, INTENT_PERCEPTUAL, 0)
            : nullptr;
    // The transform does not need the open profiles, so they are closed whether or not it was
    // created.
    cmsCloseProfile(in);
    if (out) cmsCloseProfile(out);
    if (!t) return nullptr;
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<TVXColorTransform>(new TVXColorTransform(t));
}

TVXColorTransform::~TVXColorTransform() {
    cmsDeleteTransform(static_cast<cmsHTRANSFORM>(handle_));
}

void TVXColorTransform::Apply(const uint8_t* source, uint8_t* target, int count) const {
    cmsDoTransform(static_cast<cmsHTRANSFORM>(handle_), source, target,
                   static_cast<cmsUInt32Number>(count));
}

} // namespace vistrel
