// A zero-filled array for model state. Large blocks come zeroed from the system, so
// planes a pixel never uses cost no memory traffic.
#pragma once

#include <cstdlib>
#include <memory>
#include <new>

namespace ombrix {

template <class T> class ZeroedBuffer {
public:
    ZeroedBuffer() = default;
    explicit ZeroedBuffer(size_t count)
        : count_(count) {
        if (count == 0) return;
        if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        data_.reset(static_cast<T*>(std::calloc(count, sizeof(T))));
        if (!data_) throw std::bad_alloc();
    }
    [[nodiscard]] T* data() const { return data_.get(); }
    [[nodiscard]] size_t size() const { return count_; }
    [[nodiscard]] size_t bytes() const { return count_ * sizeof(T); }
    T& operator[](size_t i) const { return data_.get()[i]; }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> data_;
    size_t count_ = 0;
};

} // namespace ombrix
