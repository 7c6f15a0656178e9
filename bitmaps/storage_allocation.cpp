#include "bitmaps/storage_allocation.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace vistrel {

namespace {

// The tag sits in the first byte of a 16-byte header, so the caller's address keeps the
// alignment that float and 16-bit rows need.
constexpr int64_t kTagBytes = 16;
enum : uint8_t { kTagHeap = 1, kTagGlobal = 2 };

uint8_t* HeapAlloc(int64_t size) {
    if (AllocationRefused(size)) return nullptr;
    return new (std::nothrow) uint8_t[static_cast<size_t>(size)];
}

uint8_t* GlobalAlloc(int64_t size) {
    if (AllocationRefused(size)) return nullptr;
    return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
}

} // namespace

TVXAllocationFaults& AllocationFaults() {
    static TVXAllocationFaults faults;
    return faults;
}

bool AllocationRefused(int64_t size) {
    TVXAllocationFaults& f = AllocationFaults();
    if (f.failNext > 0) {
        --f.failNext;
        return true;
    }
    return f.failAbove >= 0 && size > f.failAbove;
}

uint8_t* AllocateBlock(int64_t size, uint8_t mode) {
    if (size <= 0 || static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max() / 2)
        return nullptr;
    if (mode == 0) return HeapAlloc(size);
    if (size > kTaggedBlockLimit) return nullptr;
    const int64_t total = size + kTagBytes;
    uint8_t* raw = nullptr;
    uint8_t tag = kTagGlobal;
    if (mode == 2 && size <= kHeapBlockLimit) {
        raw = HeapAlloc(total);
        tag = kTagHeap;
    }
    if (raw == nullptr) {
        raw = GlobalAlloc(total);
        tag = kTagGlobal;
    }
    if (raw == nullptr) return nullptr;
    raw[0] = tag;
    return raw + kTagBytes;
}

void FreeBlock(uint8_t* block, uint8_t mode) {
    if (block == nullptr) return;
    if (mode == 0) {
        delete[] block;
        return;
    }
    uint8_t* raw = block - kTagBytes;
    if (raw[0] == kTagHeap)
        delete[] raw;
    else
        std::free(raw);
}

bool AllocateSegments(int64_t rowBytes, int height, TVXSegments& out) {
    out = {};
    if (rowBytes <= 0 || height <= 0) return false;
    for (int64_t segments = 4;; segments *= 2) {
        const int64_t rowsPerSegment = (height + segments - 1) / segments;
        const int64_t segmentBytes = rowBytes * rowsPerSegment;
        if (segmentBytes < kMinSegmentBytes && segments > 4) return false;
        auto** table = static_cast<uint8_t**>(
            AllocationRefused(segments * int64_t{sizeof(uint8_t*)})
                ? nullptr
                : std::calloc(static_cast<size_t>(segments), sizeof(uint8_t*)));
        bool complete = table != nullptr;
        for (int64_t i = 0; complete && i < segments; ++i) {
            table[i] = GlobalAlloc(segmentBytes);
            complete = table[i] != nullptr;
        }
        if (complete) {
            out.count = static_cast<int>(segments);
            out.rowsPerSegment = static_cast<int>(rowsPerSegment);
            out.table = table;
            return true;
        }
        if (table != nullptr) {
            for (int64_t i = 0; i < segments; ++i) std::free(table[i]);
            std::free(table);
        }
        if (segments * 2 >= height) return false;
    }
}

void FreeSegments(TVXSegments& segments) {
    if (segments.table != nullptr) {
        for (int i = 0; i < segments.count; ++i) std::free(segments.table[i]);
        std::free(segments.table);
    }
    segments = {};
}

} // namespace vistrel
