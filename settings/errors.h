// Library errors: EVXException and the numbered message table every layer raises from.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vistrel {

// Message numbers of the table; the numbers are stable and shared with callers.
enum TVXMessage : int {
    vxmReadError = 1,
    vxmWriteError = 2,
    vxmInvalidSize = 3,
    vxmInvalidSource = 4,
    vxmInvalidDestination = 5,
    vxmIndexOutOfBounds = 6,
    vxmBitmapInvalid = 7,
    vxmBitmapUnavailable = 8,
    vxmImageLayersOnly = 9,
    vxmStreamCorrupt = 10,
    vxmGdiPlusError = 11,
    vxmRepositionTable = 12,
    vxmUnsupportedPixelFormat = 13,
    vxmVectUnavailable = 14,
    vxmFormatNotSupportedForOperation = 15,
    vxmDestNotView = 16,
    vxmSourceNotView = 17,
    vxmLayerTooLarge = 18,
    vxmMaxPointCount = 19,
    vxmInsufficientImages = 20,
    vxmInvalidPointCountAbove = 21,
    vxmInvalidPointCount = 22,
};

// The value that fills %d when the caller has nothing to say.
inline constexpr int kNoDetail = 999;

// The text of message `number` with %d filled by `value`; unknown numbers give
// "Unexpected Error (#value)".
std::string VXMessage(int number, int value = kNoDetail);

// "%s (%d)": a message with an internal code appended.
std::string WithCode(std::string_view message, int code);

// printf-style formatting into a std::string, for the library's own format strings.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

class EVXException : public std::runtime_error {
public:
    explicit EVXException(const std::string& message)
        : std::runtime_error(message) {}
    explicit EVXException(int number, int value = kNoDetail)
        : std::runtime_error(VXMessage(number, value)) {}
};

} // namespace vistrel
