// The vision plug-in's binary interface, shared by the loader and by ombrix.so itself.
//
// Every interface is an abstract class whose virtual functions sit in the vtable at
// fixed positions: 0 QueryInterface, 1 AddRef, 2 Release, then the operations at the
// positions listed below. Gaps are filled with reserved slots that answer
// kOmbrixNotImplemented. No virtual destructor: objects are released through Release.
// Every operation returns a 32-bit status (negative = failure) and hands results
// back through its last parameters. Texts are null-terminated 8-bit. No exception
// ever crosses this border.
#pragma once

#include <cstdint>

namespace ombrix {

using Status = int32_t;

inline constexpr Status kOmbrixOk = 0;
inline constexpr Status kOmbrixFalse = 1;
inline constexpr Status kOmbrixNotImplemented = static_cast<int32_t>(0x80004001u);
inline constexpr Status kOmbrixNoInterface = static_cast<int32_t>(0x80004002u);
inline constexpr Status kOmbrixPointer = static_cast<int32_t>(0x80004003u);
inline constexpr Status kOmbrixFail = static_cast<int32_t>(0x80004005u);
inline constexpr Status kOmbrixOutOfMemory = static_cast<int32_t>(0x8007000Eu);
inline constexpr Status kOmbrixInvalidArg = static_cast<int32_t>(0x80070057u);

// Element types of image samples.
inline constexpr uint32_t kElementU8 = 0;
inline constexpr uint32_t kElementU16 = 2;
inline constexpr uint32_t kElementF32 = 5;
inline constexpr uint32_t kElementBit = 0xA0000001u;

// Truth values cross the border as 32-bit integers; true is passed as -1.
inline constexpr int32_t kOmbrixTrue = -1;

// Kind for TOmbrixLibrary::QueryInfo that asks for the version text.
inline constexpr int32_t kInfoVersion = 1;

struct TGuid {
    uint32_t Data1;
    uint16_t Data2, Data3;
    uint8_t Data4[8];
};

// {1DECDC99-E370-4E33-B5E5-EB7F84AAFAE2}
inline constexpr TGuid IID_TOmbrixBase = {
    0x1DECDC99, 0xE370, 0x4E33, {0xB5, 0xE5, 0xEB, 0x7F, 0x84, 0xAA, 0xFA, 0xE2}};
// The system's root interface {00000000-0000-0000-C000-000000000046}.
inline constexpr TGuid IID_TUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

inline bool SameGuid(const TGuid& a, const TGuid& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// Declares reserved slot N; implementations define them all with OMBRIX_RESERVED_IMPL.
#define OMBRIX_RESERVED(N) virtual Status Reserved##N() = 0;
#define OMBRIX_RESERVED_IMPL(N)                                                                    \
    Status Reserved##N() override {                                                                \
        return ::ombrix::kOmbrixNotImplemented;                                                    \
    }

// Every reserved slot of each interface, for declaring them and for implementing them all:
// OMBRIX_IMAGE_RESERVED_SLOTS(OMBRIX_RESERVED_IMPL) inside an implementation class.
// clang-format off
#define OMBRIX_INFO_RESERVED_SLOTS(X) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
#define OMBRIX_SUBTRACTOR_RESERVED_SLOTS(X) X(3) X(4) X(5)
#define OMBRIX_IMAGE_RESERVED_SLOTS(X)                                                             \
    X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(15) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25)      \
    X(26) X(27) X(28) X(29) X(31) OMBRIX_IMAGE_GAP_33_84(X)
#define OMBRIX_LIBRARY_RESERVED_SLOTS(X)                                                           \
    X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(11) X(12) OMBRIX_LIBRARY_GAP_14_66(X) X(68)
// clang-format on

// Positions 0 to 2.
class TOmbrixBase {
public:
    virtual Status QueryInterface(const TGuid& iid, void** object) = 0; // 0
    virtual uint32_t AddRef() = 0;                                      // 1
    virtual uint32_t Release() = 0;                                     // 2

protected:
    ~TOmbrixBase() = default;
};

// Information object handed out by TOmbrixLibrary::QueryInfo.
class TOmbrixInfo : public TOmbrixBase {
public:
    OMBRIX_INFO_RESERVED_SLOTS(OMBRIX_RESERVED)
    virtual Status Text(const char** text) = 0; // 12; the text stays valid while the object lives

protected:
    ~TOmbrixInfo() = default;
};

