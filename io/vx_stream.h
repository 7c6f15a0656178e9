// Byte streams the readers work on: an abstract seekable stream, a read-only file stream,
// a memory stream and a buffered reader over another stream.
//
// Positions and sizes are 64-bit. Read returns the number of bytes delivered (0 at the end);
// only the file layer raises (EVXFileOpenError when a file cannot be opened, "Read Error"
// when the system refuses a read).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vistrel {

// A file that cannot be opened: "Cannot open file \"<full path>\". <system error text>".
class EVXFileOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TVXSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TVXStream {
public:
    virtual ~TVXStream() = default;
    // Reads up to `count` bytes; returns how many were read.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Moves the position (clamped to 0 .. Size) and returns the new one.
    virtual int64_t Seek(int64_t offset, TVXSeekOrigin origin) = 0;
    virtual int64_t Size() = 0;

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t p) { Seek(p, soBeginning); }
    // True when exactly `count` bytes were read.
    [[nodiscard]] bool ReadExact(void* buffer, int64_t count) {
        return Read(buffer, count) == count;
    }
};

// Restores a stream's position when it goes out of scope (also on exceptions).
class TVXPositionGuard {
public:
    explicit TVXPositionGuard(TVXStream& s)
        : stream_(s)
        , position_(s.Position()) {}
    ~TVXPositionGuard() { stream_.SetPosition(position_); }
    TVXPositionGuard(const TVXPositionGuard&) = delete;
    TVXPositionGuard& operator=(const TVXPositionGuard&) = delete;
    int64_t Start() const { return position_; }

private:
    TVXStream& stream_;
    int64_t position_;
};

// A regular file opened for reading. Names are passed to the file system as they are, so a
// bare name refers to the current directory. Directories and other non-regular files are
// refused like files that do not exist.
class TVXFileStream : public TVXStream {
public:
    explicit TVXFileStream(const std::string& path);
    ~TVXFileStream() override;
    TVXFileStream(const TVXFileStream&) = delete;
    TVXFileStream& operator=(const TVXFileStream&) = delete;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TVXSeekOrigin origin) override;
    int64_t Size() override { return size_; }

private:
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t position_ = 0;
};

// The given name made absolute against the current directory (as the open error shows it).
std::string ExpandFileName(const std::string& path);

// Bytes in memory: owned (a copy) or viewed (the caller keeps them alive).
class TVXMemoryStream : public TVXStream {
public:
    TVXMemoryStream() = default;
    explicit TVXMemoryStream(std::vector<uint8_t> bytes)
        : owned_(std::move(bytes)) {
        Rebind();
    }
    TVXMemoryStream(const void* data, int64_t size)
        : view_(static_cast<const uint8_t*>(data))
        , size_(size) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TVXSeekOrigin origin) override;
    int64_t Size() override { return size_; }

private:
    void Rebind() { view_ = owned_.data(), size_ = static_cast<int64_t>(owned_.size()); }
    std::vector<uint8_t> owned_;
    const uint8_t* view_ = nullptr;
    int64_t size_ = 0;
    int64_t position_ = 0;
};

// Reads another stream through a buffer of `bufferSize` bytes; seeking inside the buffered
// window costs no read. The source's position is undefined while this reader is in use.
class TVXBufferedStream : public TVXStream {
public:
    explicit TVXBufferedStream(TVXStream& source, int bufferSize = 65536);
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TVXSeekOrigin origin) override;
    int64_t Size() override { return size_; }

private:
    TVXStream& source_;
    std::vector<uint8_t> buffer_;
    int64_t size_;
    int64_t position_;
    int64_t bufferStart_ = 0; // stream offset of buffer_[0]
    int64_t bufferFill_ = 0;
};

} // namespace vistrel
