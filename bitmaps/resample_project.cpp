/*
 * Shrinks or stretches a picture by keeping the darkest or lightest source sample under each
 * destination pixel. The footprints of both axes are worked out first; each destination row then
 * folds its source rows into a line buffer, which is copied out once the last of them is done.
 * Sample type, channel count and direction are template arguments, so the inner loops carry no
 * format tests.
 */
#include "bitmaps/resample_project.h"

#include "settings/errors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vistrel {
namespace {

struct Span {
    std::vector<int> first, last;
};

// Neighbouring footprints may share a sample: 5 to 2 gives a scale of 0.4 and the ranges 0..2 and
// 2..4, so sample 2 counts for both.
Span Footprints(int sourceCount, int destCount) {
    Span span;
    const double scale = static_cast<double>(destCount) / sourceCount;
    for (int i = 0; i < destCount; ++i) {
        const int i0 = std::min(static_cast<int>(i / scale), sourceCount - 1);
        // The 1e-10 stops a quotient that lands a hair above a whole number from pulling in one
        // more sample. The outer max keeps each range at one sample or more, which Run relies on
        // when it seeds from the first column.
        const int i1 =
            std::max(i0, std::min(static_cast<int>(std::ceil((i + 1) / scale - 1e-10)) - 1,
                                  sourceCount - 1));
        span.first.push_back(i0);
        span.last.push_back(i1);
    }
    return span;
}

template <typename T, int C, bool Dark>
void Run(const TVXRowPlane& source, const TVXRowPlane& destination) {
    const Span columns = Footprints(source.width, destination.width);
    const Span rows = Footprints(source.height, destination.height);
    const int dw = destination.width;
    std::vector<T> line(static_cast<size_t>(dw) * C);
    auto pick = [](T a, T b) { return Dark ? std::min(a, b) : std::max(a, b); };
    for (int y = 0; y < destination.height; ++y) {
        T* out = reinterpret_cast<T*>(destination.row(y));
        for (int sy = rows.first[y]; sy <= rows.last[y]; ++sy) {
            const T* in = reinterpret_cast<const T*>(source.row(sy));
            for (int x = 0; x < dw; ++x) {
                T value[C];
                for (int c = 0; c < C; ++c) value[c] = in[columns.first[x] * C + c];
                for (int i = columns.first[x] + 1; i <= columns.last[x]; ++i)
                    for (int c = 0; c < C; ++c) value[c] = pick(value[c], in[i * C + c]);
                // The first source row overwrites the line, so nothing left from the previous
                // destination row takes part and no clearing is needed.
                for (int c = 0; c < C; ++c)
                    line[x * C + c] =
                        sy == rows.first[y] ? value[c] : pick(line[x * C + c], value[c]);
            }
        }
        std::copy(line.begin(), line.end(), out);
    }
}

template <bool Dark>
void Dispatch(const TVXRowPlane& source, const TVXRowPlane& destination, TVXSampleShape shape) {
    // The key is twice the channel count plus one for 16-bit samples, so 8-bit RGB gives 6.
    // Four-channel shapes (8 and 9) end in the exception.
    switch (shape.channels * 2 + (shape.wide ? 1 : 0)) {
    case 2: return Run<uint8_t, 1, Dark>(source, destination);
    case 3: return Run<uint16_t, 1, Dark>(source, destination);
    case 6: return Run<uint8_t, 3, Dark>(source, destination);
    case 7: return Run<uint16_t, 3, Dark>(source, destination);
    default: throw EVXException(vxmFormatNotSupportedForOperation);
    }
}

} // namespace

void ResampleProject(const TVXRowPlane& source, const TVXRowPlane& destination,
                     TVXSampleShape shape, bool keepDark) {
    if (source.width < 1 || source.height < 1 || destination.width < 1 || destination.height < 1)
        return;
    if (keepDark)
        Dispatch<true>(source, destination, shape);
    else
        Dispatch<false>(source, destination, shape);
}

} // namespace vistrel
