/*
 * Turns a dataset folder or a list file into checked records of what to run. ScanDataset walks the
 * category and sequence folders and passes each candidate to CheckSequence, gathering the faults
 * so that one error reports them together; DatasetSequence makes the same check for a single key.
 * ReadInputList resolves each line of a list to a path or a camera name, and OutputName derives
 * the name its results are stored under. Faults leave as BatchError, while a missing ROI picture
 * or temporalROI.txt is only a warning.
 */
#include "tools/dataset_layout.h"

#include "tools/batch_score.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace mattecast {

namespace {

// The visible sub-folders of `folder`, sorted by name.
std::vector<std::string> SubFolders(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code e;
    // A folder that cannot be opened gives an end iterator through the error code, so the result
    // is an empty list.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, e)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] != '.' && entry.is_directory(e)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Checks one sequence; raises BatchError for its first fault.
TSequence CheckSequence(const fs::path& folder, const std::string& category,
                        const std::string& name, std::vector<std::string>& warnings) {
    TSequence sequence;
    sequence.category = category;
    sequence.name = name;
    sequence.folder = folder.string();
    std::error_code e;
    if (!fs::is_directory(sequence.Input(), e))
        throw BatchError(sequence.folder + ": no input folder (input/in000001.jpg ...)");
    if (!fs::is_directory(sequence.Truth(), e))
        throw BatchError(sequence.folder +
                         ": no groundtruth folder (groundtruth/gt000001.png ...)");
    const TNumberedFiles input =
        ScanNumberedFiles(sequence.Input(), "in", {".jpg", ".jpeg", ".png"});
    // Numbering without gaps could still start late, say at in000005; the message then names the
    // absent first file.
    if (input.first != 1)
        throw BatchError(input.Path(1) + ": missing (the pictures start at " +
                         std::to_string(input.first) + ")");
    // The counts first: a temporalROI.txt past the truth's end is the same fault.
    const int truthFrames = ScanNumberedFiles(sequence.Truth(), "gt", {".png", ".bmp"}).last;
    if (truthFrames != input.Count())
        throw BatchError(sequence.folder + ": " + std::to_string(input.Count()) +
                         " input pictures, " + std::to_string(truthFrames) +
                         " truth pictures; a sequence needs one truth picture per frame");
    // Building the object checks temporalROI.txt and the ROI picture, raising BatchError for a bad
    // one; it is needed here only for that and for the two warnings.
    const TTruthFolder truth(sequence.Truth());
    if (!truth.HasRoi())
        warnings.push_back(sequence.folder +
                           ": no ROI.bmp or ROI.jpg; every pixel of the frame is scored");
    if (!truth.HasTemporalRoi())
        warnings.push_back(sequence.folder + ": no temporalROI.txt; every frame is scored");
    sequence.frames = input.Count();
    return sequence;
}

// Picks the base name for an input's outputs. A file gives its stem (shots/clip.mp4 becomes clip),
// a folder its whole name, dots included. A camera name, or a path that leaves no usable name, has
// its unusual characters replaced: "Cam 1:HD" becomes Cam_1_HD.
std::string OutputName(const std::string& input, bool isPath) {
    if (isPath) {
        fs::path path = fs::path(input).lexically_normal();
        // A trailing slash leaves an empty last component: shots/a/ has to become shots/a before
        // its name can be read.
        if (path.filename().empty()) path = path.parent_path();
        std::error_code e;
        std::string name =
            fs::is_directory(path, e) ? path.filename().string() : path.stem().string();
        // The benchmark's layout: a sequence's pictures are in <sequence>/input.
        if (name == "input" && !path.parent_path().filename().empty())
            name = path.parent_path().filename().string();
        if (!name.empty() && name != "." && name != "..") return name;
    }
    std::string name = input;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    // A name that is empty or made only of dots, such as "..", could stand for a folder, so it
    // gets a leading underscore.
    if (name.find_first_not_of('.') == std::string::npos) name = "_" + name;
    return name;
}

} // namespace

std::vector<TSequence> ScanDataset(const std::string& root, std::vector<std::string>& warnings) {
    std::error_code e;
    if (!fs::is_directory(root, e)) throw BatchError(root + ": not a folder");
    std::vector<TSequence> sequences;
    std::string faults;
    int faulty = 0;
    for (const std::string& category : SubFolders(root))
        for (const std::string& name : SubFolders(fs::path(root) / category)) {
            const fs::path folder = fs::path(root) / category / name;
            // One of the two folders is enough to count as a sequence, so a half-complete one
            // reaches CheckSequence and is reported rather than passed over in silence.
            if (!fs::is_directory(folder / "input", e) &&
                !fs::is_directory(folder / "groundtruth", e))
                continue;
            try {
                sequences.push_back(CheckSequence(folder, category, name, warnings));
            } catch (const BatchError& error) {
                faults += std::string(faults.empty() ? "" : "\n") + error.what();
                ++faulty;
            }
        }
    if (faulty > 0)
        throw BatchError(faults + "\n" + std::to_string(faulty) + " of " +
                         std::to_string(faulty + sequences.size()) +
                         " sequences cannot be run; nothing was run");
    if (sequences.empty())
        throw BatchError(root + ": no sequences (" + root +
                         "/<category>/<sequence>/input/in000001.jpg ...)");
    return sequences;
}

TSequence DatasetSequence(const std::string& root, const std::string& key) {
    const size_t slash = key.find('/');
    // Exactly one slash is accepted: a key without any, or one like a/b/c, is refused.
    if (slash == std::string::npos || key.find('/', slash + 1) != std::string::npos)
        throw BatchError(key + ": not a sequence (category/sequence)");
    std::vector<std::string> warnings;
    return CheckSequence(fs::path(root) / key, key.substr(0, slash), key.substr(slash + 1),
                         warnings);
}

std::vector<TListedInput> ReadInputList(const std::string& listFile) {
    std::ifstream in(listFile);
    if (!in) throw BatchError(listFile + ": cannot read the list");
    const fs::path base = fs::path(listFile).parent_path();
    std::vector<TListedInput> inputs;
    std::map<std::string, int> names; // name -> line
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        const size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos || text[first] == '#') continue;
        // The carriage return in the set drops the end of a CRLF line, which getline leaves in the
        // text.
        text = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
        TListedInput input;
        input.line = line;
        // A line naming a file or folder (beside the list, or absolute) is that; anything
        // else a camera.
        const fs::path path = fs::path(text).is_absolute() ? fs::path(text) : base / text;
        std::error_code e;
        const bool isPath = fs::exists(path, e);
        input.input = isPath ? path.string() : text;
        input.name = OutputName(input.input, isPath);
        // emplace leaves an existing entry alone, so at->second is the earlier line. Inputs a.mp4
        // and a.mkv clash here, since both are named a.
        if (const auto [at, added] = names.emplace(input.name, line); !added)
            throw BatchError(listFile + ": lines " + std::to_string(at->second) + " and " +
                             std::to_string(line) + " would both write \"" + input.name + "\"");
        inputs.push_back(std::move(input));
    }
    if (inputs.empty()) throw BatchError(listFile + ": no inputs in the list");
    return inputs;
}

} // namespace mattecast
