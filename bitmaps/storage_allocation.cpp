/*
 * Allocates pixel memory either as one block or as a table of equal segments. Mode 0 blocks come
 * straight from new[]; blocks of other modes carry a header whose tag tells FreeBlock how to
 * release them, so a block must be freed with the same kind of mode, zero or not, as it was
 * allocated with. Large calloc blocks go to a mutex-guarded cache on release, and AllocateBlock
 * looks there before asking the system. New requests first pass AllocationRefused, which can make
 * them fail on purpose.
 */
#include "bitmaps/storage_allocation.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <limits>
#include <new>

namespace vistrel {

namespace {

// The tag sits in the first byte of a 16-byte header, so the caller's address keeps the
// alignment that float and 16-bit rows need; bytes 8 to 15 hold the block's total size.
constexpr int64_t kTagBytes = 16;
enum : uint8_t { kTagHeap = 1, kTagGlobal = 2 };

// The bytes are left uninitialised, unlike those of GlobalAlloc, and the block must go back
// through delete[].
uint8_t* HeapAlloc(int64_t size) {
    if (AllocationRefused(size)) return nullptr;
    return new (std::nothrow) uint8_t[static_cast<size_t>(size)];
}

uint8_t* GlobalAlloc(int64_t size) {
    if (AllocationRefused(size)) return nullptr;
    return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
}

// Released global blocks of frame size kept for the next request of the same size: a
// picture converted or copied every frame then finds its memory mapped and warm instead
// of faulting in fresh pages. The newest blocks are kept; a reused block is zeroed again
// unless its caller overwrites every byte.
class TVXBlockCache {
public:
    ~TVXBlockCache() {
        for (const Entry& e : entries_) Release(e);
    }

    uint8_t* Take(int64_t total, bool zero) {
        if (total < kBlockCacheMinBytes) return nullptr;
        std::lock_guard lock(mutex_);
        // Walks from the newest entry to the oldest and accepts an exact size match alone, so the
        // total stored in the header stays true for the reused block.
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (it->total != total) continue;
            uint8_t* raw = it->raw;
            // A reverse iterator's base() is one element past the one it refers to; stepping on
            // first makes base() land on the entry just matched.
            entries_.erase(std::next(it).base());
            bytes_ -= total;
            // Must come before the memset, which AddressSanitizer would otherwise report as a
            // write to poisoned memory.
            Unpoison(raw, total);
            if (zero) std::memset(raw, 0, static_cast<size_t>(total));
            return raw;
        }
        return nullptr;
    }

    // Keeps `raw`, or frees it when it is too small or too large to keep.
    void Give(uint8_t* raw, int64_t total) {
        if (total < kBlockCacheMinBytes || total > kBlockCacheMaxBytes) {
            std::free(raw);
            return;
        }
        std::lock_guard lock(mutex_);
        // Evicts from the oldest end until both limits hold. The loop ends because an empty cache
        // has bytes_ at 0 and `total` alone fits the byte limit.
        while (!entries_.empty() &&
               (entries_.size() >= kBlockCacheEntries || bytes_ + total > kBlockCacheMaxBytes)) {
            Release(entries_.front());
            bytes_ -= entries_.front().total;
            entries_.erase(entries_.begin());
        }
        Poison(raw, total);
        entries_.push_back({raw, total});
        bytes_ += total;
    }

    int64_t Bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_) Release(e);
        entries_.clear();
        bytes_ = 0;
    }

private:
    struct Entry {
        uint8_t* raw;
        int64_t total;
    };

    // Under AddressSanitizer a kept block stays unreadable, so a use after release is
    // still caught.
    static void Poison([[maybe_unused]] uint8_t* raw, [[maybe_unused]] int64_t total) {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(raw, static_cast<size_t>(total));
#endif
    }
    static void Unpoison([[maybe_unused]] uint8_t* raw, [[maybe_unused]] int64_t total) {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(raw, static_cast<size_t>(total));
#endif
    }
    static void Release(const Entry& e) {
        Unpoison(e.raw, e.total);
        std::free(e.raw);
    }

    std::mutex mutex_;
    std::vector<Entry> entries_; // oldest first
    int64_t bytes_ = 0;
};

TVXBlockCache& BlockCache() {
    static TVXBlockCache cache;
    return cache;
}

} // namespace

int64_t CachedBlockBytes() {
    return BlockCache().Bytes();
}

void ReleaseCachedBlocks() {
    BlockCache().Clear();
}

TVXAllocationFaults& AllocationFaults() {
    static TVXAllocationFaults faults;
    return faults;
}

bool AllocationRefused(int64_t size) {
    TVXAllocationFaults& f = AllocationFaults();
    // A countdown of requests, not of blocks: with failNext at 1, a small mode 2 block loses its
    // heap attempt here and can still be served by the global path. A negative failAbove turns the
    // size limit off.
    if (f.failNext > 0) {
        --f.failNext;
        return true;
    }
    return f.failAbove >= 0 && size > f.failAbove;
}

uint8_t* AllocateBlock(int64_t size, uint8_t mode, bool zeroReused) {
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
        tag = kTagGlobal;
        // Asked before the cache is tried, so a forced failure also applies when a kept block
        // would have fitted.
        if (AllocationRefused(total)) return nullptr;
        raw = BlockCache().Take(total, zeroReused);
        if (raw == nullptr) raw = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total), 1));
    }
    if (raw == nullptr) return nullptr;
    // Written for reused blocks as well, since zeroing clears the old header. A size of 100 gives
    // a total of 116, and the caller's address is raw + 16.
    raw[0] = tag;
    std::memcpy(raw + 8, &total, sizeof total);
    return raw + kTagBytes;
}

void FreeBlock(uint8_t* block, uint8_t mode) {
    if (block == nullptr) return;
    if (mode == 0) {
        delete[] block;
        return;
    }
    uint8_t* raw = block - kTagBytes;
    if (raw[0] == kTagHeap) {
        delete[] raw;
        return;
    }
    // Read before Give, which may free the block or poison it, header included.
    int64_t total;
    std::memcpy(&total, raw + 8, sizeof total);
    BlockCache().Give(raw, total);
}

bool AllocateSegments(int64_t rowBytes, int height, TVXSegments& out) {
    out = {};
    if (rowBytes <= 0 || height <= 0) return false;
    // Each failed round doubles the number of segments, so that smaller pieces may fit where
    // larger ones did not. The first round, with 4, is tried whatever the segment size.
    for (int64_t segments = 4;; segments *= 2) {
        // Rounded up so that the segments cover all rows: 10 rows in 4 segments give 13 / 4 = 3
        // rows each, and the last segment is partly unused.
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
            // The table came zeroed from calloc, so entries the loop never reached are null and
            // free ignores them.
            for (int64_t i = 0; i < segments; ++i) std::free(table[i]);
            std::free(table);
        }
        // Stops before the segment count would reach the height: for 10 rows, 4 may grow to 8, but
        // 8 may not grow to 16.
        if (segments * 2 >= height) return false;
    }
}

void FreeSegments(TVXSegments& segments) {
    if (segments.table != nullptr) {
        for (int i = 0; i < segments.count; ++i) std::free(segments.table[i]);
        std::free(segments.table);
    }
    // Clearing the fields makes a second call on the same object harmless.
    segments = {};
}

} // namespace vistrel
