// Reference counting, interface queries and the exception border shared by every
// object the module hands out.
#pragma once

#include "settings/ombrix_interfaces.h"

#include <atomic>
#include <new>

namespace ombrix {

// Implements positions 0 to 2 of `Interface` for the concrete class `Derived`.
// Objects start with one reference, owned by whoever created them.
template <class Derived, class Interface> class RefCounted : public Interface {
public:
    Status QueryInterface(const TGuid& iid, void** object) override {
        if (!object) return kOmbrixPointer;
        if (SameGuid(iid, IID_TUnknown) || SameGuid(iid, IID_TOmbrixBase)) {
            this->AddRef();
            *object = static_cast<TOmbrixBase*>(this);
            return kOmbrixOk;
        }
        *object = nullptr;
        return kOmbrixNoInterface;
    }
    uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override {
        const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    RefCounted() = default;
    ~RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

private:
    std::atomic<uint32_t> refs_{1};
};

// Runs an operation's body so that no exception leaves the module.
template <class F> Status Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kOmbrixOutOfMemory;
    } catch (...) {
        return kOmbrixFail;
    }
}

// Releases an interface reference when it goes out of scope unless taken.
template <class T> class Ref {
public:
    Ref() = default;
    explicit Ref(T* p)
        : p_(p) {}
    ~Ref() {
        if (p_) p_->Release();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    [[nodiscard]] T* get() const { return p_; }
    T* operator->() const { return p_; }
    // Takes over a reference the caller holds, releasing the one held before.
    void reset(T* p = nullptr) {
        T* old = p_;
        p_ = p;
        if (old) old->Release();
    }
    [[nodiscard]] T* take() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

} // namespace ombrix
