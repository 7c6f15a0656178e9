// The daemon's socket is found where PipeWire's client library looks for it.
#include "virtualcam/pipewire_daemon.h"

#include <gtest/gtest.h>

#include "tests/virtualcam/pipewire_session.h"

namespace vistrel::test {
namespace {

// Null leaves a variable unset, while an empty string sets it to nothing.
TEST(PipeWireSocketPath, FollowsTheClientLibrarysVariables) {
    struct TCase {
        const char* remote;
        const char* pipewireDir;
        const char* xdgDir;
        const char* profile;
        const char* expected;
    };
    // The rows pin the precedence: a remote starting with a slash is the whole path, a bare one
    // replaces pipewire-0, and PIPEWIRE_RUNTIME_DIR wins over XDG_RUNTIME_DIR. The last row
    // expects empty values to count as unset.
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
        // Restored at the end of each pass, so no row leaks into the next.
        TEnvironment environment({{"PIPEWIRE_REMOTE", c.remote},
                                  {"PIPEWIRE_RUNTIME_DIR", c.pipewireDir},
                                  {"XDG_RUNTIME_DIR", c.xdgDir},
                                  {"USERPROFILE", c.profile}});
        EXPECT_EQ(PipeWireSocketPath(), c.expected);
    }
}

} // namespace
} // namespace vistrel::test
