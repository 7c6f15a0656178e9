/*
 * Lets a plug-in read one of the library's streams through a reference-counted interface. Calls
 * that fill an out pointer check it before the stream, a null stream_ marks a detached provider,
 * and exceptions from the stream become status codes or empty results, so none crosses the
 * interface. Size, position, seek and end queries answer such an exception with kOmbrixUnexpected,
 * while the two reads answer kOmbrixOk with 0 bytes or -1.
 */
#include "io/stream_provider.h"

#include <algorithm>

#include "io/vx_stream.h"

namespace vistrel {

using ombrix::kOmbrixOk;
using ombrix::kOmbrixPointer;
using ombrix::kOmbrixUnexpected;
using ombrix::Status;

namespace {

// The byte count the plug-in means: the low 32 bits of its 64-bit argument.
int64_t Low32(int64_t count) {
    // The cast drops the high half and the result cannot be negative: 0x100000010 becomes 16, and
    // -1 becomes 4294967295.
    return static_cast<int64_t>(static_cast<uint32_t>(count));
}

} // namespace

TVXVCLStreamProvider* TVXVCLStreamProvider::Create(TVXStream& stream) {
    return new TVXVCLStreamProvider(stream);
}

Status TVXVCLStreamProvider::QueryInterface(const ombrix::TGuid& iid, void** object) {
    if (!object) return kOmbrixPointer;
    *object = nullptr;
    if (!ombrix::SameGuid(iid, ombrix::IID_TUnknown)) return ombrix::kOmbrixNoInterface;
    // The pointer handed out counts as a reference of its own, so the caller owes one Release for
    // it.
    AddRef();
    *object = static_cast<ombrix::TOmbrixBase*>(this);
    return kOmbrixOk;
}

uint32_t TVXVCLStreamProvider::AddRef() {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t TVXVCLStreamProvider::Release() {
    // Acquire-release order makes the writes of threads that dropped their references earlier
    // visible to the one that deletes.
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

Status TVXVCLStreamProvider::ProviderSize(int64_t* size) {
    if (!size) return kOmbrixPointer;
    try {
        if (!stream_) return kOmbrixUnexpected;
        *size = stream_->Size();
        return kOmbrixOk;
    } catch (...) {
        return kOmbrixUnexpected;
    }
}

Status TVXVCLStreamProvider::ProviderSeek(int64_t offset, int32_t origin) {
    try {
        if (!stream_) return kOmbrixUnexpected;
        // An origin outside soBeginning to soEnd moves nothing and still answers kOmbrixOk.
        if (origin >= soBeginning && origin <= soEnd)
            stream_->Seek(offset, static_cast<TVXSeekOrigin>(origin));
        return kOmbrixOk;
    } catch (...) {
        return kOmbrixUnexpected;
    }
}

Status TVXVCLStreamProvider::ProviderPosition(int64_t* position) {
    if (!position) return kOmbrixPointer;
    try {
        if (!stream_) return kOmbrixUnexpected;
        *position = stream_->Position();
        return kOmbrixOk;
    } catch (...) {
        return kOmbrixUnexpected;
    }
}

Status TVXVCLStreamProvider::ProviderRead(void* buffer, int64_t count, int64_t* done) {
    if (!done) return kOmbrixPointer;
    *done = 0;
    if (!stream_) return kOmbrixUnexpected;
    if (!buffer) return kOmbrixPointer;
    try {
        *done = std::max<int64_t>(stream_->Read(buffer, Low32(count)), 0);
    } catch (...) {
        *done = 0;
    }
    return kOmbrixOk;
}

Status TVXVCLStreamProvider::ProviderWrite(const void* buffer, int64_t count, int64_t* done) {
    if (!done) return kOmbrixPointer;
    *done = 0;
    if (!stream_) return kOmbrixUnexpected;
    // The library's streams are read-only here: nothing is ever written.
    (void)buffer;
    (void)count;
    return kOmbrixOk;
}

Status TVXVCLStreamProvider::ProviderReadByte(int32_t* value) {
    if (!value) return kOmbrixPointer;
    *value = -1;
    if (!stream_) return kOmbrixUnexpected;
    try {
        uint8_t b = 0;
        // When no byte comes back the -1 set above stays, which no real byte (0 to 255) can be
        // mistaken for.
        if (stream_->Read(&b, 1) == 1) *value = b;
    } catch (...) {
        *value = -1;
    }
    return kOmbrixOk;
}

Status TVXVCLStreamProvider::ProviderAtEnd(int32_t* atEnd) {
    if (!atEnd) return kOmbrixPointer;
    try {
        if (!stream_) return kOmbrixUnexpected;
        *atEnd = stream_->Position() == stream_->Size() ? ombrix::kOmbrixTrue : 0;
        return kOmbrixOk;
    } catch (...) {
        return kOmbrixUnexpected;
    }
}

} // namespace vistrel
