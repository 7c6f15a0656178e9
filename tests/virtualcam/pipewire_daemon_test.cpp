// The daemon's socket is found where PipeWire's client library looks for it.
#include "virtualcam/pipewire_daemon.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vistrel::test {
namespace {

TEST(PipeWireSocketPath, FollowsTheClientLibrarysVariables) {
    const char* names[] = {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR",
                           "USERPROFILE"};
    std::string saved[4];
    bool had[4];
    for (int i = 0; i < 4; ++i) {
        const char* v = std::getenv(names[i]);
        had[i] = v != nullptr;
        saved[i] = v ? v : "";
    }
    struct TCase {
        const char* remote;
        const char* pipewireDir;
        const char* xdgDir;
        const char* profile;
        const char* expected;
    };
    const TCase cases[] = {
        {nullptr, nullptr, "/run/user/7", nullptr, "/run/user/7/pipewire-0"},
        {"pw-test", nullptr, "/run/user/7", nullptr, "/run/user/7/pw-test"},
        {nullptr, "/pw", "/run/user/7", nullptr, "/pw/pipewire-0"},
        {"/sock/here", "/pw", "/run/user/7", nullptr, "/sock/here"},
        {nullptr, nullptr, nullptr, "/home/u", "/home/u/pipewire-0"},
        {nullptr, nullptr, nullptr, nullptr, ""},
        {"", nullptr, "", nullptr, ""},
    };
    for (const TCase& c : cases) {
        const char* values[] = {c.remote, c.pipewireDir, c.xdgDir, c.profile};
        for (int i = 0; i < 4; ++i) values[i] ? setenv(names[i], values[i], 1) : unsetenv(names[i]);
        EXPECT_EQ(PipeWireSocketPath(), c.expected);
    }
    for (int i = 0; i < 4; ++i) had[i] ? setenv(names[i], saved[i].c_str(), 1) : unsetenv(names[i]);
}

} // namespace
} // namespace vistrel::test
