// A C entry point to the synthetic scenes and the subtractor, so that the peer
// comparison script can render the very frames it gives both sides and run ours in
// its own process; and to the pixel conversions, timed in that process beside the peer's.
// Built for the benchmarks only.
#include "bitmaps/bitmap.h"
#include "bitmaps/camera_rows.h"
#include "bitmaps/pixel_conversion.h"
#include "ombrix/testing/scene_score.h"

#include <chrono>

#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

using namespace ombrix;
using namespace ombrix::testing;

namespace {

// The camera conditions, then the changes of light.
const NamedConditions* Condition(int index) {
    const auto camera = CameraConditions(), light = LightConditions();
    if (index < 0) return nullptr;
    if (index < static_cast<int>(camera.size())) return &camera[index];
    index -= static_cast<int>(camera.size());
    return index < static_cast<int>(light.size()) ? &light[index] : nullptr;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int mc_condition_count() {
    return static_cast<int>(CameraConditions().size() + LightConditions().size());
}

// The first ones of the conditions are the camera conditions; the changes of light follow.
__attribute__((visibility("default"))) int mc_camera_condition_count() {
    return static_cast<int>(CameraConditions().size());
}

// The names are literals, so null-terminated.
__attribute__((visibility("default"))) const char* mc_condition_name(int index) {
    const NamedConditions* c = Condition(index);
    return c ? c->name.data() : nullptr;
}

// The condition a change of light is measured against, or null for a steady one.
__attribute__((visibility("default"))) const char* mc_condition_steady(int index) {
    const NamedConditions* c = Condition(index);
    return c && !c->steadyLight.empty() ? c->steadyLight.data() : nullptr;
}

// A scene of the named condition, or null for an unknown name.
__attribute__((visibility("default"))) void* mc_scene_new(const char* condition, int width,
                                                          int height, unsigned seed) {
    for (int i = 0; const NamedConditions* c = Condition(i); ++i)
        if (c->name == std::string_view(condition)) try {
                return new SyntheticScene(c->conditions, width, height, seed);
            } catch (const std::exception&) {
                return nullptr;
            }
    return nullptr;
}

// Writes frame t as width x height x 3 bytes into bgr and its truth into truth.
__attribute__((visibility("default"))) void mc_scene_render(void* scene, int t, uint8_t* bgr,
                                                            uint8_t* truth) {
    const auto* s = static_cast<const SyntheticScene*>(scene);
    std::vector<uint8_t> frame, t8;
    s->Render(t, frame, t8);
    std::memcpy(bgr, frame.data(), frame.size());
    std::memcpy(truth, t8.data(), t8.size());
}

__attribute__((visibility("default"))) void mc_scene_free(void* scene) {
    delete static_cast<SyntheticScene*>(scene);
}

// A subtractor configured as the program does: 0 MOG, 1 MOG2, 2 KNN, 3 GMG.
__attribute__((visibility("default"))) void* mc_subtractor_new(int method) {
    if (method < 0 || method > 3) return nullptr;
    auto* s = new Subtractor;
    if (ConfigureProgramDefaults(*s, static_cast<MethodKind>(method)) != kOmbrixOk) {
        delete s;
        return nullptr;
    }
    return s;
}

// Runs one contiguous 3-channel frame; returns the subtractor's status.
__attribute__((visibility("default"))) int mc_subtractor_process(void* subtractor,
                                                                 const uint8_t* bgr, int width,
                                                                 int height, double rate,
                                                                 uint8_t* mask) {
    thread_local std::vector<const uint8_t*> rows;
    rows.resize(height);
    for (int y = 0; y < height; ++y) rows[y] = bgr + static_cast<size_t>(y) * width * 3;
    return static_cast<Subtractor*>(subtractor)
        ->Process({width, height, 3, rows.data()}, rate, {mask, width});
}

// Turns the subtractor's light compensation on (non-zero) or off.
__attribute__((visibility("default"))) void mc_subtractor_set_light(void* subtractor, int on) {
    static_cast<Subtractor*>(subtractor)->SetLightCompensation(on != 0);
}

__attribute__((visibility("default"))) void mc_subtractor_free(void* subtractor) {
    delete static_cast<Subtractor*>(subtractor);
}

// Converts the width x height vx24RGB picture `bgr` to layout `from` and prepares a target
// in layout `to` (both outside the timing), then converts into that kept target `calls`
// times, as a frame loop converting every frame into its own bitmap does (and as the
// peer's cvtColor into a kept array); returns the seconds the conversions took (-1 for
// layouts that are not valid or storage that cannot be had).
__attribute__((visibility("default"))) double
mc_conversion_seconds(int from, int to, const uint8_t* bgr, int width, int height, int calls) {
    using namespace vistrel;
    if (!IsValidLayout(static_cast<TVXPixelLayout>(from)) ||
        !IsValidLayout(static_cast<TVXPixelLayout>(to)))
        return -1;
    TVXBitmap picture(width, height, vx24RGB);
    for (int y = 0; y < height; ++y)
        std::memcpy(picture.RowPointer(y), bgr + static_cast<size_t>(y) * width * 3,
                    static_cast<size_t>(width) * 3);
    picture.SetPixelLayout(static_cast<TVXPixelLayout>(from));
    TVXBitmap target(width, height, static_cast<TVXPixelLayout>(to));
    if (picture.IsEmpty() || target.IsEmpty()) return -1;
    ConvertPixelsInto(picture, target); // the first touch of the target's pages
    double seconds = 0;
    for (int i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ConvertPixelsInto(picture, target);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return seconds;
}

// Converts a camera frame `calls` times into one vx24RGB bitmap, prepared and touched once
// outside the timing, as the frame copy does with its kept bitmap:
// format 1 YUY2, 2 NV12, 3 I420, 4 BGRx, planes packed one after another without padding.
// Writes the last picture into `bgr` (width x height x 3) and returns the seconds the
// conversions took (-1 for an unknown format or bytes that do not fit).
__attribute__((visibility("default"))) double mc_camera_seconds(int format, const uint8_t* data,
                                                                int64_t size, int width, int height,
                                                                int calls, uint8_t* bgr) {
    using namespace vistrel;
    TVXCameraFrame frame;
    frame.width = width;
    frame.height = height;
    frame.data = data;
    frame.size = size;
    const int64_t luma = static_cast<int64_t>(width) * height;
    switch (format) {
    case 1:
        frame.format = TVXCameraFormat::YUY2;
        frame.stride[0] = 2 * width;
        break;
    case 2:
        frame.format = TVXCameraFormat::NV12;
        frame.stride[0] = frame.stride[1] = width;
        frame.offset[1] = luma;
        break;
    case 3:
        frame.format = TVXCameraFormat::I420;
        frame.stride[0] = width;
        frame.stride[1] = frame.stride[2] = width / 2;
        frame.offset[1] = luma;
        frame.offset[2] = luma + luma / 4;
        break;
    case 4:
        frame.format = TVXCameraFormat::BGRx;
        frame.stride[0] = 4 * width;
        break;
    default: return -1;
    }
    if (!CameraFrameFits(frame)) return -1;
    TVXBitmap target(width, height, vx24RGB);
    if (target.IsEmpty()) return -1;
    ConvertCameraFrame(frame, target); // the first touch of the target's pages
    double seconds = 0;
    for (int i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ConvertCameraFrame(frame, target);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    for (int y = 0; y < height; ++y)
        std::memcpy(bgr + static_cast<size_t>(y) * width * 3, target.RowPointer(y),
                    static_cast<size_t>(width) * 3);
    return seconds;
}

} // extern "C"