class TOmbrixImage : public TOmbrixBase {
public:
    OMBRIX_RESERVED(3)
    OMBRIX_RESERVED(4)
    OMBRIX_RESERVED(5)
    OMBRIX_RESERVED(6)
    OMBRIX_RESERVED(7)
    OMBRIX_RESERVED(8)
    OMBRIX_RESERVED(9)
    virtual Status ImageWidth(int32_t* width) = 0;              // 10
    virtual Status ImageHeight(int32_t* height) = 0;            // 11
    virtual Status ImageChannels(int32_t* channels) = 0;        // 12
    virtual Status ImageElementType(uint32_t* elementType) = 0; // 13
    virtual Status ImageRowBytes(int32_t* rowBytes) = 0;        // 14
    OMBRIX_RESERVED(15)
    virtual Status SetImageDpi(int32_t dpiX) = 0;             // 16
    virtual Status ImageRow(int32_t row, void** address) = 0; // 17; rows run top-down
    OMBRIX_RESERVED(18)
    OMBRIX_RESERVED(19)
    OMBRIX_RESERVED(20)
    OMBRIX_RESERVED(21)
    OMBRIX_RESERVED(22)
    OMBRIX_RESERVED(23)
    OMBRIX_RESERVED(24)
    OMBRIX_RESERVED(25)
    OMBRIX_RESERVED(26)
    OMBRIX_RESERVED(27)
    OMBRIX_RESERVED(28)
    OMBRIX_RESERVED(29)
    virtual Status AlphaImage(TOmbrixImage** alpha) = 0; // 30
    OMBRIX_RESERVED(31)
    virtual Status HasAlphaImage(int32_t* hasAlpha) = 0; // 32
    // clang-format off
#define OMBRIX_IMAGE_GAP_33_84(X)                                                                  \
    X(33) X(34) X(35) X(36) X(37) X(38) X(39) X(40) X(41) X(42) X(43) X(44) X(45) X(46) X(47)      \
    X(48) X(49) X(50) X(51) X(52) X(53) X(54) X(55) X(56) X(57) X(58) X(59) X(60) X(61) X(62)      \
    X(63) X(64) X(65) X(66) X(67) X(68) X(69) X(70) X(71) X(72) X(73) X(74) X(75) X(76) X(77)      \
    X(78) X(79) X(80) X(81) X(82) X(83) X(84)
    OMBRIX_IMAGE_GAP_33_84(OMBRIX_RESERVED)
    // clang-format on
    // 85: copies a pixel block in; `pixels` is the block's lowest address, and
    // `rowsTopDown` is non-zero when that address holds row 0 (else the last row).
    virtual Status FillFromPixels(uint32_t elementType, int32_t channels, int32_t rowBytes,
                                  const void* pixels, int32_t rowsTopDown) = 0;

protected:
    ~TOmbrixImage() = default;
};

class TOmbrixBackgroundSubtractor : public TOmbrixBase {
public:
    OMBRIX_SUBTRACTOR_RESERVED_SLOTS(OMBRIX_RESERVED)
    // 6 to 9: each configuration starts the model afresh.
    virtual Status ConfigureMOG(int32_t history, int32_t mixtures, double backgroundRatio,
                                double noiseSigma) = 0;
    virtual Status ConfigureMOG2(int32_t history, double varThreshold, int32_t detectShadows) = 0;
    virtual Status ConfigureKNN(int32_t history, double dist2Threshold, int32_t detectShadows) = 0;
    virtual Status ConfigureGMG(int32_t initializationFrames, double decisionThreshold) = 0;
    // 10: learningRate < 0 lets the method choose, 0 leaves the model unchanged.
    // The mask has the frame's size, one 8-bit channel: 0 background, 255 foreground,
    // 127 shadow.
    virtual Status ProcessFrame(TOmbrixImage* image, double learningRate, TOmbrixImage** mask) = 0;

protected:
    ~TOmbrixBackgroundSubtractor() = default;
};

// {6B0F4E52-93C1-4D7A-A1E8-2F5C3B9D7E10}: the subtractor's light compensation, asked of a
// TOmbrixBackgroundSubtractor through QueryInterface.
inline constexpr TGuid IID_TOmbrixLightCompensation = {
    0x6B0F4E52, 0x93C1, 0x4D7A, {0xA1, 0xE8, 0x2F, 0x5C, 0x3B, 0x9D, 0x7E, 0x10}};

class TOmbrixLightCompensation : public TOmbrixBase {
public:
    // 3: non-zero judges every frame under the change of light (exposure, white balance,
    // flicker) estimated against the model, the default; 0 judges frames as they are. Kept
    // through configurations; never changes the model.
    virtual Status SetLightCompensation(int32_t enabled) = 0;

protected:
    ~TOmbrixLightCompensation() = default;
};

class TOmbrixLibrary : public TOmbrixBase {
public:
    OMBRIX_RESERVED(3)
    OMBRIX_RESERVED(4)
    OMBRIX_RESERVED(5)
    OMBRIX_RESERVED(6)
    OMBRIX_RESERVED(7)
    OMBRIX_RESERVED(8)
    OMBRIX_RESERVED(9)
    virtual Status NewImage(int32_t width, int32_t height, uint32_t elementType, int32_t channels,
                            TOmbrixImage** image) = 0; // 10
    OMBRIX_RESERVED(11)
    OMBRIX_RESERVED(12)
    // 13: an image over the caller's pixels, which stay the caller's; row 0 at `firstRow`.
    virtual Status WrapPixels(int32_t width, int32_t height, uint32_t elementType, int32_t channels,
                              int32_t rowBytes, void* firstRow, TOmbrixImage** image) = 0;
    // clang-format off
#define OMBRIX_LIBRARY_GAP_14_66(X)                                                                \
    X(14) X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28)      \
    X(29) X(30) X(31) X(32) X(33) X(34) X(35) X(36) X(37) X(38) X(39) X(40) X(41) X(42) X(43)      \
    X(44) X(45) X(46) X(47) X(48) X(49) X(50) X(51) X(52) X(53) X(54) X(55) X(56) X(57) X(58)      \
    X(59) X(60) X(61) X(62) X(63) X(64) X(65) X(66)
    OMBRIX_LIBRARY_GAP_14_66(OMBRIX_RESERVED)
    // clang-format on
    virtual Status QueryInfo(int32_t kind, TOmbrixInfo** info) = 0; // 67
    OMBRIX_RESERVED(68)
    virtual Status NewSubtractor(TOmbrixBackgroundSubtractor** subtractor) = 0; // 69

protected:
    ~TOmbrixLibrary() = default;
};

// Exports of the module (C linkage, the platform's default calling convention).
using TLibraryCreateFn = void (*)(const char* reserved1, const char* reserved2,
                                  TOmbrixLibrary** library);
inline constexpr const char* kLibraryCreateExport = "vxv_Library_create";
inline constexpr const char* kFileVersionExport = "vxv_FileVersion";
inline constexpr const char* kVXLibCreateExport = "vxv_VXLib_create";
inline constexpr const char* kExpectedVersion = "10.0.0.0";

} // namespace ombrix
