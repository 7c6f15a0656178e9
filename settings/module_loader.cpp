/*
 * Wraps the dynamic linker: it opens modules, reads their symbols and version text, and works out
 * which files and folders loaded code came from. A bare module name is tried in this object's own
 * search folders first and then handed to dlopen unchanged. Link map entries identify objects, so
 * comparing two of them tells whether this code sits in the program or in a shared library. Failed
 * lookups come back as null or an empty string, which callers must test for.
 */
#include "settings/module_loader.h"

#include <cfenv>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vistrel {

namespace {

// Module initialisers may change rounding or exception masks; the program must not notice.
class TFPEnvironmentKeeper {
public:
    TFPEnvironmentKeeper() { saved_ = fegetenv(&env_) == 0; }
    ~TFPEnvironmentKeeper() {
        if (saved_) fesetenv(&env_);
    }
    TFPEnvironmentKeeper(const TFPEnvironmentKeeper&) = delete;
    TFPEnvironmentKeeper& operator=(const TFPEnvironmentKeeper&) = delete;

private:
    fenv_t env_{};
    bool saved_ = false;
};

// The link map entry of the object that holds `address`, or nullptr.
const link_map* LinkMapOf(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0)
        return nullptr;
    return map;
}

const link_map* ProgramLinkMap() {
    // A null name yields a handle to the main program; closing it drops only this reference, so
    // the map stays valid.
    void* self = dlopen(nullptr, RTLD_NOW);
    if (!self) return nullptr;
    link_map* map = nullptr;
    if (dlinfo(self, RTLD_DI_LINKMAP, &map) != 0) map = nullptr;
    dlclose(self);
    return map;
}

// The folders the dynamic linker searches for a bare name that the object holding this code
// loads (LD_LIBRARY_PATH, the object's RUNPATH, the system's folders), in the linker's order.
// dlopen picks the RUNPATH by its caller's address; a runtime that intercepts dlopen (the
// sanitizers') becomes that caller, so the search is made here, for the right object.
std::vector<std::string> OwnSearchFolders() {
    const link_map* map = LinkMapOf(reinterpret_cast<const void*>(&OwnSearchFolders));
    if (map == nullptr) return {};
    // The main program's link map entry has an empty name, so it must be reopened through a null
    // name instead.
    const bool program = map->l_name == nullptr || *map->l_name == '\0';
    // RTLD_NOLOAD only takes another reference to the object already in memory; the dlclose below
    // gives it back.
    void* self = dlopen(program ? nullptr : map->l_name, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) return {};
    std::vector<std::string> folders;
    Dl_serinfo size{};
    // The first query gives the byte count for the header plus its paths; the second needs that
    // size and count already in the buffer.
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        auto* info = static_cast<Dl_serinfo*>(std::malloc(size.dls_size));
        if (info != nullptr) {
            info->dls_size = size.dls_size;
            info->dls_cnt = size.dls_cnt;
            if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
                for (unsigned i = 0; i < info->dls_cnt; ++i)
                    if (info->dls_serpath[i].dls_name != nullptr)
                        folders.emplace_back(info->dls_serpath[i].dls_name);
            std::free(info);
        }
    }
    dlclose(self);
    return folders;
}

} // namespace

TModuleHandle LoadModule(const std::string& file) {
    if (file.empty()) return nullptr; // dlopen("") would hand out the program itself
    // Lives until either return below, so the environment is restored after the module's
    // initialisers have run.
    TFPEnvironmentKeeper keeper;
    if (file.find('/') == std::string::npos)
        for (const std::string& folder : OwnSearchFolders()) {
            const std::string path = folder + "/" + file;
            // A missing file is skipped cheaply; one that exists but fails to load also lets the
            // search go on to the next folder.
            if (access(path.c_str(), F_OK) != 0) continue;
            if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
        }
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void FreeModule(TModuleHandle module) {
    if (module) dlclose(module);
}

void* ModuleSymbol(TModuleHandle module, const char* name) {
    return module ? dlsym(module, name) : nullptr;
}

std::string ModuleFileName(TModuleHandle module) {
    link_map* map = nullptr;
    if (!module || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name ||
        !*map->l_name)
        return {};
    std::error_code ec;
    // A relative name is resolved against the current folder at the time of this call.
    const std::filesystem::path full = std::filesystem::absolute(map->l_name, ec);
    return ec ? std::string(map->l_name) : full.string();
}

std::string NormalizeFileVersion(std::string_view text) {
    std::string out;
    const char* p = text.data();
    const char* end = p + text.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p == end || *p != '.') return {};
            ++p;
        }
        unsigned value = 0;
        const auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next == p || value > 0xFFFF) return {};
        p = next;
        if (part > 0) out += '.';
        out += std::to_string(value);
    }
    return p == end ? out : std::string();
}

std::string ModuleFileVersion(TModuleHandle module) {
    const void* address = ModuleSymbol(module, "vxv_FileVersion");
    if (!address) return {};
    // The symbol's size bounds the read, so a text without its terminator cannot run on.
    Dl_info info{};
    ElfW(Sym)* symbol = nullptr;
    // dladdr1 reports the nearest symbol at or below the address, so an exact match is required
    // before its size is used.
    if (dladdr1(address, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 ||
        !symbol || info.dli_saddr != address || symbol->st_size == 0)
        return {};
    const char* text = static_cast<const char*>(address);
    return NormalizeFileVersion(std::string_view(text, strnlen(text, symbol->st_size)));
}

std::string ProgramFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return IncludeTrailingSeparator(exe.parent_path().string());
}

bool InsideLibraryModule() {
    const link_map* own = LinkMapOf(reinterpret_cast<const void*>(&InsideLibraryModule));
    // An object has one link map entry, so comparing pointers is enough.
    return own && own != ProgramLinkMap();
}

std::string LibraryModuleFolder() {
    const link_map* own = LinkMapOf(reinterpret_cast<const void*>(&LibraryModuleFolder));
    // Code linked into the program itself, or whose object has no name, falls back to the
    // program's folder.
    if (!own || own == ProgramLinkMap() || !own->l_name || !*own->l_name) return ProgramFolder();
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(own->l_name, ec);
    return ec ? std::string() : IncludeTrailingSeparator(full.parent_path().string());
}

// Only the last three characters count, in either case: "x.SO" passes, "x.so.1" does not.
bool IsModuleFilePath(std::string_view source) {
    if (source.size() < 3) return false;
    const std::string_view tail = source.substr(source.size() - 3);
    return tail[0] == '.' && (tail[1] == 's' || tail[1] == 'S') &&
           (tail[2] == 'o' || tail[2] == 'O');
}

std::string IncludeTrailingSeparator(std::string folder) {
    // An empty folder stays empty; adding a slash would turn "unknown" into the root folder.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

} // namespace vistrel
