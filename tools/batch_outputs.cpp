/*
 * Stages every output of a job under a temporary name and moves them all into place at the end.
 * Add checks a destination against the inputs and outputs given so far, makes the temporary and
 * records it in outputs_, which Commit and Discard then work through. Commit renames files and
 * whole folders, then merges into folders that hold files, and only then drops the former files.
 * Inputs have to be given before outputs.
 */
#include "tools/batch_outputs.h"

#include "tools/batch_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace mattecast {

namespace {

// The permissions a file made by open() or a folder made by mkdir() would get:
// mkstemp and mkdtemp make theirs private, which an output must not stay.
mode_t CreationMask() {
    // umask can be read only by setting it, so it is set and put back at once, a single time, as
    // the mask belongs to the whole process. With a mask of 022 a file gets 0666 & ~022 = 0644 and
    // a folder 0755.
    static const mode_t mask = [] {
        const mode_t m = umask(022);
        umask(m);
        return m;
    }();
    return mask;
}

bool IsEmptyFolder(const std::string& path) {
    std::error_code e;
    return fs::is_directory(path, e) && fs::is_empty(path, e) && !e;
}

} // namespace

std::string TemporaryPattern(const std::string& destination) {
    const fs::path target(destination);
    // Cutting at 120 bytes keeps the temporary's name at 1 + 120 + 17 = 138 bytes at most. It
    // stays in the target's own folder, so the later rename does not cross file systems.
    std::string name = target.filename().string().substr(0, 120);
    return (target.parent_path() / ("." + name + ".mattecast-XXXXXX")).string();
}

