/*
 * Holds the settings shared by the whole process. One master instance, created on first use,
 * carries the plug-in sets, the plug-in log and the engine choices; other instances reach them
 * through Master() and join a list so that their OnLoadPlugIn handlers are asked too. Loading
 * marks plug-ins as requested, and as active once they work; the engine resolvers combine those
 * sets with the caller's request, the codec table and the registered readers, and the version
 * report prints the outcome. Plug-in sets and engine choices are atomics, while the instance list
 * and the log each have a mutex.
 */
#include "settings/global_settings.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "settings/errors.h"
#include "settings/module_loader.h"
#include "settings/plugin_loaders.h"

namespace vistrel {

namespace {

// Lock order: creation lock, then instance lock or log lock; never the other way round.
std::mutex gCreationLock;
std::mutex gInstanceLock;
// Guards the log text and its switch, and also keeps the master alive while a message is appended.
std::mutex gLogLock;
// Atomic so that VXGlobalSettings can return an existing master without taking a lock.
std::atomic<TVXGlobalSettings*> gMaster{nullptr};
std::vector<TVXGlobalSettings*>* gInstances = nullptr; // creation order; guarded by gInstanceLock
std::atomic<TVXReaderLookup> gReaderLookup{nullptr};

// Tested before a message is added, so the log can pass the limit by one message and then stops
// growing.
constexpr size_t kPluginLogLimit = 10000;

// Engine capabilities of the formats resolved by the common rule. The JPEG codec
// (libjpeg) is linked into the library; PNG, JPEG 2000 and raw have no native codec. The
// platform codec column follows the library's rules even though Linux has no such codecs.
struct TCodecCapabilities {
    bool native, platform, legacy;
};
// Indexed by the engine format number, so the rows must keep the order of the vxef values.
constexpr std::array<TCodecCapabilities, 4> kCodecCapabilities = {{
    {true, true, false},   // JPEG
    {false, true, false},  // PNG
    {false, false, false}, // JPEG 2000
    {false, true, true},   // camera raw
}};

// Reader ids of the format registry that serve as legacy engines.
constexpr int kPdfReaderIds[] = {8196, 9222};
constexpr int kWebPReaderId = 8202;
constexpr int kHeifReaderId = 8197;

// Raised with message number 0, which the table does not know, so the text becomes "Unexpected
// Error (#11035)".
constexpr int kEngineReadError = 11035;
constexpr int kEngineWriteError = 11036;

bool HasReader(int id) {
    // Read once into a local, so that a change from another thread cannot slip in between the null
    // test and the call. Without a lookup no reader counts as present.
    const TVXReaderLookup lookup = gReaderLookup.load();
    return lookup && lookup(id);
}

// An automatic request matches every candidate, so the order in which a resolver tries its engines
// is the order of preference.
bool IsAutoOr(TVXImagingEngine request, TVXImagingEngine engine) {
    return request == vxenAuto || request == engine;
}

// Loaders of plug-ins outside the program's road: no such plug-in exists for this system.
bool LoadUnavailablePlugIn(TVXPlugIn plugIn, bool raise) {
    if (raise) {
        // Indexed by the plug-in's enum value, so the names must follow the order of TVXPlugIn.
        static constexpr const char* kNames[] = {"VXLib",       "Ombrix",   "VXLang", "PDFium",
                                                 "ImageMagick", "SevenZip", "WebP",   "LibHeif"};
        throw EVXException(
            Format("The %s plug-in is not available on this system", kNames[plugIn]));
    }
    return false;
}

// The version text of a plug-in outside the program's road; these report none.
std::string PlugInVersionText(TVXPlugIn) {
    return {};
}

} // namespace

// Runs while VXGlobalSettings holds the creation lock, so unlike the public constructor it must
// not call that function: the mutex is not recursive and would deadlock.
TVXGlobalSettings::TVXGlobalSettings(TMasterTag)
    : master_(true) {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; that is taken as one processor.
    processorCount_ = n > 0 ? static_cast<int>(n) : 1;
    EnterInstanceList();
}

TVXGlobalSettings::TVXGlobalSettings() {
    (void)VXGlobalSettings(); // the master always precedes every other instance
    EnterInstanceList();
}

TVXGlobalSettings::~TVXGlobalSettings() {
    std::lock_guard lock(gInstanceLock);
    if (!gInstances) return;
    std::erase(*gInstances, this);
    // The last instance to go frees the list, and EnterInstanceList makes a new one when needed.
    if (gInstances->empty()) {
        delete gInstances;
        gInstances = nullptr;
    }
}

void TVXGlobalSettings::EnterInstanceList() {
    std::lock_guard lock(gInstanceLock);
    if (!gInstances) gInstances = new std::vector<TVXGlobalSettings*>;
    gInstances->push_back(this);
}

// The way from any instance to the shared state; when no master exists yet, the call creates it.
TVXGlobalSettings& TVXGlobalSettings::Master() {
    return master_ ? *this : VXGlobalSettings();
}
const TVXGlobalSettings& TVXGlobalSettings::Master() const {
    return master_ ? *this : VXGlobalSettings();
}

TVXGlobalSettings& VXGlobalSettings() {
    // Fast path without a lock: the acquire pairs with the release store below, so a thread that
    // sees the pointer also sees the finished object.
    if (TVXGlobalSettings* master = gMaster.load(std::memory_order_acquire)) return *master;
    std::lock_guard lock(gCreationLock);
    // Read again under the lock, since another thread may have created the master after the first
    // test.
    TVXGlobalSettings* master = gMaster.load(std::memory_order_acquire);
    if (!master) {
        master = new TVXGlobalSettings(TVXGlobalSettings::TMasterTag{});
        gMaster.store(master, std::memory_order_release);
    }
    return *master;
}

void FreeGlobalSettings() {
    // Held until the old master is deleted, so no thread can create a new one meanwhile. A later
    // VXGlobalSettings call starts over with a fresh master.
    std::lock_guard creation(gCreationLock);
    TVXGlobalSettings* master;
    {
        std::lock_guard log(gLogLock); // no append may run on the instance being freed
        // Once the pointer is null, AppendPluginLog finds no master and drops its message. The log
        // lock ends with this block, before the destructor takes the instance lock.
        master = gMaster.exchange(nullptr);
    }
    delete master;
}

// Plug-in sets.

TVXPlugIns TVXGlobalSettings::ActivePlugins() const {
    return TVXPlugIns::FromBits(Master().activePlugins_.load());
}

void TVXGlobalSettings::SetActivePlugins(TVXPlugIns set) {
    Master().activePlugins_ = set.Bits();
}

void TVXGlobalSettings::AddActivePlugins(TVXPlugIns set) {
    // An atomic OR, so plug-ins added by two threads at once are both kept; SetActivePlugins
    // replaces the whole set instead.
    Master().activePlugins_.fetch_or(set.Bits());
}

TVXPlugIns TVXGlobalSettings::RequestedPlugins() const {
    return TVXPlugIns::FromBits(Master().requestedPlugins_.load());
}

TVXPlugIns TVXGlobalSettings::LoadPlugins(const std::string& source, TVXPlugIns set) {
    TVXGlobalSettings& m = Master();
    // An empty set means every plug-in here, whereas PluginsAvailable answers false to it.
    if (set.Empty()) set = TVXPlugIns::All();
    // Plug-ins already active are not loaded a second time.
    const auto wanted = [&](TVXPlugIn p) {
        return set.Contains(p) && !m.ActivePlugins().Contains(p);
    };
    if (wanted(vxpiOmbrix)) EnsureOmbrix(source, false);
    if (wanted(vxpiVXLib)) EnsureVXLib(source, false);
    for (TVXPlugIn p : {vxpiLanguages, vxpiPDFium, vxpiImageMagick, vxpiSevenZip, vxpiWebP})
        if (wanted(p) && LoadUnavailablePlugIn(p, false)) m.AddActivePlugins({p});
    // The whole set is marked, also the plug-ins that failed to load, so a later PluginsAvailable
    // without `raise` does not try them again.
    m.requestedPlugins_.fetch_or(set.Bits());
    // Gives everything active now, not only the plug-ins asked for in this call.
    return m.ActivePlugins();
}

TVXPlugIns TVXGlobalSettings::LoadPluginsBesideExe(TVXPlugIns set, bool useProgramFolder) {
    // Code running inside a library module passes an empty source instead of the program's folder.
    const bool fromProgram = useProgramFolder && !InsideLibraryModule();
    return LoadPlugins(fromProgram ? ProgramFolder() : std::string(), set);
}

// True only when the set is not empty and each plug-in in it is active. The question itself may
// load plug-ins, and with `raise` a failing load can throw.
bool TVXGlobalSettings::PluginsAvailable(TVXPlugIns set, bool raise) {
    TVXGlobalSettings& m = Master();
    bool result = !set.Empty();
    // Without `raise` a plug-in is tried only until it has been requested once; after that the
    // active set alone decides. With `raise` the attempt is repeated, so that the caller gets the
    // error.
    const auto probe = [&](TVXPlugIn p) { return raise || !m.RequestedPlugins().Contains(p); };
    const auto active = [&](TVXPlugIn p) { return m.ActivePlugins().Contains(p); };

    // Without raising, the program folder is searched; with raising, the system's search.
    if (set.Contains(vxpiOmbrix)) {
        if (probe(vxpiOmbrix)) EnsureOmbrixBesideExe(!raise, raise);
        if (!active(vxpiOmbrix)) result = false;
    }
    if (set.Contains(vxpiVXLib)) {
        if (probe(vxpiVXLib)) EnsureVXLibBesideExe(!raise, raise);
        if (!active(vxpiVXLib)) result = false;
    }
    for (TVXPlugIn p : {vxpiLanguages, vxpiPDFium}) {
        if (!set.Contains(p)) continue;
        if (probe(p) && LoadUnavailablePlugIn(p, raise)) m.AddActivePlugins({p});
        if (!active(p)) result = false;
    }
    if (set.Contains(vxpiImageMagick)) {
        // The additional test on the active set skips the loader, and with it the exception, for a
        // plug-in already marked active.
        if (probe(vxpiImageMagick) && !active(vxpiImageMagick) &&
            LoadUnavailablePlugIn(vxpiImageMagick, raise))
            m.AddActivePlugins({vxpiImageMagick});
        if (!active(vxpiImageMagick)) result = false;
    }
    for (TVXPlugIn p : {vxpiSevenZip, vxpiWebP}) {
        if (!set.Contains(p)) continue;
        if (probe(p) && LoadUnavailablePlugIn(p, raise)) m.AddActivePlugins({p});
        if (!active(p)) result = false;
    }
    // There is no loader for this one, so a set that contains it is reported as unavailable.
    if (set.Contains(vxpiHeif)) result = false;
    // Marked after the attempts, because `probe` reads this set. When a load throws, the line is
    // not reached and the set stays unmarked.
    m.requestedPlugins_.fetch_or(set.Bits());
    return result;
}

// Plug-in log and permission.

bool TVXGlobalSettings::PluginLogEnabled() const {
    std::lock_guard lock(gLogLock);
    return Master().pluginLogEnabled_;
}

void TVXGlobalSettings::SetPluginLogEnabled(bool on) {
    // Resolved before the log lock is taken: creating the master needs the creation lock, which
    // comes first in the lock order.
    TVXGlobalSettings& m = Master();
    std::lock_guard lock(gLogLock);
    m.pluginLogEnabled_ = on;
}

std::string TVXGlobalSettings::PluginLog() const {
    const TVXGlobalSettings& m = Master();
    std::lock_guard lock(gLogLock);
    return m.pluginLog_;
}

void AppendPluginLog(const std::string& message, bool blankLineFirst) {
    std::lock_guard lock(gLogLock);
    // Reads the pointer directly instead of calling VXGlobalSettings, so logging neither creates a
    // master nor needs the creation lock. Without a master, or with the log off, the message is
    // dropped.
    TVXGlobalSettings* master = gMaster.load(std::memory_order_acquire);
    if (!master || !master->pluginLogEnabled_) return;
    std::string& log = master->pluginLog_;
    if (log.size() > kPluginLogLimit) return;
    // The blank line only separates entries, so an empty log does not begin with one.
    if (blankLineFirst && !log.empty()) log += "\r\n";
    log += message;
    log += "\r\n";
}

bool TVXGlobalSettings::LoadPlugInPermitted(TVXPlugIn plugIn, std::string& source) {
    TVXGlobalSettings& m = Master();
    // Handlers are copied first, so they run without the instance lock held and may
    // create or free instances themselves.
    std::vector<TVXLoadPlugInEvent> handlers;
    {
        std::lock_guard lock(gInstanceLock);
        if (gInstances)
            for (TVXGlobalSettings* instance : *gInstances)
                if (instance->OnLoadPlugIn) handlers.push_back(instance->OnLoadPlugIn);
    }
    // With no handler installed the load is permitted. Handlers are asked in the creation order of
    // their instances, and the first refusal ends the round and is logged.
    bool allow = true;
    for (const TVXLoadPlugInEvent& handler : handlers) {
        handler(m, plugIn, source, allow);
        if (!allow) {
            AppendPluginLog(source + ": Loading blocked");
            break;
        }
    }
    return allow;
}

// Engines.

TVXImagingEngine TVXGlobalSettings::Engine(int index) const {
    if (index < 0 || index >= kEngineFormatCount) throw EVXException(0, kEngineReadError);
    // Gives the engine as requested, which may be automatic; ActiveEngine gives the one really
    // chosen.
    return static_cast<TVXImagingEngine>(Master().requestedEngine_[index].load());
}

void TVXGlobalSettings::SetEngine(int index, TVXImagingEngine engine) {
    if (index < 0 || index >= kEngineFormatCount) throw EVXException(0, kEngineWriteError);
    TVXGlobalSettings& m = Master();
    m.requestedEngine_[index] = engine;
    // Drops the remembered choice, so the next ActiveEngine call resolves the new request.
    m.resolvedEngine_[index] = vxenAuto;
}

// `reResolve` matters only to the four codec formats, which remember their choice; `flag` only to
// PDF and WebP. An unknown index gives vxenNone, where Engine raises.
TVXImagingEngine TVXGlobalSettings::ActiveEngine(int index, bool reResolve, bool flag) {
    TVXGlobalSettings& m = Master();
    switch (index) {
    case vxefJPEG:
    case vxefPNG:
    case vxefJPEG2000:
    case vxefCameraRaw: return m.ResolveCodecEngine(index, reResolve);
    case vxefPDF: return m.ResolvePdfEngine(flag);
    case vxefWebP: return m.ResolveWebPEngine(flag);
    case vxefHeif: return m.ResolveHeifEngine();
    default: return vxenNone;
    }
}

TVXImagingEngine TVXGlobalSettings::ResolveCodecEngine(int index, bool reResolve) {
    auto e = static_cast<TVXImagingEngine>(resolvedEngine_[index].load());
    if (reResolve || e == vxenAuto)
        e = static_cast<TVXImagingEngine>(requestedEngine_[index].load());
    const TCodecCapabilities& caps = kCodecCapabilities[index];
    // An engine the format has no codec for falls back to automatic, for example native for PNG. A
    // request for the plug-in is kept even when the plug-in is not loaded.
    if ((e == vxenNative && !caps.native) || (e == vxenWIC && !caps.platform) ||
        (e == vxenLegacy && !caps.legacy))
        e = vxenAuto;
    if (e == vxenAuto) {
        // Windows 2000, XP and Server 2003 never use the core plug-in automatically.
        const bool oldSystem = WindowsVersion >= 4 && WindowsVersion <= 6;
        const bool dll = !oldSystem && PluginsAvailable({vxpiVXLib}, false);
        // Prefers the plug-in, then native, then platform, and names the plug-in again when
        // nothing is left. Without the plug-in JPEG gets native, PNG and camera raw get WIC, and
        // JPEG 2000 still gets vxenDLL.
        e = dll ? vxenDLL : caps.native ? vxenNative : caps.platform ? vxenWIC : vxenDLL;
    }
    // Remembered for later calls, so a plug-in loaded afterwards changes an automatic choice only
    // after `reResolve` or SetEngine.
    resolvedEngine_[index] = e;
    return e;
}

// Resolved anew on each call. `flag` rules the native engine out and lets a native request use the
// plug-in: native with `flag` gives vxenDLL when PDFium is available, otherwise vxenNone.
TVXImagingEngine TVXGlobalSettings::ResolvePdfEngine(bool flag) {
    const auto request = static_cast<TVXImagingEngine>(requestedEngine_[vxefPDF].load());
    if ((IsAutoOr(request, vxenDLL) || (request == vxenNative && flag)) &&
        PluginsAvailable({vxpiPDFium}, false))
        return vxenDLL;
    if (IsAutoOr(request, vxenNative) && !flag) return vxenNative;
    if (IsAutoOr(request, vxenLegacy) &&
        std::any_of(std::begin(kPdfReaderIds), std::end(kPdfReaderIds), HasReader))
        return vxenLegacy;
    return vxenNone;
}

TVXImagingEngine TVXGlobalSettings::ResolveWebPEngine(bool flag) {
    const auto request = static_cast<TVXImagingEngine>(requestedEngine_[vxefWebP].load());
    if (IsAutoOr(request, vxenDLL) && PluginsAvailable({vxpiWebP}, false)) return vxenDLL;
    if (IsAutoOr(request, vxenLegacy) && HasReader(kWebPReaderId)) return vxenLegacy;
    // The platform codec is offered only when the caller sets `flag`.
    if (flag && IsAutoOr(request, vxenWIC)) return vxenWIC;
    // Requests that could not be met end here and still get the plug-in when it is available, for
    // example a legacy request without a registered reader.
    return PluginsAvailable({vxpiWebP}, false) ? vxenDLL : vxenNone;
}

// No plug-in is considered: an automatic request takes a registered reader first and WIC
// otherwise, while a native or plug-in request gives vxenNone.
TVXImagingEngine TVXGlobalSettings::ResolveHeifEngine() {
    const auto request = static_cast<TVXImagingEngine>(requestedEngine_[vxefHeif].load());
    if (IsAutoOr(request, vxenLegacy) && HasReader(kHeifReaderId)) return vxenLegacy;
    if (IsAutoOr(request, vxenWIC)) return vxenWIC;
    return vxenNone;
}

void SetFormatReaderLookup(TVXReaderLookup lookup) {
    // A null lookup takes the legacy engines of PDF, WebP and HEIF out of the choice.
    gReaderLookup = lookup;
}

// Versions.

TVXVersion TVXGlobalSettings::VistrelVersion() const {
    std::tm date{};
    // std::tm counts years from 1900 and months from 0.
    date.tm_year = kBuildYear - 1900;
    date.tm_mon = kBuildMonth - 1;
    date.tm_mday = kBuildDay;
    char text[64];
    // %x writes the date in the form of the current C locale; a text that does not fit gives
    // length 0 and so an empty date.
    const size_t n = std::strftime(text, sizeof text, "%x", &date);
    return {kVistrelVersion, std::string(text, n), kExpectedPlugInVersion};
}

std::string TVXGlobalSettings::VersionReport(int line) {
    TVXGlobalSettings& m = Master();
    // Asking for availability may load the plug-in, so producing a report line can change the
    // active set; `active` only reads it.
    const auto available = [&](TVXPlugIn p) { return m.PluginsAvailable({p}, false); };
    const auto active = [&](TVXPlugIn p) { return m.ActivePlugins().Contains(p); };

    if (line == 0)
        return Format("Vistrel Version: v%s/%dbit (%.4d-%.2d-%.2d)", kVistrelVersion,
                      static_cast<int>(sizeof(void*) * 8), kBuildYear, kBuildMonth, kBuildDay);
    if (line == 1) {
        // Active plug-ins are tested first because only they show a version. One that `available`
        // has just loaded reads "Available" this time and shows its version on a later call.
        if (active(vxpiOmbrix)) return Format("Ombrix DLL: v%s", kExpectedPlugInVersion);
        if (active(vxpiVXLib)) return Format("VXLib DLL: v%s", kExpectedPlugInVersion);
        if (available(vxpiOmbrix)) return "Ombrix DLL: Available";
        if (available(vxpiVXLib)) return "VXLib DLL: Available";
        return "Ombrix/VXLib DLL: Unavailable";
    }
    if (line >= 2 && line <= 7) {
        struct Row {
            const char* name;
            TVXPlugIn plugIn;
        };
        static constexpr Row kRows[] = {
            {"VXLang DLL", vxpiLanguages},  {"PDFium DLL", vxpiPDFium},
            {"SevenZip DLL", vxpiSevenZip}, {"WebP DLL", vxpiWebP},
            {"LibHeif DLL", vxpiHeif},      {"ImageMagick DLL", vxpiImageMagick},
        };
        const Row& row = kRows[line - 2];
        if (active(row.plugIn)) {
            std::string version;
            try {
                version = PlugInVersionText(row.plugIn);
                version = version.empty() ? "Loaded" : "v" + version;
            } catch (const std::exception&) {
                // A failing version query must not spoil the report, so the line is still given.
                version = "Unknown";
            }
            return Format("%s: %s", row.name, version.c_str());
        }
        return Format("%s: %s", row.name, available(row.plugIn) ? "Available" : "Unavailable");
    }
    if (line >= 8 && line < kVersionReportLines) {
        // The plug-in serving each format, and whether a native and a platform codec exist.
        struct Row {
            const char* name;
            bool hasPlugIn;
            TVXPlugIn plugIn;
            bool native, platform;
        };
        static constexpr Row kRows[kEngineFormatCount] = {
            {"JPEG", true, vxpiVXLib, kCodecCapabilities[vxefJPEG].native, true},
            {"PNG", true, vxpiVXLib, kCodecCapabilities[vxefPNG].native, true},
            {"JPEG2000", true, vxpiVXLib, kCodecCapabilities[vxefJPEG2000].native, false},
            {"Raw", true, vxpiVXLib, false, true},
            {"PDF", true, vxpiPDFium, true, false},
            {"WebP", true, vxpiWebP, false, true},
            {"HEIF", false, vxpiHeif, false, true},
        };
        const int format = line - 8;
        const Row& row = kRows[format];
        const TVXImagingEngine engine = m.ActiveEngine(format, false, false);
        std::string list;
        const auto add = [&](bool present, TVXImagingEngine e, const char* name) {
            if (!present) return;
            if (!list.empty()) list += ", ";
            // Brackets mark the engine in use: JPEG without its plug-in reads "JPEG Engines:
            // [Native], WIC". A legacy engine is not listed, so then no entry is bracketed.
            list += e == engine ? Format("[%s]", name) : std::string(name);
        };
        add(row.hasPlugIn && available(row.plugIn), vxenDLL, "DLL");
        add(row.native, vxenNative, "Native");
        add(row.platform, vxenWIC, "WIC");
        return Format("%s Engines: %s", row.name, list.empty() ? "None" : list.c_str());
    }
    return {};
}

int64_t PhysicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it cannot tell; the caller then gets 0 for an unknown size.
    if (pages <= 0 || pageSize <= 0) return 0;
    // Widened before the multiplication, which could overflow where long has 32 bits.
    return static_cast<int64_t>(pages) * pageSize;
}

} // namespace vistrel
