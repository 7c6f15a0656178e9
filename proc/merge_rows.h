// The row kernel of the masked merge: target = ((255 - m) * under + m * source) div 255 per
// blue, green and red byte, m the mask byte of the pixel. `under` is the target itself for a
// merge in place, or another row, which saves copying it into the target first.
#pragma once

#include <cstdint>
#include <vector>

namespace vistrel {

// Blends `count` 24-bit pixels of `under` toward `source` by the bytes of `mask` into
// `target`, with the widest build the processor can run (chosen on first use). `under` is
// either `target` or a row that does not overlap it.
void MergeRow(uint8_t* target, const uint8_t* under, const uint8_t* source, const uint8_t* mask,
              int count);

// The same, built for the baseline instruction set only.
void MergeRowPortable(uint8_t* target, const uint8_t* under, const uint8_t* source,
                      const uint8_t* mask, int count);

using MergeRowFn = void (*)(uint8_t* target, const uint8_t* under, const uint8_t* source,
                            const uint8_t* mask, int count);
struct TVXMergeRowBuild {
    const char* name;
    MergeRowFn merge;
};

// The builds of the row kernel this processor can run, widest first, baseline last; they
// give the same bytes.
std::vector<TVXMergeRowBuild> MergeRowBuilds();

} // namespace vistrel