std::string CanonicalPath(const std::string& path) {
    std::error_code e;
    fs::path absolute = fs::absolute(path, e);
    if (e) return path;
    fs::path canonical = fs::weakly_canonical(absolute, e);
    // When links cannot be resolved, "." and ".." are still folded by text alone. The loop below
    // makes "out/" equal to "out" but leaves "/" whole.
    std::string text = (e ? absolute.lexically_normal() : canonical).string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

TOutputSet::~TOutputSet() {
    Discard();
}

void TOutputSet::AddInput(const std::string& path) {
    inputs_.emplace_back(path, CanonicalPath(path));
}

std::string TOutputSet::Add(const std::string& destination, TKind kind) {
    const std::string canonical = CanonicalPath(destination);
    for (const auto& [given, path] : inputs_)
        if (path == canonical)
            throw BatchUsageError(destination + ": the output would overwrite the input " + given);
    for (const TOutput& other : outputs_)
        if (other.canonical == canonical)
            throw BatchUsageError(other.destination + " and " + destination +
                                  " name the same output");

    // A destination that does not exist yet passes these checks: its status is not_found, and the
    // error code is not looked at.
    std::error_code e;
    const fs::file_status status = fs::status(canonical, e);
    if (kind == TKind::File && fs::is_directory(status))
        throw BatchError(destination + ": cannot write: it is a folder");
    if (kind == TKind::Folder && fs::exists(status) && !fs::is_directory(status))
        throw BatchError(destination + ": cannot make the output folder: a file has that name");
    // Commit will move files into a folder that already exists, which needs both write and search
    // permission on it.
    if (kind == TKind::Folder && fs::exists(status) && access(canonical.c_str(), W_OK | X_OK) != 0)
        throw BatchError(destination +
                         ": cannot write in the output folder: " + std::strerror(errno));

    const fs::path target(canonical);
    std::string temporary = TemporaryPattern(canonical);
    if (kind == TKind::File) {
        // mkstemp makes the file and writes the real name over the X's, so a folder that takes no
        // new file is found out now. Missing parents are made only for folder outputs.
        const int fd = mkstemp(temporary.data());
        if (fd < 0) throw BatchError(destination + ": cannot write: " + std::strerror(errno));
        (void)fchmod(fd, 0666 & ~CreationMask());
        close(fd);
    } else {
        fs::create_directories(target.parent_path(), e);
        if (e) throw BatchError(destination + ": cannot make the output folder: " + e.message());
        if (mkdtemp(temporary.data()) == nullptr)
            throw BatchError(destination +
                             ": cannot make the output folder: " + std::strerror(errno));
        (void)chmod(temporary.c_str(), 0777 & ~CreationMask());
    }
    outputs_.push_back({destination, temporary, canonical, kind});
    return temporary;
}

void TOutputSet::Commit() {
    struct TPlaced {
        const TOutput* output;
        std::string keptAside; // the destination's former file; empty: there was none
        bool wasEmptyFolder = false;
    };
    std::vector<TPlaced> placed;
    // Undoes the recorded steps, last first. A folder is removed, and made again empty if an empty
    // one stood there; a file gives way to the one kept aside or is just removed.
    auto rollBack = [&]() noexcept {
        std::error_code ignored;
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
            const std::string& destination = it->output->canonical;
            if (it->output->kind == TKind::Folder) {
                fs::remove_all(destination, ignored);
                if (it->wasEmptyFolder) fs::create_directory(destination, ignored);
            } else if (!it->keptAside.empty()) {
                fs::rename(it->keptAside, destination, ignored);
            } else {
                fs::remove(destination, ignored);
            }
        }
        Discard();
    };
    auto fail = [&](const TOutput& output, const std::string& why) {
        rollBack();
        throw BatchError(output.destination + ": cannot write: " + why);
    };

    // Whole files and whole folders first: each can be taken back.
    std::vector<const TOutput*> merged;
    for (const TOutput& output : outputs_) {
        std::error_code e;
        if (output.kind == TKind::Folder) {
            const bool exists = fs::exists(output.canonical, e);
            const bool empty = exists && IsEmptyFolder(output.canonical);
            if (exists && !empty) {
                merged.push_back(&output);
                continue;
            }
            // rename() replaces an empty folder but refuses one with entries, which is why those
            // were put in merged above.
            if (std::rename(output.temporary.c_str(), output.canonical.c_str()) != 0)
                fail(output, std::strerror(errno));
            placed.push_back({&output, "", empty});
            continue;
        }
        TPlaced entry{&output, "", false};
        if (fs::exists(fs::symlink_status(output.canonical, e))) {
            std::string aside = TemporaryPattern(output.canonical);
            // The empty file only reserves a unique name; renaming the former file onto it
            // replaces it.
            const int fd = mkstemp(aside.data());
            if (fd < 0) fail(output, std::strerror(errno));
            close(fd);
            if (std::rename(output.canonical.c_str(), aside.c_str()) != 0) {
                const int error = errno;
                std::remove(aside.c_str());
                fail(output, std::strerror(error));
            }
            entry.keptAside = aside;
        }
        if (std::rename(output.temporary.c_str(), output.canonical.c_str()) != 0) {
            const int error = errno;
            // This entry is not in placed yet, so rollBack would not restore its former file; that
            // is done here.
            if (!entry.keptAside.empty())
                std::rename(entry.keptAside.c_str(), output.canonical.c_str());
            fail(output, std::strerror(error));
        }
        placed.push_back(std::move(entry));
    }
    // Folders that already hold files take the new ones beside them, last: the checks made
    // when they were added leave only a failing disk to stop this.
    for (const TOutput* output : merged) {
        std::error_code e;
        for (const fs::directory_entry& entry : fs::directory_iterator(output->temporary, e)) {
            // Only the top level is walked: a subfolder moves as one entry, and a file with the
            // same name is replaced.
            const fs::path target = fs::path(output->canonical) / entry.path().filename();
            if (std::rename(entry.path().c_str(), target.c_str()) != 0)
                fail(*output, target.string() + ": " + std::strerror(errno));
        }
        if (e) fail(*output, e.message());
    }
    // Past this point nothing calls fail, so the former files are no longer needed for going back.
    for (const TPlaced& entry : placed)
        if (!entry.keptAside.empty()) std::remove(entry.keptAside.c_str());
    for (const TOutput* output : merged) {
        std::error_code ignored;
        fs::remove_all(output->temporary, ignored);
    }
    outputs_.clear();
}

void TOutputSet::Discard() noexcept {
    for (const TOutput& output : outputs_) {
        std::error_code ignored;
        // A temporary already renamed into place is gone under this name, so remove_all finds
        // nothing and leaves the destination alone.
        fs::remove_all(output.temporary, ignored);
    }
    outputs_.clear();
}

} // namespace mattecast
