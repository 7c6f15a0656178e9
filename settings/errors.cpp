/*
 * Builds the library's error texts: a message number picks a format from the table, and one shared
 * helper fills in the value.
 */
#include "settings/errors.h"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace vistrel {

namespace {

// Entry n - 1 holds message n, so the order must follow TVXMessage; texts without %d ignore the
// value.
constexpr std::array<const char*, 22> kMessages = {
    "Read Error",
    "Write Error",
    "Invalid Size",
    "Invalid Source",
    "Invalid Destination",
    "Index out of bounds (%d)",
    "Bitmap is invalid",
    "Bitmap is unavailable",
    "Method only supported for image layers",
    "File stream is corrupt",
    "Error creating GDI+ object (#%d)",
    "Unable to reposition table (%d)",
    "Unsupported pixel format",
    "VXVect is Unavailable",
    "Pixel format not supported for operation",
    "Dest not a TVistrelView",
    "Source not a TVistrelView",
    "Layer exceeds maximum size",
    "Maximum point count exceeded",
    "Insufficient images have been specified",
    "Invalid point count (Expected >%d)",
    "Invalid point count (Expected %d)",
};

std::string VFormat(const char* format, va_list args) {
    // Measuring uses up an argument list, so the first pass runs on a copy and leaves `args` for
    // the second.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

} // namespace

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = VFormat(format, args);
    va_end(args);
    return out;
}

std::string VXMessage(int number, int value) {
    if (number >= 1 && number <= static_cast<int>(kMessages.size()))
        return Format(kMessages[number - 1], value);
    // The unknown number is dropped and the value shown: number 0 with value 11035 gives
    // "Unexpected Error (#11035)".
    return Format("Unexpected Error (#%d)", value);
}

std::string WithCode(std::string_view message, int code) {
    // A string_view need not end in a null, so the precision bounds the read.
    return Format("%.*s (%d)", static_cast<int>(message.size()), message.data(), code);
}

} // namespace vistrel
