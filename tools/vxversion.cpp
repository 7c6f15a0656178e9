// vxversion: loads the plug-ins beside the program and prints the library's version and
// plug-in report, one line each. With --log it prints the plug-in log after the report.
#include <cstdio>
#include <cstring>

#include "settings/global_settings.h"
#include "settings/library_lifetime.h"

int main(int argc, char** argv) {
    bool showLog = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0) {
            showLog = true;
        } else {
            std::fprintf(stderr, "usage: %s [--log]\n", argv[0]);
            return 2;
        }
    }

    vistrel::TVistrelLibrary library;
    vistrel::TVXGlobalSettings& settings = vistrel::VXGlobalSettings();
    settings.SetPluginLogEnabled(showLog);
    (void)settings.LoadPluginsBesideExe({}, true);
    for (int line = 0; line < vistrel::kVersionReportLines; ++line)
        std::printf("%s\n", settings.VersionReport(line).c_str());
    if (showLog) std::printf("\n%s", settings.PluginLog().c_str());
    return 0;
}
