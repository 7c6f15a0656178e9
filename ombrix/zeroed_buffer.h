// A zero-filled array for model state. Large blocks come zeroed from the system, so
// planes a pixel never uses cost no memory traffic.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace ombrix {

template <class T> class ZeroedBuffer {
public:
    ZeroedBuffer() = default;
    // `align`: the array starts at a multiple of that many bytes (a power of two), e.g. 64
    // for groups of records that fill whole cache lines.
    explicit ZeroedBuffer(size_t count, size_t align = alignof(T))
        : count_(count) {
        if (count == 0) return;
        const size_t slack = align > alignof(T) ? align - 1 : 0;
        if (count > (static_cast<size_t>(-1) - slack) / sizeof(T)) throw std::bad_alloc();
        block_.reset(std::calloc(count * sizeof(T) + slack, 1));
        if (!block_) throw std::bad_alloc();
        const uintptr_t at = reinterpret_cast<uintptr_t>(block_.get());
        data_ = reinterpret_cast<T*>((at + slack) & ~static_cast<uintptr_t>(slack));
    }
    ZeroedBuffer(ZeroedBuffer&& other) noexcept { *this = std::move(other); }
    ZeroedBuffer& operator=(ZeroedBuffer&& other) noexcept {
        block_ = std::move(other.block_);
        data_ = std::exchange(other.data_, nullptr);
        count_ = std::exchange(other.count_, 0);
        return *this;
    }
    [[nodiscard]] T* data() const { return data_; }
    [[nodiscard]] size_t size() const { return count_; }
    [[nodiscard]] size_t bytes() const { return count_ * sizeof(T); }
    T& operator[](size_t i) const { return data_[i]; }

private:
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<void, Free> block_;
    T* data_ = nullptr;
    size_t count_ = 0;
};

} // namespace ombrix
