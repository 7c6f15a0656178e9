// IPTC records of a JPEG APP13 block (Photoshop image resources, resource 0x0404).
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/io_params.h"

namespace vistrel {

// Appends the block's IPTC records to `list`; false (and `list` untouched) when the block
// holds no readable IPTC data. Every length is checked against the block.
bool ReadIptcBlock(const uint8_t* data, size_t size, TVXIPTCInfoList& list);

} // namespace vistrel
