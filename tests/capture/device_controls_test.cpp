// Device controls on a test device: no crossbar or tuner, the controls dialog of the video
// source (found and closed as a modal widget) and the stream format dialog.
#include "capture_test_support.h"

#include "capture/dialogs/device_dialog.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QListWidget>
#include <QSlider>
#include <QTimer>

namespace vistrel {
namespace {

using namespace capture_test;

// Every test gets its own fixture and so its own engine, which keeps a control value or format
// changed in one test out of the next.
class DeviceControls : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        UseTestDevices("Test Camera");
        InstallDeviceDialogs();
        // This only records the choice; the graph stays closed until OpenGraph or ShowDeviceDialog
        // opens it.
        engine.SelectVideoDevice(0, 0, 320, 240, "RGB32");
    }
    // Runs `act` on the modal dialog once it shows.
    void OnDialog(std::function<void(QDialog&)> act) {
        // Call this before ShowDeviceDialog, which does not return while its dialog is up: the
        // zero timer fires inside the dialog's own event loop. `act` has to accept or reject the
        // dialog, since that is what lets the blocked call return.
        QTimer::singleShot(0, [act] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->objectName(), kDeviceDialogName);
            act(*dialog);
        });
    }
    TVXDirectShow engine;
};

TEST_F(DeviceControls, AWebcamHasNoCrossbarOrTuner) {
    engine.OpenGraph();
    EXPECT_TRUE(engine.CrossbarInputNames().empty());
    EXPECT_EQ(engine.CrossbarInput(), 0);
    // With no crossbar or tuner present, both calls must pass without throwing.
    engine.SetCrossbarInput(1);
    engine.TuneChannel(5);
    EXPECT_FALSE(engine.HasSignal());
    EXPECT_FALSE(engine.ShowDeviceDialog(ddCrossbar, dtFilter, false));
    EXPECT_FALSE(engine.ShowDeviceDialog(ddTuner, dtFilter, true));
}

TEST_F(DeviceControls, QueryOnlyOpensTheGraphAndShowsNothing) {
    ASSERT_FALSE(engine.IsConnected());
    EXPECT_TRUE(engine.ShowDeviceDialog(ddVideoSource, dtFilter, true));
    EXPECT_TRUE(engine.IsConnected());
    EXPECT_TRUE(engine.ShowDeviceDialog(ddVideoSource, dtOutputPin, true));
    // The graph is open by now, so false means that the source offers no dialog for an input pin.
    EXPECT_FALSE(engine.ShowDeviceDialog(ddVideoSource, dtInputPin, true));
    EXPECT_FALSE(engine.ShowDeviceDialog(ddFileSource, dtFilter, true));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(DeviceControls, TheSourceDialogChangesControlsAndCancelPutsThemBack) {
    engine.OpenGraph();
    const auto controls = engine.DeviceControls(ddVideoSource);
    ASSERT_EQ(controls.size(), 4u); // brightness, contrast, hue, saturation
    // `first` refers into the local list, so its range and name stay usable while the engine's
    // current value is read afresh below.
    const auto& first = controls[0];
    OnDialog([&](QDialog& d) {
        auto* slider = d.findChild<QSlider*>(QString::fromStdString(first.Name));
        ASSERT_NE(slider, nullptr);
        slider->setValue(first.Maximum);
        d.accept();
    });
    EXPECT_TRUE(engine.ShowDeviceDialog(ddVideoSource, dtFilter, false));
    EXPECT_EQ(engine.DeviceControls(ddVideoSource)[0].Value, first.Maximum);
    // Cancel restores the value from when this dialog opened, not the device's default: accepted
    // at Maximum, moved to Minimum, rejected, back at Maximum.
    OnDialog([&](QDialog& d) {
        d.findChild<QSlider*>(QString::fromStdString(first.Name))->setValue(first.Minimum);
        d.reject();
    });
    EXPECT_FALSE(engine.ShowDeviceDialog(ddVideoSource, dtFilter, false));
    EXPECT_EQ(engine.DeviceControls(ddVideoSource)[0].Value, first.Maximum);
}

TEST_F(DeviceControls, TheStreamFormatDialogBindsTheChosenFormat) {
    OnDialog([](QDialog& d) {
        auto* list = d.findChild<QListWidget*>();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->currentItem()->text(), "RGB32 320 x 240");
        // Rows count from 0, so this is the tenth entry.
        list->setCurrentRow(9); // RGB24 640 x 480
        d.accept();
    });
    EXPECT_TRUE(engine.ShowDeviceDialog(ddVideoSource, dtOutputPin, false));
    // Reopening shows that the chosen format is kept for the next graph and not just applied to
    // the running one.
    engine.CloseGraph();
    engine.OpenGraph();
    int w = 0, h = 0;
    std::string name;
    engine.QueryActiveFormat(w, h, name);
    EXPECT_EQ(std::tuple(w, h, name), std::tuple(640, 480, std::string("RGB24")));
}

} // namespace
} // namespace vistrel
