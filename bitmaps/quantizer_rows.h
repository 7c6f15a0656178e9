// The picture a palette is computed from, seen as vx24RGB rows (blue, green, red bytes).
#pragma once

#include <cstdint>
#include <functional>

namespace vistrel {

struct TVXPictureRows {
    int width = 0, height = 0;
    // Logical row `row` (top = 0). The address is valid until the next call.
    std::function<const uint8_t*(int row)> row;

    int64_t Pixels() const {
        return width > 0 && height > 0 ? static_cast<int64_t>(width) * height : 0;
    }
};

// A colour packed as blue + 256 x green + 65536 x red.
constexpr uint32_t PackColor(uint8_t blue, uint8_t green, uint8_t red) {
    return static_cast<uint32_t>(blue) | (static_cast<uint32_t>(green) << 8) |
           (static_cast<uint32_t>(red) << 16);
}

} // namespace vistrel
