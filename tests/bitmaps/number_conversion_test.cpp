#include "bitmaps/number_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vistrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each type at both ends of its range, just inside and just outside, plus NaN and the
// infinities. Truncation is toward zero, so -0.9 fits an unsigned type and 255.9 a byte.
template <typename T> struct Case {
    double value;
    std::optional<T> expected;
};

template <typename T> void Check(std::initializer_list<Case<T>> cases) {
    for (const Case<T>& c : cases) EXPECT_EQ(TruncatedInteger<T>(c.value), c.expected) << c.value;
    for (double v : {kNaN, kInf, -kInf}) EXPECT_EQ(TruncatedInteger<T>(v), std::nullopt) << v;
}

TEST(NumberConversion, TruncatedIntegerHoldsExactlyTheTypesRange) {
    constexpr int32_t i32min = std::numeric_limits<int32_t>::min();
    constexpr int64_t i64min = std::numeric_limits<int64_t>::min();
    Check<int32_t>({{2147483647.9, 2147483647},
                    {2147483648.0, std::nullopt},
                    {-2147483648.9, i32min},
                    {-2147483649.0, std::nullopt},
                    {-7.5, -7},
                    {4e9, std::nullopt}});
    Check<uint32_t>({{4294967295.9, 4294967295u},
                     {4294967296.0, std::nullopt},
                     {-0.9, 0u},
                     {-1.0, std::nullopt}});
    Check<uint8_t>({{255.9, 255}, {256.0, std::nullopt}, {-1.0, std::nullopt}});
    // 2^63 is the first double past INT64_MAX; -2^63 is INT64_MIN itself.
    Check<int64_t>({{9223372036854775808.0, std::nullopt},
                    {9223372036854774784.0, 9223372036854774784},
                    {-9223372036854775808.0, i64min},
                    {-9223372036854777856.0, std::nullopt}});
    Check<uint64_t>(
        {{18446744073709551616.0, std::nullopt}, {18446744073709549568.0, 18446744073709549568u}});
}

} // namespace
} // namespace vistrel
