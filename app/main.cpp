// mattecast: the program. The library's lifetime brackets everything; the main window is
// created first (its creation loads the plug-in and may ask to terminate), then the video
// source dialog, then the event loop runs.
#include <QApplication>

#include "app/main_form.h"
#include "app/snapshot_run.h"
#include "app/video_input_form.h"
#include "capture/dialogs/device_dialog.h"
#include "settings/library_lifetime.h"

int main(int argc, char** argv) {
    vistrel::TVistrelLibrary library;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(vistrel::kApplicationTitle));
    vistrel::InstallDeviceDialogs();

    vistrel::TMainForm mainForm;
    vistrel::TVideoInputForm videoInputForm(mainForm);
    mainForm.SetVideoInputForm(&videoInputForm);
    if (!mainForm.TerminateRequested()) {
        mainForm.show();
        const QString snapshot = vistrel::SnapshotPathFromEnvironment();
        if (!snapshot.isEmpty()) vistrel::StartSnapshotRun(mainForm, snapshot);
    }
    return app.exec();
}
