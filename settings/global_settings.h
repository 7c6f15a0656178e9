// TVXGlobalSettings: the library's one settings object (defaults read by every layer),
// the plug-in sets, the plug-in log and the per-format engine choice.
//
// One master instance, the global one, holds the settings: it is created on the first call
// of VXGlobalSettings() (before any other instance, since every other instance asks for it
// first) and freed by VistrelShutdown() (library_lifetime.h). Every instance enters a
// process-wide list in creation order and leaves it when destroyed. Operations called on an
// instance that is not the master act on the master; only OnLoadPlugIn belongs to each
// instance. Plug-in sets and engine choices may be read and changed from any thread; the
// plug-in log has a lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "settings/plugin_set.h"
#include "settings/resample_filter.h"

namespace vistrel {

class TVXGlobalSettings;

// Appends `message` and CR LF to the master's plug-in log (after an empty line when
// `blankLineFirst` and the log is not empty). Does nothing when no master exists, the log
// is off, or the log already holds more than 10000 characters. Safe from any thread.
void AppendPluginLog(const std::string& message, bool blankLineFirst = false);

// Frees the master instance; VistrelShutdown() calls it after unloading the plug-ins.
void FreeGlobalSettings();

// Asked before a plug-in file is loaded: the handler may change `path` or clear `allow`.
// `sender` is the master instance.
using TVXLoadPlugInEvent = std::function<void(TVXGlobalSettings& sender, TVXPlugIn plugIn,
                                              std::string& path, bool& allow)>;

// Whether the format registry holds a reader with the given id; the I/O layer installs it.
using TVXReaderLookup = bool (*)(int readerId);

struct TVXVersion {
    std::string VersionStr;      // the library's version, "15.5.0"
    std::string DateStr;         // the build date in the locale's short date form
    std::string VXLibVersionStr; // the plug-in version this build expects, "10.0.0.0"
};

// The library's version and build date, and the plug-in version this build expects.
inline constexpr const char* kVistrelVersion = "15.5.0";
inline constexpr int kBuildYear = 2026, kBuildMonth = 11, kBuildDay = 5;
inline constexpr const char* kExpectedPlugInVersion = "10.0.0.0";

// Lines of VersionReport: 0 to kVersionReportLines - 1.
inline constexpr int kVersionReportLines = 15;

// WindowsVersion code of a system that is none of the listed Windows versions.
inline constexpr int kOtherSystemVersion = 12;

class TVXGlobalSettings {
public:
    // A further instance; the master is created first if it does not exist yet.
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
    // The CMYK profile (an ICC file) of that path; empty: none, the formulas apply.
    std::string CmykProfileFile;
    TResampleFilter DefaultResampleFilter = rfFastLinear;
    int ParallelPixelThreshold = 65536;
    int MaxWorkerThreads = 4;
    int QuantizerMethod = -1, QuantizerQuality = -1;
    int DefaultDpiX = 300, DefaultDpiY = 300;

    // Further published settings with their defaults; the program leaves them unchanged.
    TResampleFilter DefaultPreviewsZoomFilter = rfFastLinear;
    bool EnableTheming = true;
    int ThumbnailSize = 250;
    int CustomHintTimeout = 10000; // milliseconds
    int MaxImageEMFSize = 8000;
    int GuidelineCount = 5;
    int MeasureDecimalPlaces = 2;
    int LayerFastDrawingEffects = 439;
    int ClipboardCopyFormats = 3;

    // The operating-system version code, set at creation: 12 ("anything else") on Linux.
    int WindowsVersion = kOtherSystemVersion;

    // Permission handler of this instance (not forwarded).
    TVXLoadPlugInEvent OnLoadPlugIn;

    // Processor cores, measured once at creation.
    int ProcessorCount() const { return Master().processorCount_; }
    // True for the global instance, which holds the settings.
    bool IsMaster() const { return master_; }

    // Loads the plug-ins of `set` that are not active yet (the empty set means all) from
    // `source`: a module file (ends in ".so"), a folder, or empty for the system's search.
    // Never raises for a missing or failing plug-in. Returns ActivePlugins().
    TVXPlugIns LoadPlugins(const std::string& source, TVXPlugIns set);
    // LoadPlugins from the program's folder when `useProgramFolder` is on and this code runs
    // in the program itself, else from the system's search.
    TVXPlugIns LoadPluginsBesideExe(TVXPlugIns set, bool useProgramFolder);
    // Whether every member of `set` is usable (false for the empty set). Each member is
    // probed from the program folder at most once without raising; with `raise` the
    // loaders are asked again and raise EVXException when they fail.
    [[nodiscard]] bool PluginsAvailable(TVXPlugIns set, bool raise);

