// TVXGlobalSettings: the library's one settings object (defaults read by every layer),
// the plug-in sets, the plug-in log and the per-format engine choice.
#pragma once

#include <cstdint>
#include <string>

#include "settings/resample_filter.h"

namespace vistrel {

class TVXGlobalSettings {
public:
    TVXGlobalSettings();
    ~TVXGlobalSettings();
    TVXGlobalSettings(const TVXGlobalSettings&) = delete;
    TVXGlobalSettings& operator=(const TVXGlobalSettings&) = delete;

    // Settings other layers read, with their values at creation. Readers go through
    // VXGlobalSettings(), the master instance.
    int64_t DefaultFileThreshold = -1; // < 0: derive from physical memory
    bool AllowSegmentedMemory = true;
    bool FileFallback = true;
    std::string TempPath; // empty: the system temporary folder
    int GrayRedWeight = 21, GrayGreenWeight = 71, GrayBlueWeight = 8;
    bool CmykThroughProfiles = true;
    TResampleFilter DefaultResampleFilter = rfFastLinear;
    int ParallelPixelThreshold = 65536;
    int MaxWorkerThreads = 4;
    int QuantizerMethod = -1, QuantizerQuality = -1;
    int DefaultDpiX = 300, DefaultDpiY = 300;

    // Processor cores, measured once at creation.
    int ProcessorCount() const { return processorCount_; }

private:
    int processorCount_ = 1;
};

// The master instance, created on first use and freed at library shut-down.
TVXGlobalSettings& VXGlobalSettings();

// Total physical memory in bytes, or 0 when it cannot be read.
int64_t PhysicalMemoryBytes();

} // namespace vistrel
