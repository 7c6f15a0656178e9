/*
 * Finds the session's PipeWire socket and holds one connection to it as a sign of life. Connect()
 * replaces any earlier connection and stores the new descriptor only on success, so after a
 * failure Lost() reports true. Lost() reads the state of that descriptor without waiting and
 * without consuming data.
 */
#include "virtualcam/pipewire_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vistrel {

std::string PipeWireSocketPath() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    // A variable set to an empty text counts as unset, so `name` has a first character to test.
    // With "pipewire-1" and only XDG_RUNTIME_DIR=/run/user/1000 set, the result is
    // /run/user/1000/pipewire-1.
    const std::string name = remote && *remote ? remote : "pipewire-0";
    if (name[0] == '/') return name;
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"})
        if (const char* dir = std::getenv(variable); dir && *dir)
            return std::string(dir) + "/" + name;
    return {};
}

TPipeWireWatch::~TPipeWireWatch() {
    if (fd_ >= 0) close(fd_);
}

std::string TPipeWireWatch::Connect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    const std::string path = PipeWireSocketPath();
    const std::string none = "No PipeWire daemon runs for this session";
    if (path.empty()) return none + " (XDG_RUNTIME_DIR is not set)";
    sockaddr_un address{};
    // `>=` keeps one byte for the terminator, which the memcpy below copies too.
    if (path.size() >= sizeof address.sun_path) return none + " (its socket path is too long)";
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return none + " (" + std::strerror(errno) + ")";
    int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
        // A daemon too busy to accept at once gets a second.
        pollfd p{fd, POLLOUT, 0};
        int error = ETIMEDOUT;
        socklen_t length = sizeof error;
        if (poll(&p, 1, 1000) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        errno = error;
        result = error == 0 ? 0 : -1;
    }
    if (result != 0) {
        // Taken before close(), which may change errno.
        const std::string why = std::strerror(errno);
        close(fd);
        return none + " (" + path + ": " + why + ")";
    }
    fd_ = fd;
    return {};
}

bool TPipeWireWatch::Lost() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    // Nothing pending means the connection still stands.
    if (poll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    char byte;
    // Readable can mean data or end of stream. Peeking leaves data in place, and only a result of
    // 0 marks the end.
    return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0; // orderly shutdown
}

} // namespace vistrel
