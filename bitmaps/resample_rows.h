// Row planes, exact cheap division and progress reporting shared by the resampling cores.
//
// The cores never see a bitmap: they read and write rows through a TVXRowPlane, so they run
// the same over heap, temporary-file and GUI storage and over plain buffers in tests. A
// plane hands out one row at a time; only a `concurrent` plane may be read or written from
// several threads at once (its row addresses stay valid).
#pragma once

#include <cstdint>
#include <functional>

namespace vistrel {

// Columns left .. right - 1 and rows top .. bottom - 1.
struct TVXRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

struct TVXRowPlane {
    int width = 0;
    int height = 0;
    // Address of logical row `y` (top = 0).
    std::function<uint8_t*(int y)> row;
    bool concurrent = false;
};

// True when the plane's rows lie in memory in descending order (bottom-up storage). Loops
// that may take rows in any order walk such planes upwards: the processor's prefetch follows
// ascending addresses far better.
inline bool RowsDescend(const TVXRowPlane& plane) {
    return plane.concurrent && plane.height > 1 && plane.row(1) < plane.row(0);
}

// Calls `fn(y)` for y in first .. last - 1, from the top or, with `upward`, from the bottom.
template <typename Fn> inline void ForRows(int first, int last, bool upward, Fn&& fn) {
    if (upward)
        for (int y = last - 1; y >= first; --y) fn(y);
    else
        for (int y = first; y < last; ++y) fn(y);
}

// A plane over a plain buffer of `height` rows of `stride` bytes.
inline TVXRowPlane BufferPlane(void* data, int width, int height, int64_t stride) {
    auto* base = static_cast<uint8_t*>(data);
    return TVXRowPlane{width, height, [base, stride](int y) { return base + y * stride; }, true};
}

// Truncating division of a non-negative integer by a fixed positive divisor through a
// double reciprocal: trunc((n + 0.5) * (1 / d)) equals n div d for every 0 <= n < 2^40 and
// 1 <= d < 2^20, because (n + 0.5) / d keeps at least 0.5 / d away from an integer while the
// rounding error stays below 2^-12 / d.
struct TVXExactDivisor {
    double reciprocal = 1.0;
    explicit TVXExactDivisor(int64_t divisor = 1)
        : reciprocal(1.0 / static_cast<double>(divisor)) {}
    int64_t Divide(int64_t n) const {
        return static_cast<int64_t>((static_cast<double>(n) + 0.5) * reciprocal);
    }
};

// n div 255 for 0 <= n < 65280 (so for any blend of two bytes by a byte weight), in 16-bit
// arithmetic that vectorises.
constexpr uint16_t Div255(uint16_t n) {
    return static_cast<uint16_t>((n + 1 + (n >> 8)) >> 8);
}

// Reports a percentage only when it differs from the last one reported.
class TVXProgressReporter {
public:
    explicit TVXProgressReporter(const std::function<void(int)>& fn)
        : fn_(fn) {}
    explicit operator bool() const { return static_cast<bool>(fn_); }
    void Report(int percent) {
        if (fn_ && percent != last_) {
            last_ = percent;
            fn_(percent);
        }
    }

private:
    const std::function<void(int)>& fn_;
    int last_ = -1;
};

} // namespace vistrel
