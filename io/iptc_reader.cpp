/*
 * Walks the Photoshop resources of a block until the IPTC one turns up, then splits that resource
 * into datasets. Both walks move an offset forward and compare each stored length with the bytes
 * left, so an overrunning length ends the read with false. Records gather in a local list first,
 * which is why a failure halfway leaves the caller's list as it was.
 */
#include "io/iptc_reader.h"

#include <cstring>

namespace vistrel {

namespace {

constexpr char kPhotoshop[] = "Photoshop 3.0"; // followed by a zero byte
constexpr uint16_t kIptcResource = 0x0404;

uint32_t BigEndian(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// IPTC-IIM datasets: 0x1C, record, dataset, 16-bit length (or an extended length).
bool ReadDatasets(const uint8_t* d, size_t n, TVXIPTCInfoList& out) {
    TVXIPTCInfoList found;
    size_t at = 0;
    while (at + 5 <= n && d[at] == 0x1C) {
        const int record = d[at + 1], dataset = d[at + 2];
        uint32_t length = BigEndian(d + at + 3, 2);
        at += 5;
        // With the top bit set, the low 15 bits count the bytes of the real length: 0x8004 means a
        // four-byte length follows. More than four would not fit the 32-bit result.
        if (length & 0x8000) {
            const uint32_t bytes = length & 0x7FFF;
            if (bytes == 0 || bytes > 4 || at + bytes > n) return false;
            length = BigEndian(d + at, static_cast<int>(bytes));
            at += bytes;
        }
        if (length > n - at) return false;
        found.push_back(
            {record, dataset, std::string(reinterpret_cast<const char*>(d + at), length)});
        at += length;
    }
    if (found.empty()) return false;
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

} // namespace

bool ReadIptcBlock(const uint8_t* data, size_t size, TVXIPTCInfoList& list) {
    const size_t header = sizeof kPhotoshop; // with its zero byte
    if (size < header || std::memcmp(data, kPhotoshop, header) != 0) return false;
    size_t at = header;
    while (at + 12 <= size && std::memcmp(data + at, "8BIM", 4) == 0) {
        const uint16_t id = static_cast<uint16_t>(BigEndian(data + at + 4, 2));
        at += 6;
        // A Pascal name padded to an even length.
        size_t nameBytes = 1 + data[at];
        // The count byte belongs to the padded size: an empty name takes 2 bytes, a 4-letter name
        // 1 + 4 = 5, rounded up to 6.
        nameBytes += nameBytes & 1;
        if (at + nameBytes + 4 > size) return false;
        at += nameBytes;
        const uint32_t length = BigEndian(data + at, 4);
        at += 4;
        if (length > size - at) return false;
        if (id == kIptcResource) return ReadDatasets(data + at, length, list);
        // Data is padded to even as well, so a length of 7 advances by 8.
        at += length + (length & 1);
    }
    return false;
}

} // namespace vistrel
