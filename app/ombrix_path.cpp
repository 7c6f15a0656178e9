// Plug-in file location: settings key, fall-back folders, copies beside the program.
#include "app/ombrix_path.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <QGuiApplication>
#include <QSettings>

#include "settings/global_settings.h"
#include "settings/module_loader.h"
#include "settings/plugin_loaders.h"

namespace vistrel {

namespace fs = std::filesystem;

namespace {

// The plug-in files that can be copied, relative to their installation folder.
struct TPluginSource {
    TVXPlugIn plugIn;
    const char* relativePath;
};
// Relative to GetOmbrixFolder(), while the other sources are relative to GetVistrelFolder().
constexpr const char* kOmbrixSource = "Binaries/ombrix.so";
constexpr const char* kVXLibSource = "DLL/vxlib32.so";
constexpr TPluginSource kLibraryFolderSources[] = {
    {vxpiLanguages, "DLL/Languages/vxlang32.so"}, {vxpiPDFium, "DLL/PDF/vxpdf32.so"},
    {vxpiWebP, "DLL/WebP/vxwebp32.so"},           {vxpiSevenZip, "DLL/Zip/vx7zip32.so"},
    {vxpiHeif, "DLL/Heif/vxheif32.so"},
};
constexpr const char* kOmbrixFileName = "ombrix.so";

bool IsFolder(const std::string& path) {
    // The error_code overload makes a missing or unreadable path count as no folder instead of
    // throwing.
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

bool IsFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The folder a settings value names, with '/', or empty when it names no existing folder.
std::string ExistingFolderFromSetting(const char* valueName) {
    // The setting is read anew on each call, so a changed value takes effect without a restart.
    std::string folder = IncludeTrailingSeparator(ReadRegistryString(valueName));
    return IsFolder(folder) ? folder : std::string();
}

bool NameIsCoreCodec(const std::string& name) {
    std::string upper = name;
    // Compared in upper case, so "vxlib32.so" matches as "VXLIB32.SO". The cast to unsigned char
    // is needed because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("VXLIB") != std::string::npos;
}

} // namespace

TPluginPlaces TPluginPlaces::Current() {
    TPluginPlaces places;
    places.ProgramFolder = vistrel::ProgramFolder();
    places.ShiftHeld = [] {
        // Asks for the keyboard's state at the moment of the call, and counts as not held when
        // there is no GUI application.
        return qGuiApp && (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier);
    };
    return places;
}

std::string ReadRegistryString(const std::string& valueName) {
    const QSettings key(QStringLiteral("Dorvik"), QStringLiteral("Vistrel"));
    const QVariant value = key.value(QString::fromStdString(valueName));
    // A missing value and one of another type both come back as an empty string.
    if (value.typeId() != QMetaType::QString) return {};
    return value.toString().toStdString();
}

std::string CommonAppDataFolder() {
    std::string dirs;
    if (const char* env = std::getenv("XDG_DATA_DIRS")) dirs = env;
    // Takes the first entry: "/opt/share:/usr/share" gives "/opt/share/". An unset variable or an
    // empty first entry falls back to /usr/local/share/.
    std::string first = dirs.substr(0, dirs.find(':'));
    if (first.empty()) first = "/usr/local/share";
    return IncludeTrailingSeparator(first);
}

std::string GetVistrelFolder() {
    std::string folder = ExistingFolderFromSetting("VistrelPath");
    // The fall-back folder is returned without checking that it exists; a missing source file is
    // noticed in CopyBesideExe.
    return folder.empty() ? CommonAppDataFolder() + "Vistrel/" : folder;
}

// Tries the OmbrixPath setting, then Vistrel/Ombrix/ under the common data folder, and last
// Ombrix/ under GetVistrelFolder(), which may come from the VistrelPath setting.
std::string GetOmbrixFolder() {
    std::string folder = ExistingFolderFromSetting("OmbrixPath");
    if (!folder.empty()) return folder;
    folder = CommonAppDataFolder() + "Vistrel/Ombrix/";
    return IsFolder(folder) ? folder : GetVistrelFolder() + "Ombrix/";
}

std::string PathBesideExe(const std::string& name, const TPluginPlaces& places) {
    // Drops the source's folders, so "DLL/PDF/vxpdf32.so" lands directly in the program folder.
    // ProgramFolder must end with '/', as the name is simply appended.
    return places.ProgramFolder + fs::path(name).filename().string();
}

bool SameSizeFiles(const std::string& a, const std::string& b) {
    std::error_code ea, eb;
    const auto sizeA = fs::file_size(a, ea);
    const auto sizeB = fs::file_size(b, eb);
    // Compares sizes only, not contents. A file that is missing or cannot be read sets its error
    // code and counts as different.
    return !ea && !eb && sizeA == sizeB;
}

bool CopyBesideExe(const std::string& source, const TPluginPlaces& places) {
    const std::string target = PathBesideExe(source, places);
    // Holding Shift skips the size comparison, so the copy is made even when the sizes match.
    const bool forced = places.ShiftHeld && places.ShiftHeld();
    if (!forced && SameSizeFiles(source, target)) return true;
    if (!IsFile(source)) return false;
    // Copied under a temporary name and renamed over the target, so that a copy that fails
    // half-way never leaves a truncated plug-in where the loader looks.
    const std::string partial = target + ".part";
    std::error_code ec;
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(partial, target, ec);
    if (ec) {
        // A separate code, so that removing the partial file does not overwrite the error logged
        // next.
        std::error_code ignored;
        fs::remove(partial, ignored);
        AppendPluginLog(source + ": copy beside the program failed (" + ec.message() + ")");
        return false;
    }
    return true;
}

bool PreparePluginFiles(TVXPlugIns set, const TPluginPlaces& places) {
    bool result = true;
    VXGlobalSettings().SetPluginLogEnabled(true);
    const bool ombrixBeside = IsFile(places.ProgramFolder + kOmbrixFileName);
    if (set.Contains(vxpiOmbrix)) {
        // A plug-in already beside the program is kept as it is, and CopyBesideExe is not called
        // for it.
        const bool ok = ombrixBeside || CopyBesideExe(GetOmbrixFolder() + kOmbrixSource, places);
        result = ok;
        // The vision plug-in file serves the core codec interface too.
        if (ok) set = set - TVXPlugIns{vxpiVXLib};
    }
    // Reached with vxpiVXLib still in the set only when the vision plug-in was not asked for or
    // could not be provided.
    if (set.Contains(vxpiVXLib)) {
        if (ombrixBeside)
            result = true;
        else if (!CopyBesideExe(GetVistrelFolder() + kVXLibSource, places))
            result = false;
    }
    // A failed copy does not stop the loop; the remaining plug-ins are still tried and the result
    // is false.
    for (const TPluginSource& source : kLibraryFolderSources)
        if (set.Contains(source.plugIn) &&
            !CopyBesideExe(GetVistrelFolder() + source.relativePath, places))
            result = false;
    return result;
}

// The order of OmbrixFileNames decides which file wins. Core codec names are skipped, so a folder
// holding only that library yields an empty path.
std::string FindOmbrixFileIn(const std::string& folder) {
    for (const char* name : OmbrixFileNames) {
        if (NameIsCoreCodec(name)) continue;
        std::string path = IncludeTrailingSeparator(folder) + name;
        if (IsFile(path)) return path;
    }
    return {};
}

std::string FindOmbrixLibraryFile(const TPluginPlaces& places) {
    (void)PreparePluginFiles({vxpiOmbrix}, places);
    VXGlobalSettings().SetPluginLogEnabled(true);
    const std::string& base = places.ProgramFolder;
    // The first match wins, so a copy beside the program comes before the others. From
    // "/opt/app/bin/x64/" the search goes on to /opt/app/Binaries/, /opt/app/bin/ and /opt/app/.
    for (const char* around : {"", "../../Binaries/", "../", "../../"}) {
        std::string found = FindOmbrixFileIn(base + around);
        if (!found.empty()) return found;
    }
    return {};
}

} // namespace vistrel
