// TVXFileBuffer: the temporary file behind a bitmap in vxTempFile storage and the row
// buffers handed out over it.
//
// The file is named "IMG-xxxxxxxx.tmp" (eight hex digits of a random number below
// 2147483647) in the global TempPath, or the system temporary folder when that is empty;
// it is created exclusively (a name already taken is drawn again), sized to the storage
// and deleted when the buffer is closed or destroyed. Each handed-out buffer remembers
// its file offset, length and access bits (1 read: filled from the file when handed out;
// 2 write: written back when released). I/O goes through pread/pwrite on one descriptor.
// Not thread-safe, like the bitmap that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vistrel {

class TVXFileBuffer {
public:
    TVXFileBuffer() = default;
    ~TVXFileBuffer();
    TVXFileBuffer(const TVXFileBuffer&) = delete;
    TVXFileBuffer& operator=(const TVXFileBuffer&) = delete;

    // Creates a new temporary file of `size` bytes (any open file is closed first).
    // False when the folder cannot be written or the size cannot be set.
    [[nodiscard]] bool Create(int64_t size);
    // Drops every buffer without writing back, closes the file and deletes it.
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    int64_t Size() const { return size_; }
    const std::string& FileName() const { return name_; }

    // A buffer for the file bytes [offset, offset + length). Raises EVXException "Read
    // Error" when the bytes cannot be read and std::bad_alloc without memory.
    uint8_t* Acquire(int64_t offset, int64_t length, uint8_t access);
    // Releases a buffer of Acquire, writing it back first when it was handed out for
    // writing; raises EVXException "Write Error" when that fails (the buffer is released).
    void Release(uint8_t* buffer);
    // Writes every buffer handed out for writing back to the file; they stay handed out.
    void WriteBackAll();
    int HandedOut() const;

    // Copies the whole file of `source` into this one (same size) in 1 MiB chunks.
    [[nodiscard]] bool CopyFileFrom(TVXFileBuffer& source);

private:
    struct Buffer {
        uint8_t* memory = nullptr;
        int64_t capacity = 0;
        int64_t offset = 0;
        int64_t length = 0;
        uint8_t access = 0;
        bool inUse = false;
    };
    void WriteBack(const Buffer& b);
    void FreeBuffers();

    int fd_ = -1;
    int64_t size_ = 0;
    std::string name_;
    std::vector<Buffer> buffers_; // handed out and spare ones, reused without reallocation
};

// The folder temporary files go to: TempPath, else the system temporary folder.
std::string TempFileFolder();

// Test hook: the source of the random numbers temporary names are drawn from (an empty
// function restores the default generator).
void SetTempNameSource(std::function<uint32_t()> source);

} // namespace vistrel
