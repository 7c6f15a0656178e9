// Views of the pixels a background method reads and writes.
#pragma once

#include <cstdint>

namespace ombrix {

// An 8-bit frame of 1, 3 or 4 interleaved channels; rows may lie anywhere, so each
// row is reached through its own address. A fourth channel is ignored.
struct FrameView {
    int width = 0, height = 0, channels = 0;
    const uint8_t* const* rows = nullptr;
};

// The 8-bit mask a method writes: 0 background, 255 foreground, 127 shadow.
struct MaskView {
    uint8_t* pixels = nullptr;
    long long rowBytes = 0;
    [[nodiscard]] uint8_t* Row(int y) const { return pixels + rowBytes * y; }
};

inline constexpr uint8_t kMaskBackground = 0;
inline constexpr uint8_t kMaskShadow = 127;
inline constexpr uint8_t kMaskForeground = 255;

} // namespace ombrix
