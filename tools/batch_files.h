// Folders of numbered pictures, the layout change-detection benchmarks use: a prefix, a
// number of fixed width and an extension ("in000001.jpg", "gt000001.png"), numbered without
// gaps. Errors are BatchError with a message for the user.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace mattecast {

class BatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command line that cannot work as given (two outputs in one place, an output that is an
// input): reported like a wrong option.
class BatchUsageError : public BatchError {
public:
    using BatchError::BatchError;
};

struct TNumberedFiles {
    std::string folder;    // with a trailing '/'
    std::string prefix;    // "in"
    std::string extension; // as found, with its dot: ".jpg"
    int digits = 0;        // width of the number
    int first = 0, last = 0;

    int Count() const { return last - first + 1; }
    // The file of number `index`.
    std::string Path(int index) const;
    // The printf pattern of the names ("<folder>in%06d.jpg"); '%' in the folder is doubled.
    std::string Pattern() const;
};

// The numbered files `prefix` + digits + one of `extensions` (lower case, compared without
// regard to case) in `folder`. Raises BatchError when there are none, when they mix
// extensions or number widths, or when a number in their range is missing.
TNumberedFiles ScanNumberedFiles(const std::string& folder, const std::string& prefix,
                                 const std::vector<std::string>& extensions);

// Writes `text` to `path` (replacing it); raises BatchError with the system's reason.
void WriteTextFile(const std::string& path, const std::string& text);

} // namespace mattecast
