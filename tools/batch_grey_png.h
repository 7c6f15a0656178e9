// Plain grey PNG pictures (8 bits a pixel, not interlaced, without transparency: what truth
// pictures are) read in one piece: the compressed data inflated by one call of libdeflate and
// the rows unfiltered after it. libpng inflates through zlib one row at a time, which keeps
// zlib off its fast path for most of a narrow row; on the long runs of a truth picture zlib's
// copies go a byte at a time, where libdeflate's go a word at a time. A truth picture takes
// less than half as long.
//
// Only what this reader knows is read here: every chunk's checksum matching, the chunks IHDR,
// IDAT (one run), IEND and ancillary ones that do not change the pixels (no tRNS), one zlib
// stream with a 32 KB window that ends exactly with the last row. Anything else returns false
// without a word, for libpng to read with its own behaviour and messages; the rows of what is
// read are the bytes libpng gives. The stream's own checksum over the rows is not computed
// (the chunks' checksums guard the data), as libpng is told to do by the tool.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mattecast {

// The size of the plain grey PNG picture in `data`; false for any other data.
bool PlainGreyPngSize(const uint8_t* data, size_t size, int& width, int& height);

// Decodes the plain grey PNG picture in `data`, of the size PlainGreyPngSize read, into
// `height` rows of `width` bytes at `rows`, `stride` bytes apart; false when the picture does
// not hold together (the rows are then undefined).
bool DecodePlainGreyPng(const uint8_t* data, size_t size, int width, int height, uint8_t* rows,
                        ptrdiff_t stride);

} // namespace mattecast
