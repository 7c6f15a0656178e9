/*
 * Stretches a picture by copying whole pixels, without blending. StretchNearest picks a row copier
 * for the pixel size and builds the column and row maps once; the bands then only read them.
 * Within a band, a source row that repeats is copied from the previous output row instead of being
 * gathered again.
 */
#include "bitmaps/resample_nearest.h"

#include "bitmaps/row_bands.h"
#include "settings/errors.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vistrel {
namespace {

template <int B> void CopyRow(const uint8_t* in, uint8_t* out, const int* columns, int count) {
    for (int x = 0; x < count; ++x) std::memcpy(out + x * B, in + columns[x], B);
}

// Bits run from the high end of each byte: pixel 10 is byte 1, mask 0x20. The output is cleared
// first because only set bits are written, which also leaves the padding bits of the last byte 0.
void CopyBits(const uint8_t* in, uint8_t* out, const int* columns, int count) {
    const int bytes = (count + 7) / 8;
    std::memset(out, 0, bytes);
    for (int x = 0; x < count; ++x) {
        const int s = columns[x];
        if (in[s >> 3] & (0x80 >> (s & 7))) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
}

using RowCopy = void (*)(const uint8_t*, uint8_t*, const int*, int);

RowCopy RowCopyFor(int bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1: return CopyBits;
    case 8: return CopyRow<1>;
    case 16: return CopyRow<2>;
    case 24: return CopyRow<3>;
    case 32: return CopyRow<4>;
    case 48: return CopyRow<6>;
    default: throw EVXException(vxmFormatNotSupportedForOperation);
    }
}

} // namespace

// Truncates i * ratio: 3 to 6 samples gives 0, 0, 1, 1, 2, 2, and 5 to 2 gives 0, 2. The min
// guards against a product rounded up to sourceCount. An empty source gives all zeros, so callers
// must check for it before reading pixels.
std::vector<int> NearestIndices(int sourceCount, int destCount) {
    std::vector<int> map(std::max(0, destCount));
    if (sourceCount < 1) return map;
    const double ratio = static_cast<double>(sourceCount) / destCount;
    for (int i = 0; i < destCount; ++i)
        map[i] = std::min(sourceCount - 1, static_cast<int>(i * ratio));
    return map;
}

void StretchNearest(const TVXRowPlane& source, const TVXRowPlane& destination, int bitsPerPixel,
                    const std::function<void(int)>& progress) {
    // Chosen before the size check, so an unsupported pixel size raises even for an empty picture.
    const RowCopy copy = RowCopyFor(bitsPerPixel);
    const int dw = destination.width, dh = destination.height;
    if (dw < 1 || dh < 1 || source.width < 1 || source.height < 1) return;
    // Byte offsets for whole-byte pixels, pixel indices for bits.
    std::vector<int> columns = NearestIndices(source.width, dw);
    if (bitsPerPixel > 1)
        for (int& c : columns) c *= bitsPerPixel / 8;
    const std::vector<int> rows = NearestIndices(source.height, dh);
    // Rounds up to whole bytes: 10 one-bit pixels take 2.
    const int64_t rowBytes = (static_cast<int64_t>(dw) * bitsPerPixel + 7) / 8;

    const bool concurrent = source.concurrent && destination.concurrent;
    const int bands = progress ? 1 : BandCountFor(static_cast<int64_t>(dw) * dh, concurrent);
    TVXProgressReporter reporter(progress);
    // Without progress to report in order, bottom-up storage is written upwards.
    const bool upward = !reporter && RowsDescend(destination);
    RunBands(dh, bands, [&](int first, int last) {
        // Kept inside the band, so a band never copies from a row that another thread may still be
        // writing.
        const uint8_t* previous = nullptr;
        int previousRow = -1;
        ForRows(first, last, upward, [&](int y) {
            uint8_t* out = destination.row(y);
            // A source row repeated by an enlargement is copied from the row just written,
            // where that row's address is still valid.
            if (previous && rows[y] == previousRow)
                std::memcpy(out, previous, rowBytes);
            else
                copy(source.row(rows[y]), out, columns.data(), dw);
            // Without concurrent access the row's address may not outlast the next row call, so it
            // is forgotten and the next row is gathered from the source.
            previous = destination.concurrent ? out : nullptr;
            previousRow = rows[y];
            if (reporter) reporter.Report(static_cast<int>(y * 100 / (dh + 0.5)));
        });
    });
}

} // namespace vistrel
