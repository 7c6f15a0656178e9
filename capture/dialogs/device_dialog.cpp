// The device dialogs behind ShowDeviceDialog.
#include "capture/dialogs/device_dialog.h"

#include "capture/direct_show.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

namespace vistrel {

namespace {

// Sliders for the source's controls; a control changes as its slider moves.
bool ShowControls(TVXDirectShow& engine, QDialog& dialog, QFormLayout& form) {
    // This one reading serves twice: it sets the sliders up, and after Cancel it holds the values
    // to put back.
    const auto controls = engine.DeviceControls(ddVideoSource);
    for (const auto& control : controls) {
        auto* slider = new QSlider(Qt::Horizontal, &dialog);
        slider->setObjectName(QString::fromStdString(control.Name));
        slider->setRange(control.Minimum, control.Maximum);
        // The value is set before the signal is connected, so placing the slider writes nothing to
        // the device.
        slider->setValue(control.Value);
        QObject::connect(slider, &QSlider::valueChanged, &dialog,
                         [&engine, name = control.Name](int v) {
                             engine.SetDeviceControl(ddVideoSource, name, v);
                         });
        form.addRow(QString::fromStdString(control.Name), slider);
    }
    if (dialog.exec() == QDialog::Accepted) return true;
    // SetDeviceControl finds a control by its label, so the old values go back by name, including
    // those of controls that were not moved.
    for (const auto& control : controls)
        engine.SetDeviceControl(ddVideoSource, control.Name, control.Value);
    return false;
}

// RefillCrossbarInputs lists the inputs from number 0 upward, so a row of the box is also the V4L2
// input number. A current input of -1 (the query failed) leaves the box without a selection.
bool ShowCrossbar(TVXDirectShow& engine, QDialog& dialog, QFormLayout& form) {
    auto* inputs = new QComboBox(&dialog);
    for (const std::string& name : engine.CrossbarInputNames())
        inputs->addItem(QString::fromStdString(name));
    inputs->setCurrentIndex(engine.CrossbarInput());
    form.addRow(QObject::tr("Input"), inputs);
    if (dialog.exec() != QDialog::Accepted) return false;
    engine.SetCrossbarInput(inputs->currentIndex());
    return true;
}

bool ShowTuner(TVXDirectShow& engine, QDialog& dialog, QFormLayout& form) {
    auto* channel = new QSpinBox(&dialog);
    // The value goes to TuneChannel unchanged as a frequency in 62.5 kHz steps, 16 to the MHz:
    // 1600 means 100 MHz.
    channel->setRange(0, 0x7fffffff);
    form.addRow(QObject::tr("Channel"), channel);
    // The signal is read once, while the dialog is built; the label does not follow later changes.
    form.addRow(QObject::tr("Signal"),
                new QLabel(engine.HasSignal() ? QObject::tr("Yes") : QObject::tr("No"), &dialog));
    if (dialog.exec() != QDialog::Accepted) return false;
    engine.TuneChannel(channel->value());
    return true;
}

// The stream formats; the chosen one is bound for the next OpenGraph.
bool ShowStreamFormat(TVXDirectShow& engine, QDialog& dialog, QFormLayout& form) {
    int width = 0, height = 0;
    std::string active;
    engine.QueryActiveFormat(width, height, active);
    auto* list = new QListWidget(&dialog);
    for (int i = 0; i < engine.FormatCount(); ++i) {
        const TVXVideoFormat& f = engine.FormatEntry(i);
        // A default of 0 means any size, so the largest is offered instead: widths 160 to 1920
        // without a default are listed as 1920.
        const int w = f.DefaultWidth ? f.DefaultWidth : f.LargestWidth;
        const int h = f.DefaultHeight ? f.DefaultHeight : f.LargestHeight;
        list->addItem(
            QStringLiteral("%1 %2 x %3").arg(QString::fromStdString(f.SubtypeName)).arg(w).arg(h));
        // Every format adds one row, so row i stays format entry i, which the code after OK relies
        // on. If several entries match the active format, the last one ends up selected.
        if (f.SubtypeName == active && w == width && h == height) list->setCurrentRow(i);
    }
    form.addRow(QObject::tr("Format"), list);
    if (dialog.exec() != QDialog::Accepted) return false;
    const int row = list->currentRow();
    // The row is -1 when nothing is selected, and the bound index is -1 without a device; either
    // way OK changes nothing.
    if (row >= 0 && engine.BoundDeviceIndex() >= 0) {
        const TVXVideoFormat& f = engine.FormatEntry(row);
        // Naming the device already bound keeps its earlier format if the new one finds no match.
        // The call does not refill the format list, so the reference f stays valid throughout.
        engine.SelectVideoDevice(engine.BoundDeviceIndex(), engine.BoundDeviceInstance(),
                                 f.DefaultWidth ? f.DefaultWidth : f.LargestWidth,
                                 f.DefaultHeight ? f.DefaultHeight : f.LargestHeight,
                                 f.SubtypeName);
    }
    return true;
}

// Builds the common frame, then lets one Show function add its rows and run the dialog. The dialog
// lives on the stack and owns its widgets and layouts, so they all go when this returns. The
// result is true only after OK.
bool PresentDeviceDialog(TVXDirectShow& engine, TVXDeviceDialogKind kind, TVXDialogTarget target) {
    QDialog dialog(QApplication::activeWindow());
    dialog.setObjectName(kDeviceDialogName);
    dialog.setModal(true);
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // The target is tested before the kind: an output pin gets the format list even when the kind
    // is crossbar or tuner.
    if (target == dtOutputPin) {
        dialog.setWindowTitle(QObject::tr("Stream format"));
        return ShowStreamFormat(engine, dialog, *form);
    }
    switch (kind) {
    case ddCrossbar:
        dialog.setWindowTitle(QObject::tr("Video input"));
        return ShowCrossbar(engine, dialog, *form);
    case ddTuner:
        dialog.setWindowTitle(QObject::tr("Tuner"));
        return ShowTuner(engine, dialog, *form);
    // Only the video source arrives here from ShowDeviceDialog, which turns a file source down
    // before it calls the presenter.
    default:
        dialog.setWindowTitle(QObject::tr("Video source"));
        return ShowControls(engine, dialog, *form);
    }
}

} // namespace

void InstallDeviceDialogs() {
    SetDeviceDialogPresenter(PresentDeviceDialog);
}

} // namespace vistrel
