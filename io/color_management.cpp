/*
 * Turns rows of decoded samples into blue-green-red bytes. TransformForParams picks a colour
 * transform from the parameters' profiles, and ConvertRowToBgr uses one if given or else falls
 * back to plain arithmetic per row kind.
 */
#include "io/color_management.h"

#include <cstring>

#include "io/io_params.h"

namespace vistrel {

std::unique_ptr<TVXColorTransform> TransformForParams(TIOParams& params, TVXRowKind kind) {
    std::unique_ptr<TVXColorTransform> t;
    if (params.HasInputProfile()) t = TVXColorTransform::Create(params.InputProfile(), kind);
    // Testing t rather than HasInputProfile also reaches the default profile when Create gave
    // nothing for the input one.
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
            // All three samples are read before any is written, so a row can be converted in
            // place.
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
            // With y = 200 and k = 128 this gives 25600 / 255 = 100; k = 255 leaves the ink value
            // unchanged.
            target[0] = static_cast<uint8_t>(y * k / 255);
            target[1] = static_cast<uint8_t>(m * k / 255);
            target[2] = static_cast<uint8_t>(c * k / 255);
        }
        break;
    }
}

} // namespace vistrel
