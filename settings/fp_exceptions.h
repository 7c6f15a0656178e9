// Masks every floating-point exception while it lives and restores the previous environment
// when it ends. Held around calls into code that may trap on floating-point exceptions
// (GStreamer, the plug-in's conversions).
#pragma once

#include <cfenv>

namespace vistrel {

class TVXFPExceptionsDisabler {
public:
    TVXFPExceptionsDisabler() { std::feholdexcept(&saved_); }
    ~TVXFPExceptionsDisabler() { std::fesetenv(&saved_); }
    TVXFPExceptionsDisabler(const TVXFPExceptionsDisabler&) = delete;
    TVXFPExceptionsDisabler& operator=(const TVXFPExceptionsDisabler&) = delete;

private:
    std::fenv_t saved_;
};

} // namespace vistrel
