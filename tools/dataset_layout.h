// What a run over many inputs is made of: the sequences of a change-detection dataset
// (ROOT/<category>/<sequence>/{input/in000001.jpg ..., groundtruth/gt000001.png ..., ROI.bmp,
// temporalROI.txt}), or the lines of an input list.
#pragma once

#include <string>
#include <vector>

namespace mattecast {

struct TSequence {
    std::string category, name; // the folder names
    std::string folder;         // ROOT/<category>/<sequence>
    int frames = 0;             // input pictures (as many as truth pictures)

    std::string Key() const { return category + "/" + name; }
    std::string Input() const { return folder + "/input"; }
    std::string Truth() const { return folder + "/groundtruth"; }
};

// Every sequence under `root`, sorted by category and name: a folder ROOT/<category>/<name>
// holding input/ or groundtruth/ (other folders, and hidden ones, are not sequences). Each
// is checked before any work: pictures in000001 ... numbered from 1 without gaps, a
// groundtruth/ folder with as many truth pictures gt000001 ..., a readable temporalROI.txt
// inside the truth's frames, a readable ROI picture. A sequence without ROI.bmp (or ROI.jpg) is
// scored over the whole frame, and one without temporalROI.txt over every frame, each with a
// warning in `warnings`. Raises BatchError listing every fault (one line each) when any sequence
// has one, or when there is none.
std::vector<TSequence> ScanDataset(const std::string& root, std::vector<std::string>& warnings);

// The sequence ROOT/`key` ("category/sequence") alone, checked the same way.
TSequence DatasetSequence(const std::string& root, const std::string& key);

struct TListedInput {
    std::string input; // a path (resolved against the list's folder) or a camera name
    std::string name;  // the outputs' name: the file's name without extension, a folder's
                       // name, or a camera's name with anything but letters, digits, '.',
                       // '-' and '_' made '_'
    int line = 0;
};

// The inputs of a list file: one per line, blank lines and lines starting with '#' skipped,
// spaces around a line dropped. Raises BatchError when the file cannot be read, holds no
// input, or two inputs would write under the same name.
std::vector<TListedInput> ReadInputList(const std::string& listFile);

} // namespace mattecast
