// The main window's virtual camera: the "Virtual camera" box and its target list, and the
// hand-over of each composite to the publisher (virtualcam/).
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include "app/main_form.h"
#include "bitmaps/bitmap.h"
#include "capture/direct_show.h"
#include "view/vistrel_view.h"
#include "virtualcam/camera_publisher.h"
#include "virtualcam/loopback_devices.h"

#include <gst/gst.h>

namespace vistrel {

namespace {

// Keeps at most one publisher in camera_, which is empty while the virtual camera is off. Ticking
// the box or changing the target while it runs leads to StartVirtualCamera, which replaces the old
// publisher. A later failure comes back from the publisher's thread through the event loop and
// switches everything off. The text below serves as the list entry, its data and the settings'
// default.
constexpr const char* kPipeWireTarget = "PipeWire";

} // namespace

void TMainForm::ShowStatus(const QString& text) {
    // The line ends before the background's column; the whole sentence is its tool tip.
    constexpr int kStatusWidth = 567 - 296 - 8;
    Label4->setText(Label4->fontMetrics().elidedText(text, Qt::ElideRight, kStatusWidth));
    Label4->setToolTip(text);
    Label4->adjustSize();
}

// Keeps the current target, or takes the remembered one while the list is still empty. If that
// device is gone, PipeWire is selected, but the remembered setting is not overwritten.
void TMainForm::FillCameraTargets() {
    QString chosen = cmbCameraTarget->currentData().toString();
    if (chosen.isEmpty())
        chosen = ProgramSettings().value(kVirtualCameraTargetKey, kPipeWireTarget).toString();
    const QSignalBlocker quiet(cmbCameraTarget);
    cmbCameraTarget->clear();
    cmbCameraTarget->addItem(kPipeWireTarget, kPipeWireTarget);
    for (const TLoopbackDevice& device : FindLoopbackDevices()) {
        const QString path = QString::fromStdString(device.path);
        cmbCameraTarget->addItem(QString::fromStdString(device.card) + " (" + path + ")", path);
    }
    const int index = cmbCameraTarget->findData(chosen);
    cmbCameraTarget->setCurrentIndex(index >= 0 ? index : 0);
}

// The frame time is in units of 100 ns: 400000 gives 1e7 / 400000 = 25, hence 25/1. Without a
// measured time the rate is 30/1.
void TMainForm::ReadCameraRate() {
    cameraRateN_ = 30;
    cameraRateD_ = 1;
    if (const int64_t frameTime = Engine().MeasureFrameTime(); frameTime > 0)
        gst_util_double_to_fraction(1e7 / static_cast<double>(frameTime), &cameraRateN_,
                                    &cameraRateD_);
}

bool TMainForm::StartVirtualCamera() {
    // The old publisher goes first, so that it no longer holds a device the new one may want to
    // open.
    StopVirtualCamera();
    TCameraTarget target;
    if (const QString chosen = cmbCameraTarget->currentData().toString(); chosen != kPipeWireTarget)
        target.loopbackDevice = chosen.toStdString();
    auto camera = std::make_unique<TCameraPublisher>(target, [this](const std::string& why) {
        // From the publisher's thread; the window takes it up in its own.
        QMetaObject::invokeMethod(
            this, [this, text = QString::fromStdString(why)] { VirtualCameraFailed(text); },
            Qt::QueuedConnection);
    });
    if (const std::string why = camera->Start(); !why.empty()) {
        chkVirtualCamera->setChecked(false);
        ShowStatus(QString::fromStdString("Virtual camera off: " + why));
        return false;
    }
    // Handed over after a successful start, so a failed publisher never gets into camera_.
    camera_ = std::move(camera);
    if (CaptureButton->isChecked()) ReadCameraRate();
    // A composite already shown goes out at once, so the camera shows it while capture
    // is stopped.
    if (!VXNOutput->VXBitmap()->IsEmpty())
        (void)camera_->Lend(*VXNOutput->VXBitmap(), cameraRateN_, cameraRateD_);
    ShowStatus(QString::fromStdString(
        "Virtual camera on: " + (target.IsPipeWire()
                                     ? std::string("PipeWire node \"") + kCameraNodeName + "\""
                                     : target.loopbackDevice)));
    return true;
}

void TMainForm::StopVirtualCamera() {
    camera_.reset();
}

void TMainForm::VirtualCameraFailed(const QString& message) {
    // The queued report may arrive after the camera was switched off; then there is nothing to
    // stop.
    if (!camera_) return;
    StopVirtualCamera();
    chkVirtualCamera->setChecked(false);
    ShowStatus(message);
}

void TMainForm::chkVirtualCameraClick() {
    const bool on = chkVirtualCamera->isChecked();
    // Stores the user's wish before the start is tried, so a failed start does not clear it.
    ProgramSettings().setValue(kVirtualCameraEnabledKey, on);
    if (!on) {
        StopVirtualCamera();
        ShowStatus(QStringLiteral("Virtual camera off"));
        return;
    }
    // Looks for loopback devices again, as some may have come or gone.
    FillCameraTargets();
    (void)StartVirtualCamera();
}

void TMainForm::cmbCameraTargetChange() {
    ProgramSettings().setValue(kVirtualCameraTargetKey, cmbCameraTarget->currentData().toString());
    if (camera_) (void)StartVirtualCamera();
}

} // namespace vistrel
