/*
 * Gives the readers one seekable byte interface over files, memory and other streams. Seeks in all
 * three streams do nothing but arithmetic: the requested place is worked out from the origin,
 * clamped to 0 .. size and stored in position_. Reads start from that stored position and advance
 * it by the bytes delivered, so a short count means the data ended early. Sizes are taken once, at
 * construction, and are the bound for every later seek.
 */
#include "io/vx_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/errors.h"

namespace vistrel {

namespace {

int64_t Clamp(int64_t p, int64_t size) {
    return std::clamp<int64_t>(p, 0, size);
}

// With size 100, soEnd and offset -4 give 96; offset 10 gives 110, which the callers clamp to 100.
// An origin outside the enum leaves the position where it was.
int64_t Target(int64_t offset, TVXSeekOrigin origin, int64_t position, int64_t size) {
    switch (origin) {
    case soBeginning: return offset;
    case soCurrent: return position + offset;
    case soEnd: return size + offset;
    }
    return position;
}

// The error code comes in by value because expanding the path can change errno before the text is
// built.
[[noreturn]] void RaiseOpenError(const std::string& path, int error) {
    throw EVXFileOpenError(
        Format("Cannot open file \"%s\". %s", ExpandFileName(path).c_str(), std::strerror(error)));
}

} // namespace

std::string ExpandFileName(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    return ec ? path : full.lexically_normal().string();
}

TVXFileStream::TVXFileStream(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) RaiseOpenError(path, errno);
    struct stat st {};
    // A constructor that throws runs no destructor, so the descriptor has to be closed on this
    // path before raising.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : (errno ? errno : EINVAL);
        ::close(fd_);
        fd_ = -1;
        RaiseOpenError(path, error);
    }
    size_ = static_cast<int64_t>(st.st_size);
}

TVXFileStream::~TVXFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t TVXFileStream::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < count) {
        // pread takes an explicit offset, and position_ moves only after the loop, so a read that
        // raises leaves the position unchanged.
        const ssize_t n =
            ::pread(fd_, out + done, static_cast<size_t>(count - done), position_ + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EVXException(vxmReadError);
        }
        if (n == 0) break;
        done += n;
    }
    position_ += done;
    return done;
}

int64_t TVXFileStream::Seek(int64_t offset, TVXSeekOrigin origin) {
    // A file may be read past a size taken at open only if it grew; the size stays fixed.
    position_ = Clamp(Target(offset, origin, position_, size_), size_);
    return position_;
}

int64_t TVXMemoryStream::Read(void* buffer, int64_t count) {
    // A negative count reads nothing. With size 10, position 8 and count 5, n is 2.
    const int64_t n = std::clamp<int64_t>(size_ - position_, 0, std::max<int64_t>(count, 0));
    if (n > 0) std::memcpy(buffer, view_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TVXMemoryStream::Seek(int64_t offset, TVXSeekOrigin origin) {
    position_ = Clamp(Target(offset, origin, position_, size_), size_);
    return position_;
}

TVXBufferedStream::TVXBufferedStream(TVXStream& source, int bufferSize)
    : source_(source)
    , buffer_(static_cast<size_t>(std::max(bufferSize, 16)))
    , size_(source.Size())
    , position_(source.Position()) {}

int64_t TVXBufferedStream::Read(void* buffer, int64_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count && position_ < size_) {
        // The window starts empty, so the first read lands here. With a 16-byte buffer, two reads
        // of 10 from offset 0 go: fill 0 to 15, copy 10; then copy 6, refill at 16, copy 4.
        if (position_ < bufferStart_ || position_ >= bufferStart_ + bufferFill_) {
            const int64_t want = count - done;
            if (want >= static_cast<int64_t>(buffer_.size())) {
                // Large reads bypass the buffer.
                source_.SetPosition(position_);
                const int64_t n = source_.Read(out + done, want);
                if (n <= 0) break;
                done += n, position_ += n;
                continue;
            }
            source_.SetPosition(position_);
            bufferStart_ = position_;
            bufferFill_ = source_.Read(buffer_.data(), static_cast<int64_t>(buffer_.size()));
            if (bufferFill_ <= 0) {
                bufferFill_ = 0;
                break;
            }
        }
        const int64_t at = position_ - bufferStart_;
        const int64_t n = std::min(count - done, bufferFill_ - at);
        std::memcpy(out + done, buffer_.data() + at, static_cast<size_t>(n));
        done += n, position_ += n;
    }
    return done;
}

int64_t TVXBufferedStream::Seek(int64_t offset, TVXSeekOrigin origin) {
    // The source is not moved here; Read positions it just before fetching, and the buffered
    // window stays usable.
    position_ = Clamp(Target(offset, origin, position_, size_), size_);
    return position_;
}

} // namespace vistrel
