// The window's virtual camera end to end: the program captures from a test device with the
// box on, and a consumer in another process reads the composites from the PipeWire node;
// without a daemon, or when it dies, the box says so and unchecks itself while capture goes on.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>

#include <chrono>
#include <set>

#include "program_fixture.h"
#include "tests/virtualcam/pipewire_session.h"
#include "virtualcam/camera_publisher.h"

namespace vistrel::test {
namespace {

class VirtualCameraTest : public ProgramFixture {
protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        PlacePlugin();
        (void)PlacePicture(); // without it the composite is the frame merged over itself
    }
    void TearDown() override {
        ProgramFixture::TearDown();
        session_.reset();
    }

    bool StartSession() {
        session_ = std::make_unique<TPipeWireSession>();
        return session_->Start(why_);
    }
    // Starts the program and records every composite's bytes after its frame.
    void StartRecording() {
        Start();
        auto record = form_->VXNSource->OnDShowNewFrame;
        form_->VXNSource->OnDShowNewFrame = [this, record](TVistrelView& view) {
            record(view);
            TVXBitmap& output = *form_->VXNOutput->VXBitmap();
            std::string bytes;
            for (int y = 0; y < output.Height(); ++y)
                bytes.append(reinterpret_cast<const char*>(output.RowPointer(y)),
                             output.Width() * 3);
            last_ = bytes;
            composites_.insert(std::move(bytes));
        };
    }
    void ClickVirtualCamera() { QTest::mouseClick(form_->chkVirtualCamera, Qt::LeftButton); }
    int WaitForNode() {
        int id = -1;
        (void)QTest::qWaitFor([&] { return (id = NodeId(kCameraNodeName)) >= 0; }, 20000);
        return id;
    }
    // The status line's whole sentence (the line itself may cut it short).
    std::string Status() const { return form_->Label4->toolTip().toStdString(); }

