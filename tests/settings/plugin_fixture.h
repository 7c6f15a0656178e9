// Fixture for tests of the global settings and the plug-in loaders: every test starts and
// ends with a fresh library state (no plug-in loaded, a new master with the log on) and
// has its own temporary folder to place copies of the test plug-in modules in.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "settings/global_settings.h"
#include "settings/library_lifetime.h"

namespace fs = std::filesystem;

class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vistrel::VistrelShutdown();
        std::string pattern = (fs::temp_directory_path() / "vxloader-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        events_ = (fs::path(dir_) / "events.txt").string();
        setenv("VX_TEST_MODULE_EVENTS", events_.c_str(), 1);
        vistrel::VXGlobalSettings().SetPluginLogEnabled(true);
    }

    void TearDown() override {
        vistrel::VistrelShutdown();
        vistrel::SetFormatReaderLookup(nullptr);
        unsetenv("VX_TEST_MODULE_EVENTS");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Copies test module `variant` (e.g. "good") to `name` inside the test folder (or its
    // sub-folder `sub`) and returns the copy's path.
    std::string Place(const std::string& variant, const std::string& name,
                      const std::string& sub = {}) {
        const fs::path folder = sub.empty() ? fs::path(dir_) : fs::path(dir_) / sub;
        fs::create_directories(folder);
        const fs::path target = folder / name;
        fs::copy_file(fs::path(VX_TEST_MODULE_DIR) / ("vxtest_" + variant + ".so"), target,
                      fs::copy_options::overwrite_existing);
        return target.string();
    }

    static std::string Log() { return vistrel::VXGlobalSettings().PluginLog(); }

    // The log split at CR LF, without the empty line after the last one.
    static std::vector<std::string> LogLines() {
        const std::string log = Log();
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(log.substr(start, end - start));
        EXPECT_EQ(start, log.size()) << "log does not end in CR LF";
        return lines;
    }

    // LogLines with every non-zero module handle ("<path>: <handle>") written as "H".
    static std::vector<std::string> MaskedLogLines() {
        std::vector<std::string> lines = LogLines();
        for (std::string& line : lines) {
            const size_t colon = line.rfind(": ");
            if (colon == std::string::npos) continue;
            const std::string number = line.substr(colon + 2);
            const bool handle =
                !number.empty() && number.find_first_not_of("-0123456789") == std::string::npos;
            if (handle && number != "0") line = line.substr(0, colon) + ": H";
        }
        return lines;
    }

    // The events the test modules recorded: "released", "unloaded", one a line.
    std::string Events() const {
        std::ifstream in(events_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
    std::string events_;
};
