// Hand-overs between threads that happen inside GLib, GStreamer or Qt, made visible to
// ThreadSanitizer. Those libraries are not built with the sanitizer and synchronise through
// their own futexes, so an object built on one thread and used by a streaming thread they
// started (or freed after they stopped it) looks like a race. HandOver(p) at the end of the
// giving side and TakeOver(p) at the start of the taking side state the order the library
// guarantees. Outside a ThreadSanitizer build both are empty.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace vistrel {

inline void HandOver([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void TakeOver([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(token));
#endif
}

// A callback that a library runs on one of its threads: `token` is taken over while it runs
// and handed back when it returns.
class TTakeOverScope {
public:
    explicit TTakeOverScope(const void* token)
        : token_(token) {
        TakeOver(token_);
    }
    ~TTakeOverScope() { HandOver(token_); }
    TTakeOverScope(const TTakeOverScope&) = delete;
    TTakeOverScope& operator=(const TTakeOverScope&) = delete;

private:
    const void* token_;
};

} // namespace vistrel
