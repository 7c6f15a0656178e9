#include "tools/batch_grey_png.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

namespace mattecast {

namespace {

constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// libpng's own limit on either side of a picture; larger ones are left to it.
constexpr uint32_t kMaxSide = 1000000;
// The inflated rows of larger pictures are left to libpng, which holds one row at a time.
constexpr uint64_t kMaxInflated = uint64_t{1} << 30;

uint32_t BigEndian(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool Is(const uint8_t* type, const char* name) {
    return std::memcmp(type, name, 4) == 0;
}

int Paeth(int a, int b, int c) {
    const int pa = b > c ? b - c : c - b;
    const int pb = a > c ? a - c : c - a;
    const int pc = a + b - 2 * c > 0 ? a + b - 2 * c : 2 * c - a - b;
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// One row of `count` bytes unfiltered from `in` into `out`, with `up` the row above (already
// unfiltered; null for the first row, which has zeros above it); a pixel is one byte.
bool Unfilter(int filter, const uint8_t* in, const uint8_t* up, uint8_t* out, size_t count) {
    if (up == nullptr) {
        // Zeros above: Up is None, Paeth is Sub, Average halves the left byte alone.
        if (filter == 2) filter = 0;
        if (filter == 4) filter = 1;
    }
    switch (filter) {
    case 0: std::memcpy(out, in, count); return true;
    case 1: {
        uint8_t left = 0;
        for (size_t i = 0; i < count; ++i) left = out[i] = static_cast<uint8_t>(in[i] + left);
        return true;
    }
    case 2:
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(in[i] + up[i]);
        return true;
    case 3: {
        int left = 0;
        for (size_t i = 0; i < count; ++i)
            left = out[i] = static_cast<uint8_t>(in[i] + ((left + (up ? up[i] : 0)) >> 1));
        return true;
    }
    case 4: {
        int left = 0, upLeft = 0;
        for (size_t i = 0; i < count; ++i) {
            left = out[i] = static_cast<uint8_t>(in[i] + Paeth(left, up[i], upLeft));
            upLeft = up[i];
        }
        return true;
    }
    default: return false;
    }
}

struct TDecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

} // namespace

bool PlainGreyPngSize(const uint8_t* data, size_t size, int& width, int& height) {
    if (size < 33 || std::memcmp(data, kSignature, sizeof kSignature) != 0 ||
        BigEndian(data + 8) != 13 || !Is(data + 12, "IHDR"))
        return false;
    const uint32_t w = BigEndian(data + 16), h = BigEndian(data + 20);
    // 8 bits, grey, the one compression, filtering and no interlacing.
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || data[24] != 8 || data[25] != 0 ||
        data[26] != 0 || data[27] != 0 || data[28] != 0 || (uint64_t{w} + 1) * h > kMaxInflated)
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

bool DecodePlainGreyPng(const uint8_t* data, size_t size, int width, int height, uint8_t* rows,
                        ptrdiff_t stride) {
    const size_t rowBytes = static_cast<size_t>(width);
    const size_t inflated = (rowBytes + 1) * static_cast<size_t>(height);
    // The chunks: IDAT's data gathered (where there are several), the rest checked.
    const uint8_t* stream = nullptr;
    size_t streamSize = 0;
    std::vector<uint8_t> gathered;
    bool idatOver = false;
    for (size_t at = 8; at + 12 <= size;) {
        const uint32_t length = BigEndian(data + at);
        const uint8_t* type = data + at + 4;
        if (length > size - at - 12) return false;
        const uint8_t* body = type + 4;
        if (crc32(crc32(0, nullptr, 0), type, length + 4) != BigEndian(body + length)) return false;
        if (Is(type, "IDAT")) {
            if (idatOver) return false;
            if (stream == nullptr) {
                stream = body;
            } else {
                if (gathered.empty()) gathered.assign(stream, stream + streamSize);
                gathered.insert(gathered.end(), body, body + length);
                stream = gathered.data();
            }
            streamSize += length;
        } else {
            if (stream != nullptr) idatOver = true;
            if (Is(type, "IEND")) break;
            // Critical chunks but the header (already read), and transparency, are libpng's.
            if ((type[0] & 0x20) == 0 && !(at == 8 && Is(type, "IHDR"))) return false;
            if (Is(type, "tRNS")) return false;
        }
        at += 12 + static_cast<size_t>(length);
    }
    // The zlib stream: its header (deflate with a 32 KB window, no preset dictionary), the
    // deflate data ending exactly with the last row, then the 4 bytes of its check value,
    // which is not computed. A stream with a smaller window is left to libpng, which holds
    // the stream to it.
    if (stream == nullptr || streamSize < 6 || stream[0] != 0x78 || (stream[1] & 0x20) != 0 ||
        (stream[0] << 8 | stream[1]) % 31 != 0)
        return false;
    const std::unique_ptr<libdeflate_decompressor, TDecompressorFree> inflater(
        libdeflate_alloc_decompressor());
    const std::unique_ptr<uint8_t[]> filtered(new uint8_t[inflated]);
    size_t read = 0, written = 0;
    if (inflater == nullptr ||
        libdeflate_deflate_decompress_ex(inflater.get(), stream + 2, streamSize - 6, filtered.get(),
                                         inflated, &read, &written) != LIBDEFLATE_SUCCESS ||
        read != streamSize - 6 || written != inflated)
        return false;
    const uint8_t* up = nullptr;
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = filtered.get() + static_cast<size_t>(y) * (rowBytes + 1);
        uint8_t* out = rows + y * stride;
        if (!Unfilter(in[0], in + 1, up, out, rowBytes)) return false;
        up = out;
    }
    return true;
}

} // namespace mattecast
