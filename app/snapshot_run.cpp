// The unattended run: press "Capture", wait for frames, save the window, quit.
#include "app/snapshot_run.h"

#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include "app/main_form.h"
#include "app/video_input_form.h"
#include "bitmaps/bitmap.h"

namespace vistrel {

QString SnapshotPathFromEnvironment() {
    return qEnvironmentVariable("MATTECAST_SNAPSHOT");
}

namespace {

// The window as a PNG of 256 colours (the library's quantizer chooses them), which keeps the
// picture small enough to commit.
bool SaveWindowPicture(QWidget& window, const QString& path) {
    TVXBitmap bitmap(window.grab().toImage().convertToFormat(QImage::Format_RGB888));
    bitmap.SetPaletteUsed(256);
    bitmap.SetPixelLayout(vx8p);
    const QImage* picture = bitmap.VCLBitmap();
    return picture && !picture->isNull() && picture->save(path, "PNG");
}

void Finish(int status, const char* message, const QString& detail) {
    std::fprintf(stderr, "mattecast: %s%s\n", message, qPrintable(detail));
    QApplication::exit(status);
}

} // namespace

void StartSnapshotRun(TMainForm& form, const QString& path, int frames) {
    QTimer::singleShot(0, &form, [&form, path, frames] {
        // As a user would: the device's first format in the dialog, then "Capture".
        if (TVideoInputForm* dialog = form.VideoInputForm();
            dialog && dialog->lbxFormats->count() > 0)
            dialog->lbxFormats->setCurrentRow(0);
        form.CaptureButton->click();
        if (!form.CaptureButton->isChecked())
            return Finish(1, "capture did not start (no device?)", {});
        // Frames are counted by the pipeline; the window is saved once enough came in.
        auto* poll = new QTimer(&form);
        auto* clock = new QElapsedTimer;
        clock->start();
        QObject::connect(poll, &QTimer::timeout, &form, [&form, path, frames, poll, clock] {
            if (form.FrameCount() >= frames) {
                poll->stop();
                const bool saved = SaveWindowPicture(form, path);
                form.CaptureButton->click(); // release the toggle: capture stops
                delete clock;
                return saved ? Finish(0, "saved ", path) : Finish(1, "could not save ", path);
            }
            if (!form.CaptureButton->isChecked() || clock->elapsed() > kSnapshotTimeoutMs) {
                poll->stop();
                delete clock;
                Finish(1, "no frames from the device", {});
            }
        });
        poll->start(20);
    });
}

} // namespace vistrel
