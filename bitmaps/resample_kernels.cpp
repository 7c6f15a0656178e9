/*
 * Supplies the weight curves for filtered scaling as pure functions of distance. FindKernel looks
 * up a curve and its support by filter, while CubicConvolution is outside the table and called
 * directly.
 */
#include "bitmaps/resample_kernels.h"

#include <cmath>
#include <numbers>

namespace vistrel {
namespace {

double Triangle(double t) {
    t = std::fabs(t);
    return t < 1.0 ? 1.0 - t : 0.0;
}

double Hermite(double t) {
    const double a = std::fabs(t);
    return a < 1.0 ? (2.0 * a - 3.0) * t * t + 1.0 : 0.0;
}

double Bell(double t) {
    const double a = std::fabs(t);
    if (a < 0.5) return 0.75 - t * t;
    if (a < 1.5) return 0.5 * (a - 1.5) * (a - 1.5);
    return 0.0;
}

// Gives 2/3 at t = 0 and 1/6 at distance 1, so it blurs even where a destination point falls
// exactly on a sample.
double BSpline(double t) {
    const double a = std::fabs(t);
    if (a < 1.0) return 0.5 * a * a * a - t * t + 2.0 / 3.0;
    if (a < 2.0) return (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
    return 0.0;
}

double Sinc(double x) {
    // The limit at 0, where the division below would be 0 / 0.
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double Lanczos3(double t) {
    return std::fabs(t) < 3.0 ? Sinc(t) * Sinc(t / 3.0) : 0.0;
}

// B = C = 1/3.
double Mitchell(double t) {
    const double a = std::fabs(t);
    if (a < 1.0) return (7.0 * a * a * a - 12.0 * t * t + 16.0 / 3.0) / 6.0;
    if (a < 2.0) return (-(7.0 / 3.0) * a * a * a + 12.0 * t * t - 20.0 * a + 32.0 / 3.0) / 6.0;
    return 0.0;
}

double Box(double t) {
    // Half open, so a point midway between two samples (t = 0.5 and -0.5) takes only one of them.
    return t > -0.5 && t <= 0.5 ? 1.0 : 0.0;
}

double Linear(double t) {
    return t >= -1.0 && t < 1.0 ? 1.0 - std::fabs(t) : 0.0;
}

constexpr TVXKernel kKernels[] = {
    {rfTriangle, 1.0, Triangle}, {rfHermite, 1.0, Hermite},   {rfBell, 1.5, Bell},
    {rfBSpline, 2.0, BSpline},   {rfLanczos3, 3.0, Lanczos3}, {rfMitchell, 2.0, Mitchell},
    {rfNearest, 1.0, Box},       {rfLinear, 1.0, Linear},
};

} // namespace

const TVXKernel* FindKernel(TResampleFilter filter) {
    for (const TVXKernel& kernel : kKernels)
        if (kernel.filter == filter) return &kernel;
    return nullptr;
}

// It is 1 at 0 and 0 at distances 1 and 2, so samples are reproduced exactly. Midway, the weights
// are 0.5625 twice and -0.0625 twice, which add up to 1.
double CubicConvolution(double t) {
    const double a = std::fabs(t);
    if (a < 1.0) return (1.5 * a - 2.5) * a * a + 1.0;
    if (a < 2.0) return ((-0.5 * a + 2.5) * a - 4.0) * a + 2.0;
    return 0.0;
}

} // namespace vistrel
