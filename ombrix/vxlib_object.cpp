// TVXLib: version information and the JPEG decoder objects.
#include "ombrix/vxlib_object.h"

#include "ombrix/info_object.h"
#include "ombrix/jpeg_objects.h"

#include <string>

namespace ombrix {
namespace {

// Hands out the plug-in's version information and JPEG objects through status-returning calls.
// Each call rejects a null out-pointer, clears the result, checks any other argument, then builds
// the object inside Guarded. The version text is the only state the object itself declares.
class VXLibObject final : public RefCounted<VXLibObject, TVXLib> {
public:
    explicit VXLibObject(std::string version)
        : version_(std::move(version)) {}

    Status QueryInfo(int32_t kind, TOmbrixInfo** info) override {
        if (!info) return kOmbrixPointer;
        *info = nullptr;
        // The result is already null here, so a caller passing another kind gets no stale pointer.
        if (kind != kInfoVersion) return kOmbrixInvalidArg;
        return Guarded([&] {
            *info = new InfoObject(version_);
            return kOmbrixOk;
        });
    }

    Status SetSource(TVXStreamProvider* provider, TVXLibStream** stream) override {
        if (!stream) return kOmbrixPointer;
        *stream = nullptr;
        if (!provider) return kOmbrixPointer;
        return Guarded([&] {
            *stream = NewJpegStream(provider);
            return kOmbrixOk;
        });
    }

    Status CreateErrorHandler(TVXLibJPEGErrorManager** manager) override {
        if (!manager) return kOmbrixPointer;
        *manager = nullptr;
        return Guarded([&] {
            *manager = NewJpegErrorManager();
            return kOmbrixOk;
        });
    }

    Status CreateDecoder(TVXLibJPEGDecompressor** decompressor) override {
        if (!decompressor) return kOmbrixPointer;
        *decompressor = nullptr;
        return Guarded([&] {
            *decompressor = NewJpegDecompressor();
            return kOmbrixOk;
        });
    }

private:
    friend class RefCounted<VXLibObject, TVXLib>;
    // Private, so outside code can neither delete the object nor place it on the stack; the
    // befriended RefCounted base can destroy it.
    ~VXLibObject() = default;

    OMBRIX_RESERVED_IMPL(3)
    OMBRIX_RESERVED_IMPL(4)
    OMBRIX_RESERVED_IMPL(5)
    OMBRIX_RESERVED_IMPL(6)
    VXLIB_GAP_8_13(OMBRIX_RESERVED_IMPL)

    std::string version_;
};

} // namespace

// `version` must not be null, since it initialises a std::string. Exceptions pass through to
// vxv_VXLib_create, which catches them and leaves its result null.
TVXLib* NewVXLib(const char* version) {
    return new VXLibObject(version);
}

} // namespace ombrix
