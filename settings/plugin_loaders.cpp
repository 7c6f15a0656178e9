/*
 * Finds, loads, version-checks and releases two plug-in modules, keeping for each the module
 * handle, its root object and its file version. One class template holds the whole logic; a
 * constant table supplies what differs, and the free functions at the end forward to one of two
 * loader instances. A search runs through Init, which offers candidate names to LoadLibrary until
 * one yields a module exporting the wanted factory. Ensure adds the version test and the active
 * mark on top of that. Both instances share one recursive lock, because these methods call each
 * other while holding it.
 */
#include "settings/plugin_loaders.h"

#include <cinttypes>
#include <mutex>
#include <utility>

#include "settings/errors.h"
#include "settings/global_settings.h"
#include "settings/module_loader.h"

namespace vistrel {

namespace {

using ombrix::Status;
using ombrix::TOmbrixInfo;
using ombrix::TOmbrixLibrary;
using ombrix::TVXLib;

// The lock and the loaders live until the process ends (never destroyed), so a shut-down
// run from another static object's destructor still finds them.
std::recursive_mutex& LoaderLock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

// What differs between the two loaders.
struct TLoaderKind {
    const char* head;          // first log line of a search
    const char* prefix;        // word before "Version", "Create", "Expected Version"...
    TVXPlugIn member;          // set in ActivePlugins when usable
    const char* createExport;  // the root object's factory
    bool secondPassBareNames;  // after the folder pass, try the bare names again
    const char* failureFormat; // raised when not usable; %s is the expected version
};

// Shared by the kind table and OmbrixNotReadyMessage, so the raised text and the queried text stay
// identical.
constexpr const char* kOmbrixNotReadyFormat =
    "A required library file (ombrix.so) has not been initialized or is outdated (Version "
    "expected: %s)";

// With source "/opt/p" this kind tries four names under "/opt/p/", then the same four bare names,
// so up to eight candidates.
constexpr TLoaderKind kVisionKind = {
    "OMBRIX INITIALIZATION...",   "Ombrix", vxpiOmbrix,
    ombrix::kLibraryCreateExport, true,     kOmbrixNotReadyFormat,
};

// Without a second pass, a folder that holds no usable file ends the search; bare names are tried
// only for an empty source.
constexpr TLoaderKind kCoreKind = {
    "VXLIB INITIALIZATION...",
    "VXLib",
    vxpiVXLib,
    ombrix::kVXLibCreateExport,
    false,
    "A required library file (ombrix.so, ombrix32.so, vxlib.so or vxlib32.so) was not found, "
    "or is outdated (Version expected: %s)",
};

// The type of `root` picks the overload, since the two factories take different arguments. The
// cast is valid only for the address of the matching export.
void CallCreate(void* factory, TOmbrixLibrary** root) {
    reinterpret_cast<ombrix::TLibraryCreateFn>(factory)("", "", root);
}
void CallCreate(void* factory, TVXLib** root) {
    reinterpret_cast<ombrix::TVXLibCreateFn>(factory)(root);
}

// Without a module there is no root and the file version is empty. A template is needed because
// QueryInfo sits at slot 67 in one root and slot 7 in the other, so calls must go through the
// right type.
template <class Root> class TPluginLoader {
public:
    explicit TPluginLoader(const TLoaderKind& kind)
        : kind_(kind) {}

    Root* Library() {
        std::lock_guard lock(LoaderLock());
        if (!module_ || !root_) Init({}, false);
        return root_;
    }

    bool Ensure(const std::string& source, bool raise) {
        std::lock_guard lock(LoaderLock());
        // Only a call that finds the module or root absent runs the version test; a pair already
        // present is accepted as it is.
        const bool tried = !module_ || !root_;
        if (tried) Init(source, false);
        bool ok = module_ && root_;
        if (ok && tried && !VersionMatches()) {
            ok = false;
            try {
                AppendPluginLog("Version MISMATCH");
                AppendPluginLog(
                    Format("%s Expected Version: %s", kind_.prefix, ombrix::kExpectedVersion));
                AppendPluginLog(Format("%s File Version: %s", kind_.prefix, fileVersion_.c_str()));
                Unload();
            } catch (...) {
                // A failing unload leaves nothing to report beyond the failed test.
            }
        }
        if (ok)
            VXGlobalSettings().AddActivePlugins({kind_.member});
        else if (raise)
            throw EVXException(Format(kind_.failureFormat, ombrix::kExpectedVersion));
        return ok;
    }

    bool EnsureBesideExe(bool useProgramFolder, bool raise) {
        // An unknown program folder is empty as well, so it leads to the same system search as the
        // other branch.
        const bool fromProgram = useProgramFolder && !InsideLibraryModule();
        return Ensure(fromProgram ? ProgramFolder() : std::string(), raise);
    }

    void Init(std::string source, bool reload) {
        std::lock_guard lock(LoaderLock());
        if (reload) Unload();
        if (module_) return;
        AppendPluginLog(kind_.head, true);
        // A refusal leaves the loader empty, which Ensure then reports as not usable.
        if (!VXGlobalSettings().LoadPlugInPermitted(kind_.member, source)) return;
        if (IsModuleFilePath(source)) {
            LoadLibrary(source);
            return;
        }
        const std::string folder = IncludeTrailingSeparator(source);
        // The loop needs no break: once a module is held, LoadLibrary returns at once. An empty
        // folder stays empty, so the names go to the system search.
        for (const char* name : OmbrixFileNames) LoadLibrary(folder + name);
        if (kind_.secondPassBareNames)
            for (const char* name : OmbrixFileNames) LoadLibrary(name);
    }

    void LoadLibrary(const std::string& file) {
        std::lock_guard lock(LoaderLock());
        if (module_) return;
        if (InsideLibraryModule()) TryLoad(LibraryModuleFolder() + file);
        if (!module_) TryLoad(file);
        if (!module_) return;

        fileVersion_ = ModuleFileVersion(module_);
        AppendPluginLog(Format("%s Version: %s", kind_.prefix, fileVersion_.c_str()));
        void* factory = ModuleSymbol(module_, kind_.createExport);
        // Read before the factory test, because Unload closes the handle and the path is logged in
        // both outcomes.
        const std::string fullName = ModuleFileName(module_);
        if (factory) {
            // The factory returns nothing, so a pointer still null afterwards is the only sign of
            // failure, and Ensure tests for it.
            root_ = nullptr;
            CallCreate(factory, &root_);
            AppendPluginLog(Format("%s Create: ok", kind_.prefix));
        } else {
            // Emptying the loader lets the search go on to the next name, as when a file of the
            // other plug-in kind was opened.
            Unload();
            AppendPluginLog(Format("%s Create: FAILED", kind_.prefix));
        }
        if (!fullName.empty()) AppendPluginLog("Path: " + fullName);
    }

    void Unload() {
        std::lock_guard lock(LoaderLock());
        if (!module_) return;
        // The root object's code lives in the module: release it first.
        if (Root* root = std::exchange(root_, nullptr)) root->Release();
        FreeModule(std::exchange(module_, nullptr));
        fileVersion_.clear();
    }

    std::string VersionText() {
        std::lock_guard lock(LoaderLock());
        if (!root_) return {};
        TOmbrixInfo* info = nullptr;
        CheckPluginStatus(root_->QueryInfo(ombrix::kInfoVersion, &info), "QueryInfo");
        if (!info) return {};
        const char* text = nullptr;
        const Status status = info->Text(&text);
        // The text lives only as long as `info`, so it is copied before the release. The status is
        // checked last, so a throw cannot leak the reference.
        std::string out = status >= 0 && text ? text : "";
        info->Release();
        CheckPluginStatus(status, "Text");
        return out;
    }

    std::string FileVersion() {
        std::lock_guard lock(LoaderLock());
        return fileVersion_;
    }

private:
    void TryLoad(const std::string& path) {
        module_ = LoadModule(path);
        // A failed attempt is logged with handle 0.
        AppendPluginLog(Format("%s: %" PRIdPTR, path.c_str(), reinterpret_cast<intptr_t>(module_)));
    }

    // Both the file and the root object must report the expected version; the root is
    // asked only when the file matches. A root that cannot answer does not match.
    bool VersionMatches() {
        if (fileVersion_ != ombrix::kExpectedVersion) return false;
        try {
            return VersionText() == ombrix::kExpectedVersion;
        } catch (const EVXException&) {
            return false;
        }
    }

    const TLoaderKind& kind_;
    TModuleHandle module_ = nullptr;
    Root* root_ = nullptr;
    std::string fileVersion_;
};

TPluginLoader<TOmbrixLibrary>& VisionLoader() {
    // The loader has no destructor, so a module stays loaded until Unload is called.
    static auto* loader = new TPluginLoader<TOmbrixLibrary>(kVisionKind);
    return *loader;
}

TPluginLoader<TVXLib>& CoreLoader() {
    static auto* loader = new TPluginLoader<TVXLib>(kCoreKind);
    return *loader;
}

} // namespace

std::string OmbrixNotReadyMessage() {
    return Format(kOmbrixNotReadyFormat, ombrix::kExpectedVersion);
}

void CheckPluginStatus(Status status, const char* operation) {
    // Positive statuses such as kOmbrixFalse (1) pass as success.
    if (status < 0)
        throw EVXException(WithCode(Format("Plug-in call %s failed", operation), status));
}

TOmbrixLibrary* OmbrixLibrary() {
    return VisionLoader().Library();
}
bool EnsureOmbrix(const std::string& source, bool raise) {
    return VisionLoader().Ensure(source, raise);
}
bool EnsureOmbrixBesideExe(bool useProgramFolder, bool raise) {
    return VisionLoader().EnsureBesideExe(useProgramFolder, raise);
}
void InitOmbrix(const std::string& source, bool reload) {
    VisionLoader().Init(source, reload);
}
void LoadOmbrixLibrary(const std::string& file) {
    // Goes straight to one candidate, without the permission check that Init makes.
    VisionLoader().LoadLibrary(file);
}
void UnloadOmbrix() {
    VisionLoader().Unload();
}
std::string OmbrixVersionText() {
    return VisionLoader().VersionText();
}
std::string OmbrixFileVersion() {
    return VisionLoader().FileVersion();
}

TVXLib* VXLibLibrary() {
    return CoreLoader().Library();
}
bool EnsureVXLib(const std::string& source, bool raise) {
    return CoreLoader().Ensure(source, raise);
}
bool EnsureVXLibBesideExe(bool useProgramFolder, bool raise) {
    return CoreLoader().EnsureBesideExe(useProgramFolder, raise);
}
void InitVXLib(const std::string& source, bool reload) {
    CoreLoader().Init(source, reload);
}
void LoadVXLibLibrary(const std::string& file) {
    CoreLoader().LoadLibrary(file);
}
void UnloadVXLib() {
    // Each loader holds its own module reference, so this leaves the vision plug-in loaded.
    CoreLoader().Unload();
}
std::string VXLibVersionText() {
    return CoreLoader().VersionText();
}
std::string VXLibFileVersion() {
    return CoreLoader().FileVersion();
}

} // namespace vistrel
