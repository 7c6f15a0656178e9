// The core codec plug-in's interfaces under the same binary rules as the vision plug-in's
// (see ombrix_interfaces.h): the root TVXLib, its JPEG decoder objects, and the stream
// provider through which the decoder reads the caller's data.
//
// The JPEG operations are libjpeg's (API 62) decompression calls and fields. Decoder
// failures come back as statuses made by VXLibDecoderStatus from libjpeg's message code;
// every other failure is an ordinary negative status.
#pragma once

#include "settings/ombrix_interfaces.h"

namespace ombrix {

// Returned by a stream provider operation whose stream failed, and by objects asked to
// work in a state where they cannot (for example a marker of a finished decode).
inline constexpr Status kOmbrixUnexpected = static_cast<int32_t>(0x8000FFFFu);

// Failing statuses that carry libjpeg's fatal message code: 0x80040200 + code.
inline constexpr uint32_t kVXLibDecoderStatusBase = 0x80040200u;
inline constexpr int32_t kVXLibDecoderCodeLimit = 0x200;
inline constexpr Status VXLibDecoderStatus(int32_t code) {
    return static_cast<Status>(kVXLibDecoderStatusBase + static_cast<uint32_t>(code));
}
// The libjpeg message code of a decoder status, or -1 for any other status.
inline constexpr int32_t VXLibDecoderCode(Status status) {
    const uint32_t u = static_cast<uint32_t>(status);
    return u >= kVXLibDecoderStatusBase && u < kVXLibDecoderStatusBase + kVXLibDecoderCodeLimit
               ? static_cast<int32_t>(u - kVXLibDecoderStatusBase)
               : -1;
}

// The buffer size the reader asks the decoder's source for.
inline constexpr int32_t kVXLibSourceBufferSize = 65536;

// Implemented by the caller over its own stream and called by the plug-in, which keeps a
// reference for as long as its stream object lives. No identifier. Each operation returns
// kOmbrixOk; a stream failure in Size, Seek, Position or AtEnd gives kOmbrixUnexpected.
class TVXStreamProvider : public TOmbrixBase {
public:
    virtual Status ProviderSize(int64_t* size) = 0; // 3
    // 4: origin 0 beginning, 1 current position, 2 end; any other origin does nothing.
    virtual Status ProviderSeek(int64_t offset, int32_t origin) = 0;
    virtual Status ProviderPosition(int64_t* position) = 0; // 5
    // 6, 7: the low 32 bits of `count` are used; a failing stream gives a count of 0.
    virtual Status ProviderRead(void* buffer, int64_t count, int64_t* done) = 0;
    virtual Status ProviderWrite(const void* buffer, int64_t count, int64_t* done) = 0;
    // 8: the next byte (0 to 255), or -1 at the end or when the stream fails.
    virtual Status ProviderReadByte(int32_t* value) = 0;
    virtual Status ProviderAtEnd(int32_t* atEnd) = 0; // 9; -1 at the end, else 0

protected:
    ~TVXStreamProvider() = default;
};

// The plug-in's stream object over a provider (handed to the decompressor's SetSource).
class TVXLibStream : public TOmbrixBase {
protected:
    ~TVXLibStream() = default;
};

class TVXLibJPEGErrorManager : public TOmbrixBase {
public:
    OMBRIX_RESERVED(3)
    OMBRIX_RESERVED(4)
    OMBRIX_RESERVED(5)
    virtual Status WarningCount(int32_t* count) = 0;   // 6
    virtual Status LastMessageCode(int32_t* code) = 0; // 7

protected:
    ~TVXLibJPEGErrorManager() = default;
};

// One saved marker of a decompressor; it stays usable until the decompressor reads a
// new header, finishes or is done, and answers kOmbrixUnexpected afterwards.
class TVXLibJPEGMarker : public TOmbrixBase {
public:
    OMBRIX_RESERVED(3)
    OMBRIX_RESERVED(4)
    OMBRIX_RESERVED(5)
    virtual Status MarkerCode(int32_t* code) = 0;           // 6
    virtual Status MarkerData(const uint8_t** data) = 0;    // 7
    virtual Status MarkerLength(int32_t* length) = 0;       // 8
    virtual Status NextMarker(TVXLibJPEGMarker** next) = 0; // 9; empty after the last

protected:
    ~TVXLibJPEGMarker() = default;
};

class TVXLibJPEGDecompressor : public TOmbrixBase {
public:
    OMBRIX_RESERVED(3)
    OMBRIX_RESERVED(4)
    OMBRIX_RESERVED(5)
    virtual Status AttachErrorHandler(TVXLibJPEGErrorManager* manager) = 0; // 6
    virtual Status InitDecoder() = 0;                                       // 7
    virtual Status DoneDecoder() = 0;                                       // 8
    virtual Status SetSource(TVXLibStream* stream, int32_t bufferSize) = 0; // 9
    virtual Status ReadHeader(int32_t requireImage) = 0;                    // 10; -1 true, 0 false
    virtual Status SaveMarkers(int32_t code, int32_t lengthLimit) = 0;      // 11
    virtual Status StartDecoding() = 0;                                     // 12
    virtual Status OutputWidth(int32_t* value) = 0;                         // 13
    virtual Status OutputHeight(int32_t* value) = 0;                        // 14
    virtual Status OutputComponents(int32_t* value) = 0;                    // 15
    virtual Status OutputScanline(int32_t* value) = 0;                      // 16
    // 17: decodes up to `count` rows into the rows whose addresses `rows` holds.
    virtual Status ReadRows(uint8_t** rows, int32_t count, int32_t* done) = 0;
    virtual Status FinishDecoding() = 0; // 18
    // 19: colour-space codes are libjpeg's; RGB output comes blue first.
    virtual Status SetOutColorSpace(int32_t space) = 0;
    virtual Status OutColorSpace(int32_t* space) = 0;                    // 20
    virtual Status JpegColorSpace(int32_t* space) = 0;                   // 21
    virtual Status SetDctMethod(int32_t method) = 0;                     // 22; 0, 1 or 2
    virtual Status DensityUnit(int32_t* unit) = 0;                       // 23
    virtual Status DensityX(int32_t* density) = 0;                       // 24
    virtual Status DensityY(int32_t* density) = 0;                       // 25
    virtual Status IsProgressive(int32_t* progressive) = 0;              // 26
    virtual Status ImageWidth(int32_t* value) = 0;                       // 27
    virtual Status ImageHeight(int32_t* value) = 0;                      // 28
    virtual Status SetScale(int32_t numerator, int32_t denominator) = 0; // 29
    virtual Status FirstMarker(TVXLibJPEGMarker** marker) = 0;           // 30; empty when none
    // 31: non-zero when the entropy coding is arithmetic.
    virtual Status IsArithmeticCoded(int32_t* arithmetic) = 0;

protected:
    ~TVXLibJPEGDecompressor() = default;
};

class TVXLib : public TOmbrixBase {
public:
    OMBRIX_RESERVED(3)
    OMBRIX_RESERVED(4)
    OMBRIX_RESERVED(5)
    OMBRIX_RESERVED(6)
    // 7: kind kInfoVersion asks for the version text ("10.0.0.0" in this build).
    virtual Status QueryInfo(int32_t kind, TOmbrixInfo** info) = 0;
    // clang-format off
#define VXLIB_GAP_8_13(X) X(8) X(9) X(10) X(11) X(12) X(13)
    VXLIB_GAP_8_13(OMBRIX_RESERVED)
    // clang-format on
    // 14: a stream object of the plug-in that reads through `provider`.
    virtual Status SetSource(TVXStreamProvider* provider, TVXLibStream** stream) = 0;
    virtual Status CreateErrorHandler(TVXLibJPEGErrorManager** manager) = 0; // 15
    virtual Status CreateDecoder(TVXLibJPEGDecompressor** decompressor) = 0; // 16

protected:
    ~TVXLib() = default;
};

// Export "vxv_VXLib_create": receives the root object; success means it is set.
using TVXLibCreateFn = void (*)(TVXLib** library);

} // namespace ombrix
