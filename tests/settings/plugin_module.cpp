// A plug-in module for the loader tests. Its variant is chosen when it is built:
//   FILE_VERSION          text of the export vxv_FileVersion (no export when undefined)
//   ROOT_VERSION          the version the root objects report through QueryInfo
//   WITH_LIBRARY_CREATE   exports vxv_Library_create (root TOmbrixLibrary)
//   WITH_VXLIB_CREATE     exports vxv_VXLib_create (root TVXLib)
//   EMPTY_ROOT            the creation exports hand out no root object
//   FAILING_QUERY         QueryInfo answers with a failing status
//   CHANGE_ROUNDING       the module's initialiser switches the rounding mode
// When the environment names a file in VX_TEST_MODULE_EVENTS, the module appends
// "released" when its last object goes and "unloaded" when it is unloaded.
#include <atomic>
#include <cfenv>
#include <cstdio>
#include <cstdlib>

#include "settings/ombrix_interfaces.h"
#include "settings/vxlib_interfaces.h"

using namespace ombrix;

namespace {

std::atomic<int> gLiveObjects{0};

void RecordEvent(const char* event) {
    const char* path = std::getenv("VX_TEST_MODULE_EVENTS");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", event);
        std::fclose(f);
    }
}

template <class Interface> class TCounted : public Interface {
public:
    TCounted() { ++gLiveObjects; }
    virtual ~TCounted() = default;
    Status QueryInterface(const TGuid& iid, void** object) override {
        if (!object) return kOmbrixPointer;
        if (SameGuid(iid, IID_TUnknown) || SameGuid(iid, IID_TOmbrixBase)) {
            AddRef();
            *object = this;
            return kOmbrixOk;
        }
        *object = nullptr;
        return kOmbrixNoInterface;
    }
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        const uint32_t left = --refs_;
        if (left == 0) {
            delete this;
            if (--gLiveObjects == 0) RecordEvent("released");
        }
        return left;
    }

private:
    std::atomic<uint32_t> refs_{1};
};

class TInfo final : public TCounted<TOmbrixInfo> {
public:
    OMBRIX_INFO_RESERVED_SLOTS(OMBRIX_RESERVED_IMPL)
    Status Text(const char** text) override {
        if (!text) return kOmbrixPointer;
        *text = ROOT_VERSION;
        return kOmbrixOk;
    }
};

Status AnswerQueryInfo(int32_t kind, TOmbrixInfo** info) {
    if (!info) return kOmbrixPointer;
    *info = nullptr;
#ifdef FAILING_QUERY
    (void)kind;
    return kOmbrixFail;
#else
    if (kind != kInfoVersion) return kOmbrixInvalidArg;
    *info = new TInfo;
    return kOmbrixOk;
#endif
}

class TLibrary final : public TCounted<TOmbrixLibrary> {
public:
    OMBRIX_LIBRARY_RESERVED_SLOTS(OMBRIX_RESERVED_IMPL)
    // The loader tests use only the version query.
    Status NewImage(int32_t, int32_t, uint32_t, int32_t, TOmbrixImage** image) override {
        if (image) *image = nullptr;
        return kOmbrixNotImplemented;
    }
    Status WrapPixels(int32_t, int32_t, uint32_t, int32_t, int32_t, void*,
                      TOmbrixImage** image) override {
        if (image) *image = nullptr;
        return kOmbrixNotImplemented;
    }
    Status QueryInfo(int32_t kind, TOmbrixInfo** info) override {
        return AnswerQueryInfo(kind, info);
    }
    Status NewSubtractor(TOmbrixBackgroundSubtractor** subtractor) override {
        if (subtractor) *subtractor = nullptr;
        return kOmbrixNotImplemented;
    }
};

class TCore final : public TCounted<TVXLib> {
public:
#define X OMBRIX_RESERVED_IMPL
    X(3)
    X(4)
    X(5)
    X(6)
#undef X
    Status QueryInfo(int32_t kind, TOmbrixInfo** info) override {
        return AnswerQueryInfo(kind, info);
    }
    VXLIB_GAP_8_13(OMBRIX_RESERVED_IMPL)
    // The loader never asks for codec objects.
    Status SetSource(ombrix::TVXStreamProvider*, ombrix::TVXLibStream** stream) override {
        if (stream) *stream = nullptr;
        return kOmbrixNotImplemented;
    }
    Status CreateErrorHandler(ombrix::TVXLibJPEGErrorManager** manager) override {
        if (manager) *manager = nullptr;
        return kOmbrixNotImplemented;
    }
    Status CreateDecoder(ombrix::TVXLibJPEGDecompressor** decompressor) override {
        if (decompressor) *decompressor = nullptr;
        return kOmbrixNotImplemented;
    }
};

#ifdef CHANGE_ROUNDING
__attribute__((constructor)) void ChangeRounding() {
    std::fesetround(FE_DOWNWARD);
}
#endif

__attribute__((destructor)) void Unloaded() {
    RecordEvent("unloaded");
}

} // namespace

extern "C" {

#ifdef FILE_VERSION
__attribute__((visibility("default"))) extern const char vxv_FileVersion[] = FILE_VERSION;
#endif

#ifdef WITH_LIBRARY_CREATE
__attribute__((visibility("default"))) void vxv_Library_create(const char*, const char*,
                                                               TOmbrixLibrary** library) {
    if (!library) return;
#ifdef EMPTY_ROOT
    *library = nullptr;
#else
    *library = new TLibrary;
#endif
}
#endif

#ifdef WITH_VXLIB_CREATE
__attribute__((visibility("default"))) void vxv_VXLib_create(TVXLib** library) {
    if (!library) return;
#ifdef EMPTY_ROOT
    *library = nullptr;
#else
    *library = new TCore;
#endif
}
#endif

} // extern "C"
