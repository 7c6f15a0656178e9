// TVXGenericJPEG: the decoder interface the JPEG reader drives. Each operation is the
// counterpart of one libjpeg (API 62) call or field; colour-space codes are libjpeg's
// (0 unknown, 1 gray, 2 RGB, 3 YCbCr, 4 CMYK, 5 YCCK).
//
// Engines report decoder failures by raising EVXJpegException (the plug-in engine turns
// the plug-in's decoder statuses into the same exception); the reader catches it and sets
// its abort flag. Output rows of YCbCr data converted to RGB come blue first; data stored as
// RGB comes in file order (red first) and the reader swaps it.
//
// Only the decoding half of the interface exists here; encoding and lossless transforms
// are not part of this library's reading road.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace vistrel {

class TVXStream;

// A decoder error. Its text is "JPEG Corrupted (#<code + 1>)" or, for a frame type the
// decoder cannot handle, "Unsupported JPEG process (#<code + 1>)".
class EVXJpegException : public std::runtime_error {
public:
    EVXJpegException(const std::string& message, int code)
        : std::runtime_error(message)
        , code_(code) {}
    int Code() const { return code_; } // libjpeg's message code
private:
    int code_;
};

enum TVXJpegColorSpace : int {
    jcsUnknown = 0,
    jcsGrayscale = 1,
    jcsRGB = 2,
    jcsYCbCr = 3,
    jcsCMYK = 4,
    jcsYCCK = 5,
};

class TVXGenericJPEG {
public:
    virtual ~TVXGenericJPEG() = default;

    virtual void CreateDecoder() = 0;
    virtual void FreeDecoder() = 0;
    // `abortFlag` (may be none) is set on every fatal decoder error.
    virtual void CreateErrorHandler(std::atomic<bool>* abortFlag) = 0;
    virtual void FreeErrorHandler() = 0;
    virtual void AttachErrorHandler() = 0;
    virtual void DetachAbortFlag() = 0;
    virtual int WarningCount() = 0;
    virtual int LastMessageCode() = 0;
    virtual void InitDecoder() = 0;
    virtual void DoneDecoder() = 0;
    // The stream is read from its current position; at its end the source supplies an
    // end-of-image marker, and sets `abortFlag` when the stream gave no byte at all.
    virtual void SetSource(TVXStream& stream, std::atomic<bool>* abortFlag) = 0;
    virtual void FreeSource() = 0;
    virtual void ReadHeader(bool requireImage) = 0;
    virtual void SaveMarkers(int code, unsigned lengthLimit) = 0;
    virtual void StartDecoding() = 0;
    virtual int OutputWidth() = 0;
    virtual int OutputHeight() = 0;
    virtual int OutputComponents() = 0;
    virtual int OutputScanline() = 0;
    virtual int ReadRows(uint8_t** rows, int count) = 0;
    virtual void FinishDecoding() = 0;
    virtual void SetOutColorSpace(int space) = 0;
    virtual int OutColorSpace() = 0;
    virtual int JpegColorSpace() = 0;
    virtual void SetDctMethod(int method) = 0;
    virtual int DensityUnit() = 0;
    virtual int DensityX() = 0;
    virtual int DensityY() = 0;
    virtual bool IsProgressive() = 0;
    virtual int ImageWidth() = 0;
    virtual int ImageHeight() = 0;
    virtual void SetScale(int numerator, int denominator) = 0;
    virtual void FirstMarker() = 0;
    virtual int MarkerCode() = 0;
    virtual const uint8_t* MarkerData() = 0;
    virtual int MarkerLength() = 0;
    virtual void NextMarker() = 0;
    virtual bool HasMarker() = 0;

    // Not part of the libjpeg counterparts: whether entropy coding is arithmetic (its
    // compression has no useful lower bound, so the reader's size plausibility check
    // cannot apply to it).
    virtual bool IsArithmeticCoded() = 0;
    // True for the library's own libjpeg engine, which hands RGB-stored data out in file
    // order (the reader swaps it); the plug-in engine hands all RGB output blue first.
    virtual bool IsNative() const = 0;
};

// Creates native engines. Registered once per process; the native engine counts as
// present exactly when it is registered.
class TVXNativeJPEGAccess {
public:
    virtual ~TVXNativeJPEGAccess() = default;
    virtual std::unique_ptr<TVXGenericJPEG> CreateEngine() = 0;
};

// The registered native access object, or none.
TVXNativeJPEGAccess* NativeJPEGAccess();

// Registers the libjpeg engine (idempotent; the reader calls it before its first read).
void RegisterNativeJPEG();

// A decoder that forwards to the core codec plug-in's JPEG objects (TVXLibJPEG). Its
// CreateDecoder and CreateErrorHandler make sure the plug-in is usable first and raise
// EVXException when it is not.
[[nodiscard]] std::unique_ptr<TVXGenericJPEG> CreatePluginJPEG();

} // namespace vistrel
