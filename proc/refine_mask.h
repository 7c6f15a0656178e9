// TVXMaskRefiner: cleans a foreground mask between the background method and the masked
// merge, and turns it into an 8-bit alpha matte the merge takes as its weights.
//
// Steps, each on its own switch, in this order:
//   shadows   the method's shadow mark 127 becomes background, or is kept (then it counts as
//             foreground for the component steps and keeps its value);
//   specks    8-connected foreground components that do not touch the picture's border
//             and are smaller than an area are removed (one that touches it may be an
//             object mostly outside the picture, whose size its area here does not tell);
//   holes     background components that do not touch the picture's border, are smaller
//             than an area and are surrounded by solid foreground (within 6 pixels of the
//             hole's bounding box at most 5 % of the rest is background) are filled with 255
//             (4-connected: the dual of 8-connected foreground, so a hole never leaks
//             through a diagonal gap of its ring). A hole among others is the lace a method
//             makes of a region it half detects (a shadow, say), not a piece missing from
//             an object; it stays, and so does any larger enclosed background;
//   steadiness a foreground pixel turns to background only after its input has been
//             background for a number of frames in a row; pixels turn to foreground at
//             once, so an object shows from the first frame it appears in;
//   soft edge an edge-aware (guided) filter of the mask, guided by the frame, over a window
//             of the feather radius: the matte fades where the frame's own edges fade.
//             Enclosed background the hole step left stays below 128.
// A mask pixel is foreground from 128 up; 127 is shadow; everything else is background.
//
// Areas: a value below 1 is a share of the picture (0.001 = one pixel in a thousand), from
// 1 up a number of pixels; 0, negative or NaN switches the step off; larger than the
// picture removes (specks) or fills (holes) every component off the border.
// Component labelling works on runs of like pixels with one union-find entry per run: its
// memory is bounded by the picture (at most one run per pixel), never by the number of
// components. The runs are found and joined in bands of rows over the library's worker
// threads, the bands then joined at their edges. The soft edge works on a picture subsampled by
// about half the radius and runs its rows over the library's worker threads; the matte is
// byte-identical on any number of threads. One refiner serves one stream of frames (it keeps the
// steadiness state and its buffers between frames) and is used by one thread at a time.
#pragma once

#include "bitmaps/bitmap.h"

#include <cstdint>
#include <vector>

namespace vistrel {

struct TVXRefineOptions {
    double minArea = 0;               // specks: smallest foreground component kept (see Areas)
    double maxHoleArea = 0;           // holes: largest enclosed background component filled
    bool shadowsToBackground = false; // 127 becomes 0; otherwise shadows are kept
    int steadyFrames = 0; // background frames in a row before a pixel turns off; 0, 1: off
    int feather = 0;      // soft-edge radius in pixels; 0: a hard 0/255 (127) matte
    // Regularisation of the soft edge, in units of (level / 255)^2: small values follow the
    // frame's edges closely, large ones blur the mask plainly over the radius. NaN or
    // negative counts as 0; 0 itself is kept just above 0 so flat regions stay defined.
    double smoothing = 0.001;

    friend bool operator==(const TVXRefineOptions&, const TVXRefineOptions&) = default;
};

// The options the program's "Refine mask" box and the element's `refine` switch on: specks
// below 0.05 % of the picture, holes below 0.5 %, shadows as background, a feather of 5 with a
// smoothing of 0.0001, no steadiness.
TVXRefineOptions DefaultRefineOptions();

// The pixels an area option stands for in a picture of `pixels` pixels (0: step off).
int64_t RefineAreaPixels(double area, int64_t pixels);

class TVXMaskRefiner {
public:
    TVXRefineOptions Options;

    // Refines `mask` (vx8g) in place. `guide` (vx24RGB, vx32RGB or vx8g, the mask's size)
    // is the frame the soft edge follows; without one, or of another size or format, the
    // soft edge is a plain blur of the mask over the radius. A mask of another format, or an
    // empty one, is left as it is. Not reentrant.
    void Refine(TVXBitmap& mask, TVXBitmap* guide);

    // Forgets the steadiness history (a new stream, a new model).
    void Reset();

private:
    // Runs of like pixels, row by row (columns x0 to x1 - 1), with their union-find
    // parents; rowStart holds each row's first run and one past the last row's.
    struct TRuns {
        std::vector<int> x0, x1, parent, rowStart;
        void Clear(int height);
        void Add(int a, int b);
        void Join(int y, bool diagonal);
    };
    template <class Rows>
    void CollectRuns(TRuns& out, int h, int bands, bool diagonal, Rows&& rows);
    void Label(TVXBitmap& mask, bool keepShadows, int64_t minArea, int64_t maxHole);
    void Measure(TRuns& runs, int w, int h, bool boxes);
    void BackgroundTable(TVXBitmap& mask, uint8_t from, int RX0, int RX1, int RY0, int RY1);
    void KeepZeros(TVXBitmap& mask);
    void Steady(TVXBitmap& mask);
    void Feather(TVXBitmap& mask, TVXBitmap* guide);

    TRuns fg_, bg_;
    std::vector<TRuns> bandRuns_; // each band's runs while they are collected
    std::vector<int64_t> area_;
    std::vector<uint8_t> flags_, border_;
    struct TBox {
        int x0, y0, x1, y1;
    };
    std::vector<TBox> box_;       // holes' bounding boxes (y1 < 0: not filled)
    std::vector<uint16_t> table_; // rows' running background counts, for many holes
    // Steadiness: the last output's on-state and how many frames each on pixel has been off.
    std::vector<uint8_t> steady_, offFor_;
    int steadyWidth_ = 0, steadyHeight_ = 0;
    // Enclosed background left by the hole step, as spans of a row: kept below 128 by the
    // soft edge.
    struct TSpan {
        int y, x0, x1;
    };
    std::vector<TSpan> open_;
    std::vector<int> openStart_; // each row's first span in open_, and one past the last's
    bool stray_ = false;         // a background pixel of the mask is not 0
    // Soft edge: low-resolution planes, reused from frame to frame.
    std::vector<float> planes_;
    std::vector<uint8_t> edgeCells_;
};

} // namespace vistrel
