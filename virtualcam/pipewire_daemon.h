// The PipeWire daemon of this session: where its socket is, whether it answers, and a silent
// connection to it that hangs up when the daemon goes away.
#pragma once

#include <string>

namespace vistrel {

// The socket PipeWire's client library connects to: $PIPEWIRE_REMOTE (default "pipewire-0";
// an absolute path is taken as it is) in $PIPEWIRE_RUNTIME_DIR, else $XDG_RUNTIME_DIR, else
// $USERPROFILE; empty when none of those is set.
std::string PipeWireSocketPath();

// A connection to the daemon's socket that never speaks: the daemon keeps it open until it
// exits, so a hang-up tells that the daemon is gone. Cheap to ask from any thread.
class TPipeWireWatch {
public:
    TPipeWireWatch() = default;
    ~TPipeWireWatch();
    TPipeWireWatch(const TPipeWireWatch&) = delete;
    TPipeWireWatch& operator=(const TPipeWireWatch&) = delete;

    // Connects (waiting at most a second); empty when the daemon answered, else why not, as
    // a sentence for the user.
    std::string Connect();
    // True once the daemon has hung up (or when never connected).
    bool Lost() const;

private:
    int fd_ = -1;
};

} // namespace vistrel
