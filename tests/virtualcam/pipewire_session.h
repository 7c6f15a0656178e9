// Test fixture pieces for the virtual camera: a private PipeWire daemon and session manager
// (their own runtime folder, which XDG_RUNTIME_DIR names for this process and its children),
// killed when the session object goes, also when a test fails; and a consumer in a process
// of its own (a consumer inside the publishing process is not something PipeWire's
// GStreamer elements support) that reads a node's frames into a file; and environment
// variables set for a scope.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vistrel::test {

// Sets (or, for null, unsets) environment variables for its lifetime.
class TEnvironment {
public:
    TEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (auto [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old != nullptr, old ? old : ""});
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~TEnvironment() {
        for (const TSaved& s : saved_)
            if (s.was)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
    }

private:
    struct TSaved {
        const char* name;
        bool was;
        std::string value;
    };
    std::vector<TSaved> saved_;
};

// Polls `done` every 20 ms until it holds or `seconds` pass.
inline bool PollFor(const std::function<bool()>& done, double seconds = 20.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A child process in a process group of its own, so that it and everything it starts can be
// ended together.
class TChild {
public:
    TChild() = default;
    explicit TChild(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~TChild() { Kill(); }
    TChild(TChild&& other) noexcept { *this = std::move(other); }
    TChild& operator=(TChild&& other) noexcept {
        Kill();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
        return *this;
    }

    bool Started() const { return pid_ > 0; }
    // True once the child has exited (its status is then ExitStatus).
    bool Exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }
    int ExitStatus() const { return status_; }
    void Signal(int signal) {
        if (pid_ > 0) kill(-pid_, signal);
    }
    // Ends the whole group and reaps the child.
    void Kill() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The output of a shell command (stdout), "" when it fails to run.
inline std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

inline bool HasProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A node of the running daemon: its id, and its serial, which (unlike ids) is never used
// again for another object.
struct TNode {
    int id = -1;
    long serial = -1;
};

// The node named `name`; id -1 when there is none.
inline TNode FindNode(const std::string& name) {
    std::istringstream lines(CommandOutput("pw-cli ls Node 2>/dev/null"));
    std::string line;
    TNode node;
    while (std::getline(lines, line)) {
        if (int n; std::sscanf(line.c_str(), " id %d, type PipeWire:Interface:Node", &n) == 1)
            node = {n, -1};
        else if (long serial; std::sscanf(line.c_str(), " object.serial = \"%ld\"", &serial) == 1)
            node.serial = serial;
        else if (line.find("node.name = \"" + name + "\"") != std::string::npos)
            return node;
    }
    return {};
}
inline int NodeId(const std::string& name) {
    return FindNode(name).id;
}

class TPipeWireSession {
public:
    // Starts pipewire, then wireplumber in a D-Bus session of its own, and waits until the
    // daemon answers. False with `why` when a program is missing or the daemon does not come.
    bool Start(std::string& why) {
        for (const char* program :
             {"pipewire", "wireplumber", "dbus-run-session", "pw-cli", "gst-launch-1.0"})
            if (!HasProgram(program)) {
                why = std::string(program) + " is not installed (scripts/setup.sh installs it)";
                return false;
            }
        std::string pattern = (std::filesystem::temp_directory_path() / "vxpw-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            why = "no runtime folder";
            return false;
        }
        runtime_ = pattern;
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous_ = old;
        hadPrevious_ = std::getenv("XDG_RUNTIME_DIR") != nullptr;
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        unsetenv("PIPEWIRE_REMOTE");
        unsetenv("PIPEWIRE_RUNTIME_DIR");
        if (!StartDaemon()) {
            why = "the PipeWire daemon did not answer (" + runtime_ + "/pipewire.log)";
            return false;
        }
        manager_ = TChild({"dbus-run-session", "--", "wireplumber"}, runtime_ + "/wireplumber.log");
        return true;
    }

    // Ends the daemon only (as if it crashed); the session manager follows it by itself.
    void KillDaemon() { daemon_.Kill(); }

    // Polls until the node named `name` exists; its id, or -1.
    int WaitForNode(const std::string& name, double seconds = 20.0) {
        int id = -1;
        PollFor([&] { return (id = NodeId(name)) >= 0; }, seconds);
        return id;
    }
    // Polls until no node is named `name`.
    bool WaitForNoNode(const std::string& name, double seconds = 20.0) {
        return PollFor([&] { return NodeId(name) < 0; }, seconds);
    }

    const std::string& RuntimeDir() const { return runtime_; }

    ~TPipeWireSession() {
        manager_.Kill();
        daemon_.Kill();
        if (hadPrevious_)
            setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ec);
    }

private:
    bool StartDaemon() {
        daemon_ = TChild({"pipewire"}, runtime_ + "/pipewire.log");
        return PollFor([] { return std::system("pw-cli info 0 >/dev/null 2>&1") == 0; });
    }

    std::string runtime_, previous_;
    bool hadPrevious_ = false;
    TChild daemon_, manager_;
};

// A consumer of node `id`: `frames` BGRx frames of `width` x `height` into `file`.
inline TChild Consume(int id, int width, int height, int frames, const std::string& file,
                      const std::string& format = "BGRx") {
    return TChild({"gst-launch-1.0", "-q", "pipewiresrc", "path=" + std::to_string(id),
                   "num-buffers=" + std::to_string(frames), "!",
                   "video/x-raw,format=" + format + ",width=" + std::to_string(width) +
                       ",height=" + std::to_string(height),
                   "!", "filesink", "location=" + file},
                  file + ".log");
}

// The frames of a consumer's file, each width x height x 4 bytes.
inline std::vector<std::string> ReadFrames(const std::string& file, int width, int height) {
    std::ifstream in(file, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t size = static_cast<size_t>(width) * height * 4;
    std::vector<std::string> frames;
    for (size_t at = 0; size > 0 && at + size <= all.size(); at += size)
        frames.push_back(all.substr(at, size));
    return frames;
}

// BGRx to BGR, dropping the fourth byte.
inline std::string WithoutPadding(const std::string& bgrx) {
    std::string bgr;
    bgr.reserve(bgrx.size() / 4 * 3);
    for (size_t i = 0; i + 3 < bgrx.size(); i += 4) bgr.append(bgrx, i, 3);
    return bgr;
}

} // namespace vistrel::test
