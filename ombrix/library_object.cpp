// TOmbrixLibrary: makes images, information objects and subtractors.
#include "ombrix/library_object.h"

#include "ombrix/image_object.h"
#include "ombrix/info_object.h"
#include "ombrix/subtractor_object.h"

#include <string>

namespace ombrix {
namespace {

// Hands out the module's objects through out pointers, rejecting a null one first, and reports the
// outcome as a Status. Image calls forward to ImageObject's factories, while information objects
// and subtractors are built here inside Guarded. The version text set at construction feeds
// QueryInfo.
class LibraryObject final : public RefCounted<LibraryObject, TOmbrixLibrary> {
public:
    explicit LibraryObject(std::string version)
        : version_(std::move(version)) {}

    Status NewImage(int32_t width, int32_t height, uint32_t elementType, int32_t channels,
                    TOmbrixImage** image) override {
        if (!image) return kOmbrixPointer;
        // Copied out whatever the status, so a factory that fails without setting it leaves the
        // caller null.
        ImageObject* made = nullptr;
        const Status s = ImageObject::Create(width, height, elementType, channels, &made);
        *image = made;
        return s;
    }

    Status WrapPixels(int32_t width, int32_t height, uint32_t elementType, int32_t channels,
                      int32_t rowBytes, void* firstRow, TOmbrixImage** image) override {
        if (!image) return kOmbrixPointer;
        ImageObject* made = nullptr;
        const Status s =
            ImageObject::Wrap(width, height, elementType, channels, rowBytes, firstRow, &made);
        *image = made;
        return s;
    }

    Status QueryInfo(int32_t kind, TOmbrixInfo** info) override {
        if (!info) return kOmbrixPointer;
        *info = nullptr;
        // The output is already null, so an unknown kind or a throwing constructor leaves no stale
        // pointer.
        if (kind != kInfoVersion) return kOmbrixInvalidArg;
        return Guarded([&] {
            *info = new InfoObject(version_);
            return kOmbrixOk;
        });
    }

    Status NewSubtractor(TOmbrixBackgroundSubtractor** subtractor) override {
        if (!subtractor) return kOmbrixPointer;
        *subtractor = nullptr;
        return Guarded([&] {
            *subtractor = new SubtractorObject;
            return kOmbrixOk;
        });
    }

private:
    // The private destructor keeps outside code from deleting the object directly; the base gets
    // access.
    friend class RefCounted<LibraryObject, TOmbrixLibrary>;
    ~LibraryObject() = default;

    OMBRIX_LIBRARY_RESERVED_SLOTS(OMBRIX_RESERVED_IMPL)

    std::string version_;
};

} // namespace

TOmbrixLibrary* NewLibrary(const char* version) {
    // May throw, which vxv_Library_create catches; `version` must not be null, as a std::string is
    // built from it.
    return new LibraryObject(version);
}

} // namespace ombrix
