#include "settings/global_settings.h"

#include <thread>
#include <unistd.h>

namespace vistrel {

TVXGlobalSettings::TVXGlobalSettings() {
    const unsigned n = std::thread::hardware_concurrency();
    processorCount_ = n > 0 ? static_cast<int>(n) : 1;
}

TVXGlobalSettings::~TVXGlobalSettings() = default;

TVXGlobalSettings& VXGlobalSettings() {
    static TVXGlobalSettings master;
    return master;
}

int64_t PhysicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<int64_t>(pages) * pageSize;
}

} // namespace vistrel