    std::unique_ptr<TPipeWireSession> session_;
    std::string why_;
    std::set<std::string> composites_;
    std::string last_;
};

TEST_F(VirtualCameraTest, ConsumersReadTheCompositesExactly) {
    if (!StartSession()) GTEST_SKIP() << why_;
    StartRecording();
    EXPECT_FALSE(form_->chkVirtualCamera->isChecked()); // off by default
    EXPECT_EQ(form_->cmbCameraTarget->currentText(), "PipeWire");
    ClickVirtualCamera();
    ASSERT_TRUE(form_->chkVirtualCamera->isChecked()) << Status();
    EXPECT_EQ(Status(), "Virtual camera on: PipeWire node \"Mattecast\"");
    EXPECT_EQ(form_->Label4->text().toStdString(), Status()); // short enough to show whole
    dialog_->edtWidth->setText("640");
    dialog_->edtHeight->setText("480");
    ClickCapture();
    ASSERT_TRUE(WaitForFrame(3));
    const int id = WaitForNode();
    ASSERT_GE(id, 0);

    const std::string file = session_->RuntimeDir() + "/frames";
    const auto start = std::chrono::steady_clock::now();
    TChild consumer = Consume(id, 640, 480, 25, file);
    ASSERT_TRUE(QTest::qWaitFor([&] { return consumer.Exited(); }, 30000));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("consumer_seconds_for_25_frames", std::to_string(seconds));
    EXPECT_EQ(consumer.ExitStatus(), 0);
    const auto frames = ReadFrames(file, 640, 480);
    ASSERT_EQ(frames.size(), 25u);
    for (const std::string& frame : frames)
        ASSERT_TRUE(composites_.count(WithoutPadding(frame))) << "a frame that is no composite";
    // The composite is not the camera's picture.
    EXPECT_NE(WithoutPadding(frames.back()), [&] {
        std::string bytes;
        TVXBitmap& source = *form_->VXNSource->VXBitmap();
        for (int y = 0; y < source.Height(); ++y)
            bytes.append(reinterpret_cast<const char*>(source.RowPointer(y)), source.Width() * 3);
        return bytes;
    }());

    // Capture stopped: the node stays and shows the last composite.
    ClickCapture();
    ASSERT_FALSE(form_->CaptureButton->isChecked());
    const std::string last = last_;
    TChild late = Consume(NodeId(kCameraNodeName), 640, 480, 2, file + "-late");
    ASSERT_TRUE(QTest::qWaitFor([&] { return late.Exited(); }, 30000));
    const auto lateFrames = ReadFrames(file + "-late", 640, 480);
    ASSERT_EQ(lateFrames.size(), 2u);
    EXPECT_EQ(WithoutPadding(lateFrames.back()), last);

    // Off: the node goes away, and the choice is remembered.
    ClickVirtualCamera();
    EXPECT_FALSE(form_->chkVirtualCamera->isChecked());
    EXPECT_EQ(form_->VirtualCamera(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([] { return NodeId(kCameraNodeName) < 0; }, 20000));
    EXPECT_FALSE(QSettings(kSettingsOrganisation, kSettingsApplication)
                     .value(kVirtualCameraEnabledKey)
                     .toBool());
    EXPECT_TRUE(messages_.empty());
}

TEST_F(VirtualCameraTest, WithoutADaemonTheBoxSaysSoAndCaptureGoesOn) {
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1); // a folder where no daemon listens
    Start();
    ClickVirtualCamera();
    EXPECT_FALSE(form_->chkVirtualCamera->isChecked());
    EXPECT_EQ(form_->VirtualCamera(), nullptr);
    EXPECT_EQ(Status().rfind("Virtual camera off: No PipeWire daemon runs for this session", 0), 0u)
        << Status();
    ClickCapture();
    EXPECT_TRUE(WaitForFrame(5));
    EXPECT_TRUE(messages_.empty());
}

TEST_F(VirtualCameraTest, TheDaemonDyingUnchecksTheBoxAndCaptureGoesOn) {
    if (!StartSession()) GTEST_SKIP() << why_;
    Start();
    ClickVirtualCamera();
    ASSERT_TRUE(form_->chkVirtualCamera->isChecked()) << Status();
    ClickCapture();
    ASSERT_TRUE(WaitForFrame(3));
    ASSERT_GE(WaitForNode(), 0);
    session_->KillDaemon();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->chkVirtualCamera->isChecked(); }, 20000));
    EXPECT_EQ(Status(), "The virtual camera stopped: the PipeWire daemon went away");
    // The line stays clear of the background's column.
    EXPECT_LE(form_->Label4->geometry().right(), form_->VXNBackground->geometry().left());
    EXPECT_EQ(form_->VirtualCamera(), nullptr);
    const int count = form_->FrameCount();
    EXPECT_TRUE(WaitForFrame(count + 5));
    EXPECT_TRUE(form_->CaptureButton->isChecked());
    EXPECT_TRUE(messages_.empty());
}

TEST_F(VirtualCameraTest, TheRememberedChoiceComesBackAtStart) {
    if (!StartSession()) GTEST_SKIP() << why_;
    QSettings(kSettingsOrganisation, kSettingsApplication).setValue(kVirtualCameraEnabledKey, true);
    // A remembered device that is gone falls back to PipeWire in the list.
    QSettings(kSettingsOrganisation, kSettingsApplication)
        .setValue(kVirtualCameraTargetKey, "/dev/video-none-such");
    Start();
    EXPECT_TRUE(form_->chkVirtualCamera->isChecked()) << Status();
    EXPECT_NE(form_->VirtualCamera(), nullptr);
    EXPECT_EQ(form_->cmbCameraTarget->currentText(), "PipeWire");
    dialog_.reset();
    form_.reset();
    // Remembered on, but no daemon now: it says why and stays off this time.
    session_.reset();
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    Start();
    EXPECT_FALSE(form_->chkVirtualCamera->isChecked());
    EXPECT_NE(Status().find("No PipeWire daemon"), std::string::npos) << Status();
}

} // namespace
} // namespace vistrel::test
