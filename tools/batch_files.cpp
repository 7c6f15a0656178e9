/*
 * Turns a folder of numbered pictures into a checked range that file names can be built from, and
 * writes text files. The scan takes extension and number width from the first match, holds later
 * matches to them, then looks for gaps, so that Path gives a name that was found for each index
 * from first to last. Failures it detects are thrown as BatchError, with the path in front.
 */
#include "tools/batch_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace mattecast {

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string WithSeparator(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

} // namespace

std::string TNumberedFiles::Path(int index) const {
    std::string number = std::to_string(index);
    // Pads on the left only: with 6 digits, 42 becomes 000042, and a number already wider stays
    // whole.
    if (static_cast<int>(number.size()) < digits)
        number.insert(0, static_cast<size_t>(digits) - number.size(), '0');
    return folder + prefix + number + extension;
}

std::string TNumberedFiles::Pattern() const {
    std::string escaped;
    // Only folder and prefix are escaped; the extension goes in as it is. A folder "50%/" with
    // prefix "in" and 6 digits gives "50%%/in%06d.jpg".
    for (char c : folder + prefix) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped + "%0" + std::to_string(digits) + "d" + extension;
}

TNumberedFiles ScanNumberedFiles(const std::string& folder, const std::string& prefix,
                                 const std::vector<std::string>& extensions) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) throw BatchError(folder + ": not a folder");
    TNumberedFiles files;
    files.folder = WithSeparator(folder);
    files.prefix = prefix;
    std::map<int, std::string> found; // number -> name
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string number = name.substr(prefix.size(), dot - prefix.size());
        const std::string extension = name.substr(dot);
        // At most nine digits, since 999999999 still fits an int and std::stoi below then cannot
        // overflow.
        if (number.empty() || number.size() > 9 ||
            !std::all_of(number.begin(), number.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }) ||
            std::find(extensions.begin(), extensions.end(), Lower(extension)) == extensions.end())
            continue;
        // Directory order is unspecified, so whichever match comes first sets the kind. The
        // comparison is exact although the filter ignores case: .jpg beside .JPG is refused,
        // because Path can build only one spelling.
        if (found.empty()) {
            files.extension = extension;
            files.digits = static_cast<int>(number.size());
        } else if (extension != files.extension ||
                   static_cast<int>(number.size()) != files.digits) {
            throw BatchError(folder + ": numbered pictures of different kinds (" + name + " and " +
                             found.begin()->second + ")");
        }
        // With prefix, width and extension equal, two names cannot share a number.
        found.emplace(std::stoi(number), name);
    }
    if (error) throw BatchError(folder + ": " + error.message());
    if (found.empty()) {
        std::string names;
        for (const std::string& e : extensions) names += (names.empty() ? "" : ", ") + e;
        throw BatchError(folder + ": no numbered pictures " + prefix + "000001 ... (" + names +
                         ")");
    }
    files.first = found.begin()->first;
    files.last = found.rbegin()->first;
    // Numbers 3, 4, 6 are three files in a range of four; the walk over the sorted map stops at 6
    // and reports 5, the first gap.
    if (static_cast<int64_t>(found.size()) != static_cast<int64_t>(files.last) - files.first + 1) {
        int expected = files.first;
        for (const auto& [number, name] : found) {
            if (number != expected) break;
            ++expected;
        }
        throw BatchError(files.Path(expected) + ": missing (the numbers run from " +
                         std::to_string(files.first) + " to " + std::to_string(files.last) + ")");
    }
    return files;
}

void WriteTextFile(const std::string& path, const std::string& text) {
    // errno is read right where a call fails: later calls (a removal) would overwrite it.
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) throw BatchError(path + ": cannot write: " + std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const int writeError = errno;
    // Closed even after a short write, to release the stream. Closing also flushes buffered bytes,
    // so a full disk may show only here.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed)
        throw BatchError(path + ": cannot write: " + std::strerror(written ? errno : writeError));
}

} // namespace mattecast
