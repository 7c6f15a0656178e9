// Memory for pixel storage: contiguous blocks by allocation mode, segmented storage for
// pictures that find no contiguous block, and a fault hook that lets tests make
// allocations fail.
//
// Allocation modes: 0 process heap only; 1 always the global allocator, zero-initialised;
// 2 the global allocator above 1 MiB, the process heap otherwise (falling back to the
// global allocator when the heap fails). Modes 1 and 2 hand out tagged blocks: a small
// header records which allocator served the block, so FreeBlock returns it to the right
// one. The process heap is operator new[], the global allocator calloc; frame-sized global
// blocks are recycled (zeroed again) rather than returned at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vistrel {

// Tagged blocks above this many bytes fail at once.
inline constexpr int64_t kTaggedBlockLimit = 2147483643;
// Mode 2 takes requests up to this many bytes from the process heap.
inline constexpr int64_t kHeapBlockLimit = 1048575;
// Released global blocks from kBlockCacheMinBytes up are kept for reuse, at most
// kBlockCacheEntries of them and kBlockCacheMaxBytes in all.
inline constexpr int64_t kBlockCacheMinBytes = 1048576;
inline constexpr int64_t kBlockCacheMaxBytes = 134217728;
inline constexpr size_t kBlockCacheEntries = 4;
// Segments beyond the first four are not made smaller than this.
inline constexpr int64_t kMinSegmentBytes = 10485760;

// A block of `size` bytes by `mode`, or null. Addresses are 16-byte aligned. A recycled
// global block comes zeroed like a fresh one unless `zeroReused` is false (for a caller
// that writes every byte before reading any).
[[nodiscard]] uint8_t* AllocateBlock(int64_t size, uint8_t mode, bool zeroReused = true);
// Returns a block of AllocateBlock to its allocator; `mode` is the one it was obtained with.
void FreeBlock(uint8_t* block, uint8_t mode);

// Bytes held by kept blocks; ReleaseCachedBlocks gives them back to the system.
int64_t CachedBlockBytes();
void ReleaseCachedBlocks();

// Segmented storage: `count` segments of `rowsPerSegment` rows each, zero-initialised.
struct TVXSegments {
    int count = 0;
    int rowsPerSegment = 0;
    uint8_t** table = nullptr;
};

// Splits `height` rows of `rowBytes` into 4, 8, 16 ... segments until every segment can
// be obtained; gives up when segments beyond four would fall under kMinSegmentBytes or
// the count reaches `height`. On failure nothing stays allocated.
[[nodiscard]] bool AllocateSegments(int64_t rowBytes, int height, TVXSegments& out);
void FreeSegments(TVXSegments& segments);

// Test hook: every allocation of this module and of the file buffer asks it first.
// failNext makes that many coming allocations fail; failAbove (when >= 0) fails every
// request larger than it.
struct TVXAllocationFaults {
    int failNext = 0;
    int64_t failAbove = -1;
};
TVXAllocationFaults& AllocationFaults();

// True when the fault hook refuses a request of `size` bytes (and counts it).
bool AllocationRefused(int64_t size);

} // namespace vistrel
