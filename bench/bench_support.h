// Shared by the figures: the benchmark program's one Qt application, and the pictures and
// clips fetched outside the repository by scripts/fetch-test-data.sh.
#pragma once

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

// A QApplication (the views need one; the capture figures only its event loop), created on
// first use for the whole program and offscreen unless QT_QPA_PLATFORM says otherwise.
inline QApplication& BenchApplication() {
    static int argc = 1;
    static char name[] = "mattecast_bench";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// The fetched file at `relative` below the test data folder (MATTECAST_TESTDATA, or
// ~/.cache/mattecast-testdata), or "" when it is not there.
inline std::string TestDataFile(const std::string& relative) {
    const char* env = std::getenv("MATTECAST_TESTDATA");
    const char* home = std::getenv("HOME");
    const std::string root =
        env && *env ? env : std::string(home ? home : "") + "/.cache/mattecast-testdata";
    const std::string path = root + "/" + relative;
    return std::filesystem::exists(path) ? path : "";
}
