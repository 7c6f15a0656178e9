/*
 * Computes a palette by repeatedly cutting the box with the largest variance and giving every
 * final box its mean colour. Build counts the pixels into histogram_, starts from one box over the
 * whole cube and calls Split until enough boxes exist or none has variance left. Split tries
 * SplitAxis on all three axes, and a successful try returns shrunken halves with fresh statistics
 * that can be compared directly. MapRow only reads lookup_, which Build fills from the final
 * boxes, so Build has to run first.
 */
#include "bitmaps/quantizer_boxsplit.h"

#include <algorithm>
#include <cmath>

namespace vistrel {

namespace {

// Red takes the top five bits, so (1, 2, 3) gives 1024 + 64 + 3 = 1091. Index in the header builds
// the same number by hand, and the two must stay in step.
inline int Cell(int r, int g, int b) {
    return (r << 10) | (g << 5) | b;
}
inline int RoundHalfEven(double v) {
    return static_cast<int>(std::nearbyint(v));
}

} // namespace

// Needs count and hist to describe the same pixels. For two pixels at red 10 and 14, s1 is 24, s2
// is 296 and the mean 12, so red adds 296 - 288 = 8 before the division by pixels_.
void TVXBoxSplitter::ComputeStats(Box& box) const {
    box.variance = 0;
    for (int c = 0; c < 3; ++c) {
        double s1 = 0, s2 = 0;
        for (int j = box.lo[c]; j < box.hi[c]; ++j) {
            const double h = static_cast<double>(box.hist[c][j]);
            s1 += j * h;
            s2 += static_cast<double>(j) * j * h;
        }
        const double mean = box.count > 0 ? s1 / static_cast<double>(box.count) : 0.0;
        box.mean[c] = mean;
        box.variance += s2 - mean * mean * static_cast<double>(box.count);
    }
    // Each box's share of the whole picture's error.
    box.variance = pixels_ > 0 ? box.variance / static_cast<double>(pixels_) : 0.0;
}

// Cells trimmed off hold no pixel of the picture. They end up in no box, so lookup_ keeps 0 for
// them.
void TVXBoxSplitter::Shrink(Box& box) const {
    for (int c = 0; c < 3; ++c) {
        int lo = box.lo[c], hi = box.hi[c];
        while (lo < hi && box.hist[c][lo] == 0) ++lo;
        while (hi > lo && box.hist[c][hi - 1] == 0) --hi;
        box.lo[c] = lo;
        box.hi[c] = hi;
    }
}

bool TVXBoxSplitter::SplitAxis(const Box& box, int axis, Box& first, Box& second) const {
    const int lo = box.lo[axis], hi = box.hi[axis];
    if (hi - lo <= 1) return false;
    const double count = static_cast<double>(box.count);
    const double m = box.mean[axis];
    // Cuts are tried only between the midpoints from the mean to either end: lo 0, hi 32 and mean
    // 12 give the candidates 6 to 22.
    const int a = RoundHalfEven((lo + m) * 0.5);
    // The last index inside the box ends the candidates at the latest: the marginal
    // counts reach the box count there.
    const int b = std::min(RoundHalfEven((hi + m) * 0.5), hi - 1);
    const int64_t* h = box.hist[axis];

    int64_t w = 0;
    for (int j = lo; j < a; ++j) w += h[j];
    double t = 0, best = -1;
    int split = -1;
    int64_t firstCount = 0;
    for (int e = a; e <= b; ++e) {
        w += h[e];
        // With all pixels below the cut the second half would be empty, and the score would divide
        // by zero.
        if (w == box.count) break;
        t += e * static_cast<double>(h[e]) / count;
        const double score =
            static_cast<double>(w) / (count - static_cast<double>(w)) * (m - t) * (m - t);
        if (score > best) {
            best = score;
            split = e;
            firstCount = w;
        }
    }
    // A cut with no pixels below it scores 0, which still beats the initial -1, so an empty first
    // half has to be refused here.
    if (split < 0 || firstCount <= 0 || firstCount >= box.count) return false;

    first = box;
    second = box;
    first.hi[axis] = split + 1;
    second.lo[axis] = split + 1;
    first.count = firstCount;
    second.count = box.count - firstCount;
    // Only the first half is recounted from the cells. The second starts as a copy of the parent's
    // histograms and loses what the first gains, so the two always add up to the parent.
    for (auto& row : first.hist) std::fill(std::begin(row), std::end(row), 0);
    for (int r = first.lo[0]; r < first.hi[0]; ++r)
        for (int g = first.lo[1]; g < first.hi[1]; ++g)
            for (int bl = first.lo[2]; bl < first.hi[2]; ++bl) {
                const uint32_t n = histogram_[Cell(r, g, bl)];
                if (n == 0) continue;
                first.hist[0][r] += n;
                first.hist[1][g] += n;
                first.hist[2][bl] += n;
                second.hist[0][r] -= n;
                second.hist[1][g] -= n;
                second.hist[2][bl] -= n;
            }
    Shrink(first);
    Shrink(second);
    ComputeStats(first);
    ComputeStats(second);
    return true;
}

bool TVXBoxSplitter::Split(Box& box, Box& second) const {
    Box firsts[3], seconds[3];
    double score[3];
    for (int axis = 0; axis < 3; ++axis)
        score[axis] = SplitAxis(box, axis, firsts[axis], seconds[axis])
                          ? firsts[axis].variance + seconds[axis].variance
                          : kFailedSplit;
    // Takes the axis with the smallest remaining variance; on a tie the lower axis wins. `box` is
    // overwritten only on success.
    for (int axis = 0; axis < 3; ++axis) {
        const double s = score[axis];
        if (s < kFailedSplit && s <= score[(axis + 1) % 3] && s <= score[(axis + 2) % 3]) {
            box = firsts[axis];
            second = seconds[axis];
            return true;
        }
    }
    return false;
}

int TVXBoxSplitter::Build(const TVXPictureRows& picture, int colours, TRGB* palette) {
    // The upper limit keeps every box number within the uint8_t entries of lookup_.
    colours = std::clamp(colours, 1, kMaxBoxes);
    std::fill(histogram_.begin(), histogram_.end(), 0u);
    lookup_.fill(0);
    boxes_.clear();
    pixels_ = picture.Pixels();

    Box whole;
    if (pixels_ > 0) {
        for (int y = 0; y < picture.height; ++y) {
            const uint8_t* s = picture.row(y);
            for (int x = 0; x < picture.width; ++x, s += 3)
                ++histogram_[Cell(s[2] >> 3, s[1] >> 3, s[0] >> 3)];
        }
        for (int r = 0; r < 32; ++r)
            for (int g = 0; g < 32; ++g)
                for (int b = 0; b < 32; ++b) {
                    const uint32_t n = histogram_[Cell(r, g, b)];
                    whole.hist[0][r] += n;
                    whole.hist[1][g] += n;
                    whole.hist[2][b] += n;
                }
    }
    whole.count = pixels_;
    ComputeStats(whole);
    boxes_.reserve(static_cast<size_t>(colours));
    boxes_.push_back(whole);

    while (static_cast<int>(boxes_.size()) < colours) {
        int pick = -1;
        for (int i = 0; i < static_cast<int>(boxes_.size()); ++i)
            if (boxes_[i].variance > 0 && (pick < 0 || boxes_[i].variance > boxes_[pick].variance))
                pick = i;
        if (pick < 0) break;
        Box second;
        // A box that cannot be cut gets variance 0, which removes it from later picks; otherwise
        // the loop would choose it forever.
        if (Split(boxes_[pick], second))
            boxes_.push_back(second);
        else
            boxes_[pick].variance = 0;
    }

    const int made = static_cast<int>(boxes_.size());
    for (int i = 0; i < made; ++i) {
        const Box& box = boxes_[i];
        // Means are in 5-bit units, so a mean of 12.4 becomes 12 x 8 = 96 and the brightest
        // possible value is 248. An empty picture yields one black entry.
        palette[i] = TRGB{static_cast<uint8_t>(RoundHalfEven(box.mean[2]) * 8),
                          static_cast<uint8_t>(RoundHalfEven(box.mean[1]) * 8),
                          static_cast<uint8_t>(RoundHalfEven(box.mean[0]) * 8)};
        for (int r = box.lo[0]; r < box.hi[0]; ++r)
            for (int g = box.lo[1]; g < box.hi[1]; ++g)
                for (int b = box.lo[2]; b < box.hi[2]; ++b)
                    lookup_[Cell(r, g, b)] = static_cast<uint8_t>(i);
    }
    return made;
}

void TVXBoxSplitter::MapRow(const uint8_t* s, uint8_t* d, int width) const {
    for (int x = 0; x < width; ++x, s += 3) d[x] = Index(s[2], s[1], s[0]);
}

} // namespace vistrel
