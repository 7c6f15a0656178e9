// TVXVCLStreamProvider: the stream provider the core codec plug-in reads through, over one
// of the library's streams. Reference-counted; the plug-in may keep it, so the owner of the
// stream detaches it before the stream goes, and a detached provider answers
// kOmbrixUnexpected (reads give 0 bytes).
#pragma once

#include <atomic>

#include "settings/vxlib_interfaces.h"

namespace vistrel {

class TVXStream;

class TVXVCLStreamProvider final : public ombrix::TVXStreamProvider {
public:
    // A new provider with one reference, owned by the caller.
    [[nodiscard]] static TVXVCLStreamProvider* Create(TVXStream& stream);

    ombrix::Status QueryInterface(const ombrix::TGuid& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    ombrix::Status ProviderSize(int64_t* size) override;
    ombrix::Status ProviderSeek(int64_t offset, int32_t origin) override;
    ombrix::Status ProviderPosition(int64_t* position) override;
    ombrix::Status ProviderRead(void* buffer, int64_t count, int64_t* done) override;
    ombrix::Status ProviderWrite(const void* buffer, int64_t count, int64_t* done) override;
    ombrix::Status ProviderReadByte(int32_t* value) override;
    ombrix::Status ProviderAtEnd(int32_t* atEnd) override;

    // Stops every later call from touching the stream.
    void Detach() { stream_ = nullptr; }

private:
    explicit TVXVCLStreamProvider(TVXStream& stream)
        : stream_(&stream) {}
    ~TVXVCLStreamProvider() = default;

    TVXStream* stream_;
    std::atomic<uint32_t> refs_{1};
};

} // namespace vistrel