    TVXPlugIns ActivePlugins() const;
    void SetActivePlugins(TVXPlugIns set);
    // Adds `set` to ActivePlugins in one step; the loaders call it.
    void AddActivePlugins(TVXPlugIns set);
    // Plug-ins ever passed to LoadPlugins or probed by PluginsAvailable.
    TVXPlugIns RequestedPlugins() const;

    bool PluginLogEnabled() const;
    void SetPluginLogEnabled(bool on);
    // The plug-in log: lines ended by CR LF.
    std::string PluginLog() const;

    // Asks the OnLoadPlugIn handlers of all instances, in creation order, whether `plugIn`
    // may be loaded from `source` (which they may change). The first refusal is logged as
    // "<source>: Loading blocked" and ends the walk.
    [[nodiscard]] bool LoadPlugInPermitted(TVXPlugIn plugIn, std::string& source);

    // The engine that reads format `index` (TVXEngineFormat); vxenNone outside 0 to 6.
    // `reResolve` forgets the cached answer; `flag` means, for PDF, try the plug-in even
    // for a native request and never choose native, and for WebP, platform codecs allowed.
    TVXImagingEngine ActiveEngine(int index, bool reResolve = false, bool flag = false);
    // The requested engine of format `index`; outside 0 to 6 raises "Unexpected Error"
    // 11035 (read) or 11036 (write). Setting clears the resolved engine.
    TVXImagingEngine Engine(int index) const;
    void SetEngine(int index, TVXImagingEngine engine);
    TVXImagingEngine JPEGEngine() const { return Engine(vxefJPEG); }
    void SetJPEGEngine(TVXImagingEngine e) { SetEngine(vxefJPEG, e); }
    TVXImagingEngine PNGEngine() const { return Engine(vxefPNG); }
    void SetPNGEngine(TVXImagingEngine e) { SetEngine(vxefPNG, e); }
    TVXImagingEngine JPEG2000Engine() const { return Engine(vxefJPEG2000); }
    void SetJPEG2000Engine(TVXImagingEngine e) { SetEngine(vxefJPEG2000, e); }
    TVXImagingEngine CameraRawEngine() const { return Engine(vxefCameraRaw); }
    void SetCameraRawEngine(TVXImagingEngine e) { SetEngine(vxefCameraRaw, e); }
    TVXImagingEngine PDFEngine() const { return Engine(vxefPDF); }
    void SetPDFEngine(TVXImagingEngine e) { SetEngine(vxefPDF, e); }
    TVXImagingEngine WebPEngine() const { return Engine(vxefWebP); }
    void SetWebPEngine(TVXImagingEngine e) { SetEngine(vxefWebP, e); }
    TVXImagingEngine HeifEngine() const { return Engine(vxefHeif); }
    void SetHeifEngine(TVXImagingEngine e) { SetEngine(vxefHeif, e); }

    TVXVersion VistrelVersion() const;
    // Line `line` (0 to 14) of the version and plug-in report; empty for other lines.
    // Lines about plug-ins that are not active probe them (PluginsAvailable).
    std::string VersionReport(int line);

private:
    struct TMasterTag {};
    explicit TVXGlobalSettings(TMasterTag);
    friend TVXGlobalSettings& VXGlobalSettings();
    friend void AppendPluginLog(const std::string& message, bool blankLineFirst);
    friend void FreeGlobalSettings();

    TVXGlobalSettings& Master();
    const TVXGlobalSettings& Master() const;
    void EnterInstanceList();
    TVXImagingEngine ResolveCodecEngine(int index, bool reResolve);
    TVXImagingEngine ResolvePdfEngine(bool flag);
    TVXImagingEngine ResolveWebPEngine(bool flag);
    TVXImagingEngine ResolveHeifEngine();

    bool master_ = false;
    int processorCount_ = 1;
    std::atomic<uint8_t> requestedPlugins_{0};
    std::atomic<uint8_t> activePlugins_{0};
    std::atomic<uint8_t> requestedEngine_[kEngineFormatCount] = {};
    std::atomic<uint8_t> resolvedEngine_[kEngineFormatCount] = {};
    bool pluginLogEnabled_ = false; // guarded by the log lock
    std::string pluginLog_;         // guarded by the log lock
};

// The master instance, created on first use; after VistrelShutdown() the next call creates
// a fresh one.
TVXGlobalSettings& VXGlobalSettings();

// Installs the format registry's reader lookup (nullptr: no readers).
void SetFormatReaderLookup(TVXReaderLookup lookup);

// Total physical memory in bytes, or 0 when it cannot be read.
int64_t PhysicalMemoryBytes();

} // namespace vistrel
