// The row kernel of the masked merge: target = ((255 - m) * target + m * source) div 255 per
// blue, green and red byte, m the mask byte of the pixel.
#pragma once

#include <cstdint>

namespace vistrel {

// Blends `count` 24-bit pixels of `target` toward `source` by the bytes of `mask`. Built for
// AVX-512, AVX2 and the baseline instruction set; the widest the processor has is chosen
// once at load time.
void MergeRow(uint8_t* target, const uint8_t* source, const uint8_t* mask, int count);

// The same, built for the baseline instruction set only (the reference for the above).
void MergeRowPortable(uint8_t* target, const uint8_t* source, const uint8_t* mask, int count);

} // namespace vistrel
