// Fixture of the program's end-to-end tests: the real main window and video source dialog,
// offscreen, in a working folder of their own (holding torre.jpg or not), with a program
// folder of their own for the plug-in search, their own settings file, and the test devices
// of the capture engine. Modal message boxes are answered and their texts recorded.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/main_form.h"
#include "app/ombrix_path.h"
#include "app/video_input_form.h"
#include "bitmaps/bitmap.h"
#include "capture/dialogs/device_dialog.h"
#include "capture/direct_show.h"
#include "settings/library_lifetime.h"
#include "view/vistrel_view.h"

namespace vistrel::test {

namespace fs = std::filesystem;

// The fetched data folder, or "" when it was not fetched.
inline std::string FetchedData() {
    const std::string dir = MATTECAST_TESTDATA;
    return fs::exists(dir + "/usr/share/backgrounds") ? dir : "";
}
inline std::string FetchedPicture() {
    return FetchedData() + "/usr/share/backgrounds/picosdeeuropa_by_Aitzol_Berasategi.jpg";
}
inline std::string DemoClip() {
    return FetchedData() + "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
}

// What the pipeline left after one frame.
struct TFrameRecord {
    int count = 0;
    bool learningShown = false;
    double rate = 0;
    int sourceWidth = 0, sourceHeight = 0;
    int maskWidth = 0, maskHeight = 0;
    int outputWidth = 0, outputHeight = 0;
};

class ProgramFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        if (!qApp) new QApplication(argc, argv);
    }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vxprogram-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "work");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString((root_ / "config").string()));
        setenv("XDG_DATA_DIRS", (root_ / "share").c_str(), 1);
        places_.ProgramFolder = (root_ / "bin").string() + "/";
        places_.ShiftHeld = [] { return false; };
        previousFolder_ = fs::current_path();
        fs::current_path(root_ / "work");
        // Modal message boxes and device dialogs are recorded and closed.
        InstallDeviceDialogs();
        watcher_ = new QTimer;
        QObject::connect(watcher_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                messages_.push_back(box->text().toStdString());
                box->accept();
            } else if (auto* dialog = qobject_cast<QDialog*>(modal);
                       dialog && dialog->objectName() == kDeviceDialogName) {
                deviceDialogs_.push_back(dialog->windowTitle().toStdString());
                dialog->reject();
            }
        });
        watcher_->start(10);
    }

    void TearDown() override {
        dialog_.reset();
        form_.reset();
        delete watcher_;
        VistrelShutdown();
        fs::current_path(previousFolder_);
        std::error_code ec;
        fs::remove_all(root_, ec);
        unsetenv("VISTREL_TEST_DEVICES");
    }

    // The real plug-in beside the program, and the fetched photograph as torre.jpg.
    void PlacePlugin(const std::string& file = MATTECAST_BIN_DIR "/ombrix.so") {
        fs::copy_file(file, root_ / "bin" / "ombrix.so", fs::copy_options::overwrite_existing);
    }
    bool PlacePicture() {
        if (FetchedData().empty()) return false;
        fs::copy_file(FetchedPicture(), root_ / "work" / "torre.jpg");
        return true;
    }

    // Starts the program as main() does: the main window, then the video source dialog.
    void Start(const std::string& devices = "Test Camera") {
        setenv("VISTREL_TEST_DEVICES", devices.c_str(), 1);
        form_ = std::make_unique<TMainForm>(places_);
        dialog_ = std::make_unique<TVideoInputForm>(*form_);
        form_->SetVideoInputForm(dialog_.get());
        if (!form_->TerminateRequested()) form_->show();
        // Every frame is recorded after the pipeline handled it.
        form_->VXNSource->OnDShowNewFrame = [this](TVistrelView&) {
            form_->VXNSourceDShowNewFrame();
            TFrameRecord r;
            r.count = form_->FrameCount();
            r.learningShown = form_->lblLearning->isVisible();
            r.rate = form_->LastLearningRate();
            r.sourceWidth = form_->VXNSource->VXBitmap()->Width();
            r.sourceHeight = form_->VXNSource->VXBitmap()->Height();
            r.maskWidth = form_->VXNMask->VXBitmap()->Width();
            r.maskHeight = form_->VXNMask->VXBitmap()->Height();
            r.outputWidth = form_->VXNOutput->VXBitmap()->Width();
            r.outputHeight = form_->VXNOutput->VXBitmap()->Height();
            frames_.push_back(r);
        };
    }

    // Presses "Capture" as the user does (the toggle flips, then its handler runs).
    void ClickCapture() { QTest::mouseClick(form_->CaptureButton, Qt::LeftButton); }

    // Waits until the pipeline has handled frame `count` of the current run.
    bool WaitForFrame(int count, int timeoutMs = 60000) {
        return QTest::qWaitFor([&] { return !frames_.empty() && frames_.back().count >= count; },
                               timeoutMs);
    }
    // The record of frame `count` of the last run (frames start again at 1 on restarts).
    const TFrameRecord* Frame(int count) const {
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
            if (it->count == count) return &*it;
        return nullptr;
    }

    fs::path root_, previousFolder_;
    TPluginPlaces places_;
    QTimer* watcher_ = nullptr;
    std::vector<std::string> messages_;
    std::vector<std::string> deviceDialogs_;
    std::vector<TFrameRecord> frames_;
    std::unique_ptr<TMainForm> form_;
    std::unique_ptr<TVideoInputForm> dialog_;
};

} // namespace vistrel::test
