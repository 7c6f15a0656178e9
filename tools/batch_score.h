// Scoring masks against hand-labelled truth the way change-detection benchmarks count.
//
// Truth labels: 0 static, 50 hard shadow, 85 outside the region of interest, 170 unknown
// motion, 255 motion. Pixels labelled 85 or 170, or outside the ROI picture, are not
// counted; 255 is a positive, every other label (0 and 50 among them) a negative. A mask
// pixel from 128 up is foreground, so a soft matte counts where it is at least half
// opaque; our shadow mark 127 counts as background.
#pragma once

#include "tools/batch_files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mattecast {

inline constexpr uint8_t kTruthStatic = 0;
inline constexpr uint8_t kTruthShadow = 50;
inline constexpr uint8_t kTruthOutside = 85;
inline constexpr uint8_t kTruthUnknown = 170;
inline constexpr uint8_t kTruthMotion = 255;

struct TScoreCounts {
    uint64_t tp = 0, fp = 0, fn = 0, tn = 0;
    uint64_t oddLabels = 0; // counted pixels with none of the five labels (negatives)
    friend bool operator==(const TScoreCounts&, const TScoreCounts&) = default;
};

// The seven standard figures; a figure whose denominator is 0 is empty.
struct TScoreFigures {
    std::optional<double> recall, specificity, fpr, fnr, pwc, precision, fMeasure;
};

// The figures in the order they are reported: the name on the terminal, the key in JSON and
// CSV, and the member.
struct TFigureColumn {
    const char* title;
    const char* key;
    std::optional<double> TScoreFigures::*figure;
};
inline constexpr TFigureColumn kFigureColumns[] = {
    {"Recall", "recall", &TScoreFigures::recall},
    {"Specificity", "specificity", &TScoreFigures::specificity},
    {"FPR", "fpr", &TScoreFigures::fpr},
    {"FNR", "fnr", &TScoreFigures::fnr},
    {"PWC", "pwc", &TScoreFigures::pwc},
    {"Precision", "precision", &TScoreFigures::precision},
    {"F-measure", "f_measure", &TScoreFigures::fMeasure}};

// Adds one row of `width` pixels to `counts`; `roi` may be null (everything inside).
void ScoreRow(const uint8_t* mask, const uint8_t* truth, const uint8_t* roi, int width,
              TScoreCounts& counts);

TScoreFigures FiguresOf(const TScoreCounts& counts);

// The figures and counts as one JSON object with the keys recall, specificity, fpr, fnr,
// pwc, precision, f_measure, tp, fp, fn, tn (an empty figure is null).
std::string ScoreJson(const TScoreCounts& counts, const TScoreFigures& figures);

// The figures as "Name: value" lines for the terminal ("n/a" for an empty one).
std::string ScoreText(const TScoreCounts& counts, const TScoreFigures& figures);

// A picture read as 8-bit gray: `width` x `height` bytes, rows packed.
struct TGrayPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};
// Reads a PNG, BMP or JPEG file as gray; raises BatchError when it cannot, or, with
// `refuseColour`, when it holds colours other than greys (its grey levels would be guesses).
TGrayPicture ReadGrayPicture(const std::string& path, bool refuseColour = false);

// A truth folder: gt000001.png ... numbered from 1 without gaps, and, in it or in its
// parent folder (the benchmark's layout keeps them beside the groundtruth folder), the
// optional ROI.bmp or ROI.jpg and temporalROI.txt ("first last", the frames scored).
class TTruthFolder {
public:
    // Raises BatchError for a folder without truth, gaps, a malformed temporalROI.txt or one
    // outside the truth's frames, or an unreadable ROI picture.
    explicit TTruthFolder(const std::string& folder);

    int Frames() const { return files_.last; }
    int FirstScored() const { return firstScored_; }
    int LastScored() const { return lastScored_; }
    // Whether a region-of-interest picture and a temporalROI.txt were found.
    bool HasRoi() const { return roi_.has_value(); }
    bool HasTemporalRoi() const { return temporalRoi_; }

    // Scores mask frame `index` (from 1) into `counts` when it lies in the scored range.
    // Raises BatchError when the frame has no truth file, the truth is in colour, or the
    // truth or ROI has another size than the mask.
    void Score(int index, const uint8_t* mask, int64_t stride, int width, int height,
               TScoreCounts& counts);

    // Truth pictures scored so far with labels other than the five, and the first of them.
    int OddPictures() const { return oddPictures_; }
    const std::string& FirstOdd() const { return firstOdd_; }

private:
    TNumberedFiles files_;
    int firstScored_ = 1, lastScored_ = 0;
    bool temporalRoi_ = false;
    std::optional<TGrayPicture> roi_;
    std::string roiPath_;
    int oddPictures_ = 0;
    std::string firstOdd_;
};

} // namespace mattecast
