// The one checked conversion of a floating-point number (a file's value, a caller's
// setting) to an integer type. A plain cast of NaN, an infinity or a number outside the
// type's range is undefined behaviour; this gives nothing for those instead.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace vistrel {

// The integer part of `value` (rounded toward zero, as a cast does) when T holds it.
template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> TruncatedInteger(double value) {
    // T holds [-2^d, 2^d) when signed, [0, 2^d) when unsigned, d its value bits; both
    // bounds are powers of two and exact in a double, so the test is exact for every T.
    constexpr double upper = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    constexpr double lower = std::numeric_limits<T>::is_signed ? -upper : 0.0;
    const double whole = std::trunc(value);
    if (!(whole >= lower && whole < upper)) return std::nullopt; // NaN fails both tests
    return static_cast<T>(whole);
}

} // namespace vistrel
