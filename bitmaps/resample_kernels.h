// The kernel table of the filtered resampling filters (rfTriangle to rfLinear) and the
// interpolation kernels of the dedicated and platform-style scalers. t is the distance from
// the sample centre in source samples.
#pragma once

#include "settings/resample_filter.h"

namespace vistrel {

struct TVXKernel {
    TResampleFilter filter;
    double support; // the kernel is zero at |t| >= support
    double (*weight)(double t);
};

// The row of the kernel table for `filter`, or nullptr when it is not a kernel filter.
const TVXKernel* FindKernel(TResampleFilter filter);

// Keys' cubic convolution with a = -0.5 (Catmull-Rom), support 2.
double CubicConvolution(double t);

} // namespace vistrel
