// TOmbrixPtr: owns one reference to a plug-in object and releases it when it goes.
#pragma once

#include <utility>

namespace vistrel {

template <class T> class TOmbrixPtr {
public:
    TOmbrixPtr() = default;
    // Takes over a reference the caller already holds.
    explicit TOmbrixPtr(T* object)
        : object_(object) {}
    TOmbrixPtr(TOmbrixPtr&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)) {}
    TOmbrixPtr& operator=(TOmbrixPtr&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    TOmbrixPtr(const TOmbrixPtr&) = delete;
    TOmbrixPtr& operator=(const TOmbrixPtr&) = delete;
    ~TOmbrixPtr() { Reset(); }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // Releases the held reference and returns the slot for an out-parameter.
    T** Put() {
        Reset();
        return &object_;
    }
    void Reset(T* object = nullptr) {
        if (object_) object_->Release();
        object_ = object;
    }
    // Hands the reference to the caller.
    [[nodiscard]] T* Detach() { return std::exchange(object_, nullptr); }

private:
    T* object_ = nullptr;
};

} // namespace vistrel
