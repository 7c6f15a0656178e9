/*
 * Backs bitmap rows with a temporary file: Create makes and sizes it, Acquire lends memory for a
 * byte range, and Release or WriteBackAll puts ranges lent for writing back. Lent and spare
 * buffers share one list, so a later Acquire reuses a spare block that is long enough before it
 * allocates. Close frees that memory without writing, so changes still wanted must be released or
 * written back first.
 */
#include "bitmaps/storage_file_buffer.h"

#include "bitmaps/storage_allocation.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vistrel {

namespace {

constexpr int64_t kCopyChunk = 1048576;
constexpr int kNameAttempts = 64;

std::function<uint32_t()>& NameSource() {
    static std::function<uint32_t()> source;
    return source;
}

uint32_t DrawNameNumber() {
    // The modulo brings an injected number into the range of the default generator, so 2147483647
    // becomes 0.
    if (NameSource()) return NameSource()() % 2147483647u;
    static std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, 2147483646u)(generator);
}

// pread may deliver fewer bytes than asked, so the loop moves on by what arrived until nothing is
// left. An interrupted call is repeated; end of file (0 bytes) counts as failure, just like an
// error.
bool ReadFully(int fd, uint8_t* to, int64_t length, int64_t offset) {
    while (length > 0) {
        const ssize_t n = pread(fd, to, static_cast<size_t>(length), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        to += n, offset += n, length -= n;
    }
    return true;
}

bool WriteFully(int fd, const uint8_t* from, int64_t length, int64_t offset) {
    while (length > 0) {
        const ssize_t n = pwrite(fd, from, static_cast<size_t>(length), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        from += n, offset += n, length -= n;
    }
    return true;
}

} // namespace

std::string TempFileFolder() {
    const std::string& configured = VXGlobalSettings().TempPath;
    if (!configured.empty()) return configured;
    // The error_code overload reports failure without throwing, which leaves room for the fallback
    // to /tmp.
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : folder.string();
}

void SetTempNameSource(std::function<uint32_t()> source) {
    NameSource() = std::move(source);
}

TVXFileBuffer::~TVXFileBuffer() {
    Close();
}

bool TVXFileBuffer::Create(int64_t size) {
    Close();
    if (size <= 0) return false;
    const std::filesystem::path folder = TempFileFolder();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG-%08X.tmp", DrawNameNumber());
        const std::string path = (folder / name).string();
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue; // taken: draw another number
            return false;
        }
        // The file grows to its full size here and its unwritten bytes read as zero, so a range
        // can be acquired for reading before anything was written to it.
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            unlink(path.c_str());
            return false;
        }
        // The members are set only once both calls succeeded, so a failed Create leaves the object
        // closed.
        fd_ = fd;
        size_ = size;
        name_ = path;
        return true;
    }
    return false;
}

void TVXFileBuffer::Close() {
    FreeBuffers();
    if (fd_ >= 0) {
        close(fd_);
        unlink(name_.c_str());
    }
    fd_ = -1;
    size_ = 0;
    name_.clear();
}

void TVXFileBuffer::FreeBuffers() {
    for (Buffer& b : buffers_) FreeBlock(b.memory, 2);
    buffers_.clear();
}

uint8_t* TVXFileBuffer::Acquire(int64_t offset, int64_t length, uint8_t access) {
    Buffer* slot = nullptr;
    // First fit among the spare buffers: one of capacity 4096 serves a length of 3000, but a
    // length of 5000 needs another or a new block.
    for (Buffer& b : buffers_)
        if (!b.inUse && b.capacity >= length) {
            slot = &b;
            break;
        }
    if (slot == nullptr) {
        uint8_t* memory = AllocateBlock(length, 2);
        if (memory == nullptr) throw std::bad_alloc();
        // Growing the vector may move the Buffer records, but not the blocks they point to, so
        // addresses already handed out stay valid.
        buffers_.push_back(Buffer{memory, length});
        slot = &buffers_.back();
    }
    // The read comes before inUse is set, so a failed read leaves the buffer spare. Without bit 1
    // the memory may still hold bytes of an earlier use.
    if ((access & 1) != 0 && !ReadFully(fd_, slot->memory, length, offset))
        throw EVXException(vxmReadError);
    slot->offset = offset;
    slot->length = length;
    slot->access = access;
    slot->inUse = true;
    return slot->memory;
}

void TVXFileBuffer::WriteBack(const Buffer& b) {
    if ((b.access & 2) != 0 && !WriteFully(fd_, b.memory, b.length, b.offset))
        throw EVXException(vxmWriteError);
}

void TVXFileBuffer::Release(uint8_t* buffer) {
    for (Buffer& b : buffers_)
        if (b.inUse && b.memory == buffer) {
            // Cleared before the write, so the buffer is released even when WriteBack throws. An
            // address that matches no lent buffer is ignored.
            b.inUse = false;
            WriteBack(b);
            return;
        }
}

void TVXFileBuffer::WriteBackAll() {
    for (const Buffer& b : buffers_)
        if (b.inUse) WriteBack(b);
}

int TVXFileBuffer::HandedOut() const {
    int n = 0;
    for (const Buffer& b : buffers_) n += b.inUse ? 1 : 0;
    return n;
}

bool TVXFileBuffer::CopyFileFrom(TVXFileBuffer& source) {
    if (!IsOpen() || !source.IsOpen() || source.size_ != size_) return false;
    // Buffers lent by the source may be newer than its file, so they are written out before the
    // file is read.
    source.WriteBackAll();
    uint8_t* chunk = AllocateBlock(kCopyChunk, 2);
    if (chunk == nullptr) return false;
    bool ok = true;
    for (int64_t at = 0; ok && at < size_; at += kCopyChunk) {
        // The last chunk is cut to the rest: 2500000 bytes are copied as 1048576, 1048576 and
        // 402848.
        const int64_t n = std::min(kCopyChunk, size_ - at);
        ok = ReadFully(source.fd_, chunk, n, at) && WriteFully(fd_, chunk, n, at);
    }
    FreeBlock(chunk, 2);
    return ok;
}

} // namespace vistrel
