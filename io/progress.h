// The progress record handed to every reader, and the I/O work kinds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace vistrel {

// Kinds of I/O work reported to the view, in their fixed order.
enum TVXIOWorkType : int {
    vxftBeforeLoad = 0,
    vxftAfterLoad = 1,
    vxftBeforeSave = 2,
    vxftAfterSave = 3,
    vxftBeforeAcquire = 4,
    vxftAfterAcquire = 5,
    vxftBeforeOther = 6,
    vxftAfterOther = 7,
    vxftAborted = 8,
};

// Progress in percent, 0 to 100, with the sender first.
using TVXProgressEvent = std::function<void(void* sender, int percent)>;

// What a reader needs to report progress and to learn that it should stop. `aborting` is the
// I/O component's WorkAborted flag: readers set it on failure and stop when it is set (another
// thread may set it to cancel a background read).
struct TProgressRecord {
    TVXProgressEvent handler; // the component's DoProgress
    void* sender = nullptr;
    double per = 0;      // percent per unit of work (per row for the JPEG reader)
    int64_t counter = 0; // units done
    int lastPercent = -1;
    std::atomic<bool>* aborting = nullptr;

    bool Aborted() const { return aborting && aborting->load(std::memory_order_relaxed); }
    void Abort() {
        if (aborting) aborting->store(true, std::memory_order_relaxed);
    }
    // Reports Trunc(counter x per) when it differs from the last value reported; an
    // exception from the handler is swallowed.
    void Report() {
        const int percent = static_cast<int>(static_cast<double>(counter) * per);
        if (percent == lastPercent) return;
        lastPercent = percent;
        if (!handler) return;
        try {
            handler(sender, percent);
        } catch (...) {
        }
    }
};

} // namespace vistrel
