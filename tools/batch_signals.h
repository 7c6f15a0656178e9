// SIGINT and SIGTERM held for as long as a job may still have temporaries to remove: from
// before the run until the process is about to exit. GLib's signal sources on the default
// main context catch them (its handler only notes the signal), so a signal never kills the
// process half way: the job ends through its own way out, cleaning up on the way.
#pragma once

#include <atomic>
#include <functional>

namespace mattecast {

class TSignalWatch {
public:
    TSignalWatch();
    ~TSignalWatch();
    TSignalWatch(const TSignalWatch&) = delete;
    TSignalWatch& operator=(const TSignalWatch&) = delete;

    // Called on the default main context's thread for each signal while a main loop runs
    // there (or inside Poll); it returns true when it took the signal as a request the job
    // carries out (a camera's first Ctrl-C ends the recording). A signal not taken (or with
    // no handler) asks the job to give up.
    void SetHandler(std::function<bool(int signal)> handler) { handler_ = std::move(handler); }

    // Dispatches the signals waiting on the default context; returns Stop().
    int Poll();
    // The first signal not taken (SIGINT or SIGTERM), 0 for none.
    int Stop() const { return stop_; }

    // The exit status of a process ended by `signal`: 128 + its number.
    static int ExitStatus(int signal) { return 128 + signal; }
    // "SIGINT", "SIGTERM" or "a signal", for messages.
    static const char* Name(int signal);

private:
    static int OnSignal(void* data, int signal);

    unsigned sources_[2] = {0, 0};
    std::atomic<int> stop_{0};
    std::function<bool(int)> handler_;
};

} // namespace mattecast
