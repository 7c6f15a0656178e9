// The outputs of a job, written under unique temporary names beside their destinations and
// put in place all together only when every one of them is complete: a failure, a signal or
// an exception leaves none of them behind (and no temporary either).
//
// Destinations are checked when they are added, before any work: a file may not be a
// folder, a folder may not be a file, the folder a destination lives in must take a new
// file, and no two outputs (nor an output and an input) may be the same path once both
// are made absolute and their symbolic links and "." / ".." resolved.
#pragma once

#include <string>
#include <vector>

namespace mattecast {

// `path` absolute, with its existing part's links resolved and a trailing separator
// dropped, for comparing paths that may not exist yet.
std::string CanonicalPath(const std::string& path);

// The mkstemp/mkdtemp pattern of a temporary beside `destination`: ".<name>.mattecast-XXXXXX",
// hidden in listings, the destination's own name cut short enough for any file system.
std::string TemporaryPattern(const std::string& destination);

class TOutputSet {
public:
    enum class TKind { File, Folder };

    TOutputSet() = default;
    ~TOutputSet(); // removes every temporary not yet committed
    TOutputSet(const TOutputSet&) = delete;
    TOutputSet& operator=(const TOutputSet&) = delete;

    // Refuses (BatchError) an output that is one of `inputs`, given before any output.
    void AddInput(const std::string& path);

    // Checks the destination and makes its temporary beside it (an empty file, or an empty
    // folder whose parents are made); returns the temporary's path, where the writer puts
    // the output. Raises BatchError naming the destination and saying why it cannot be.
    std::string Add(const std::string& destination, TKind kind);

    // Puts every temporary in place: a file replaces the destination; a folder becomes the
    // destination when that does not exist or is empty, else its files are moved into it.
    // Files are renamed first with the replaced ones kept aside, so that a failure puts
    // them back and leaves no output; raises BatchError naming the output that failed.
    void Commit();

    // Removes every temporary (also done by the destructor); safe to call again.
    void Discard() noexcept;

private:
    struct TOutput {
        std::string destination, temporary, canonical;
        TKind kind;
    };
    std::vector<TOutput> outputs_;
    std::vector<std::pair<std::string, std::string>> inputs_; // (as given, canonical)
};

} // namespace mattecast
