#include "io/color_management.h"

#include <cstring>
#include <lcms2.h>

#include "io/io_params.h"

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
    if (cmsGetColorSpace(in) != SpaceOf(kind)) {
        cmsCloseProfile(in);
        return nullptr;
    }
    const std::vector<uint8_t>& srgb = BuiltInSrgbProfile();
    cmsHPROFILE out = cmsOpenProfileFromMem(srgb.data(), static_cast<cmsUInt32Number>(srgb.size()));
    cmsHTRANSFORM t =
        out ? cmsCreateTransform(in, InputFormat(kind), out, TYPE_BGR_8, INTENT_PERCEPTUAL, 0)
            : nullptr;
    cmsCloseProfile(in);
    if (out) cmsCloseProfile(out);
    if (!t) return nullptr;
    return std::unique_ptr<TVXColorTransform>(new TVXColorTransform(t));
}

TVXColorTransform::~TVXColorTransform() {
    cmsDeleteTransform(static_cast<cmsHTRANSFORM>(handle_));
}

void TVXColorTransform::Apply(const uint8_t* source, uint8_t* target, int count) const {
    cmsDoTransform(static_cast<cmsHTRANSFORM>(handle_), source, target,
                   static_cast<cmsUInt32Number>(count));
}

std::unique_ptr<TVXColorTransform> TransformForParams(TIOParams& params, TVXRowKind kind) {
    std::unique_ptr<TVXColorTransform> t;
    if (params.HasInputProfile()) t = TVXColorTransform::Create(params.InputProfile(), kind);
    if (!t && params.HasDefaultProfile())
        t = TVXColorTransform::Create(params.DefaultProfile(), kind);
    return t;
}

void ConvertRowToBgr(const uint8_t* source, TVXRowKind kind, uint8_t* target,
                     const TVXColorTransform* transform, int count) {
    if (transform) {
        transform->Apply(source, target, count);
        return;
    }
    switch (kind) {
    case rkRgb:
        for (int i = 0; i < count; ++i, source += 3, target += 3) {
            const uint8_t r = source[0], g = source[1], b = source[2];
            target[0] = b, target[1] = g, target[2] = r;
        }
        break;
    case rkBgr:
        if (source != target) std::memmove(target, source, static_cast<size_t>(count) * 3);
        break;
    case rkCmyk:
        for (int i = 0; i < count; ++i, source += 4, target += 3) {
            const unsigned c = source[0], m = source[1], y = source[2], k = source[3];
            target[0] = static_cast<uint8_t>(y * k / 255);
            target[1] = static_cast<uint8_t>(m * k / 255);
            target[2] = static_cast<uint8_t>(c * k / 255);
        }
        break;
    }
}

} // namespace vistrel
