// Whether the upper halves of this thread's vector registers are in use, for the tests
// that AVX2 rows clear them before they return.
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>

namespace vistrel {

// As the processor says (XGETBV with ECX = 1, bit 2); false, with `known` false, where it
// cannot tell.
inline bool UpperVectorStateInUse(bool& known) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    known = __get_cpuid_count(0xD, 1, &a, &b, &c, &d) && (a & 4u) != 0;
    if (!known) return false;
    unsigned lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    return (lo & 4u) != 0;
}

} // namespace vistrel
#endif
