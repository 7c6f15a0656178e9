// The video source dialog on the test devices: lists filled by opening the first device
// once, format lines that fill the edits, the channel and its signal label, the device
// dialogs, and a device change during capture.
#include <fstream>
#include <functional>
#include <string>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpression>

#include "app/form_controls.h"
#include "program_fixture.h"

namespace vistrel::test {
namespace {

class VideoInputFormTest : public ProgramFixture {
protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        PlacePlugin();
        // Without the fetched photograph a file of no known format keeps start-up quiet.
        if (!PlacePicture()) std::ofstream(root_ / "work" / "torre.jpg") << "no picture";
    }
};

TEST_F(VideoInputFormTest, ListsComeFromTheFirstDeviceAndFormatLinesFillTheEdits) {
    Start("Test Camera;Studio");
    TVideoInputForm& d = *dialog_;
    EXPECT_EQ(d.windowTitle(), "Video Source");
    EXPECT_EQ(d.size(), QSize(381, 408));
    ASSERT_EQ(d.cmbInputs->count(), 2);
    EXPECT_EQ(d.cmbInputs->currentIndex(), 0);
    EXPECT_EQ(d.edtInput->text(), "0");
    EXPECT_EQ(d.edtChannel->text(), "0");
    // The graph was opened only to learn the formats.
    EXPECT_FALSE(form_->Engine().IsConnected());
    TVXDirectShow& engine = form_->Engine();
    ASSERT_GT(d.lbxFormats->count(), 0);
    ASSERT_EQ(d.lbxFormats->count(), engine.FormatCount());
    const QRegularExpression line("^\\S+ \\d+x\\d+ to \\d+x\\d+$");
    for (int i = 0; i < d.lbxFormats->count(); ++i)
        EXPECT_TRUE(line.match(d.lbxFormats->item(i)->text()).hasMatch())
            << d.lbxFormats->item(i)->text().toStdString();

    const int row = d.lbxFormats->count() - 1;
    d.lbxFormats->show();
    QTest::mouseClick(d.lbxFormats->viewport(), Qt::LeftButton, {},
                      d.lbxFormats->visualItemRect(d.lbxFormats->item(row)).center());
    const TVXVideoFormat& f = engine.FormatEntry(row);
    EXPECT_EQ(d.edtWidth->text().toInt(), f.SmallestWidth);
    EXPECT_EQ(d.edtHeight->text().toInt(), f.SmallestHeight);
    EXPECT_EQ(d.edtPixelFormat->text().toStdString(), f.SubtypeName);
}

TEST_F(VideoInputFormTest, ChannelTunesAtOnceAndAWebcamHasNoSignal) {
    Start();
    TVideoInputForm& d = *dialog_;
    d.UpDown1->setValue(5);
    EXPECT_EQ(d.edtChannel->text(), "5");
    EXPECT_EQ(d.Label10->text(), "No Signal");
    EXPECT_TRUE(d.Label10->styleSheet().contains("#FF0000"));
    d.edtChannel->setText("abc"); // counts as channel 0
    EXPECT_EQ(d.UpDown1->value(), 0);
    EXPECT_EQ(d.Label10->text(), "No Signal");
    EXPECT_TRUE(messages_.empty());
}

// The channel's arrows as the user works them: the upper one counts up, the lower one down,
// as do the Up and Down keys, and the channel follows at once.
TEST_F(VideoInputFormTest, UpperArrowCountsTheChannelUp) {
    Start();
    TVideoInputForm& d = *dialog_;
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    d.edtChannel->setText("5");
    const auto click = [&](int y) {
        const QPoint at(d.UpDown1->width() / 2, y);
        QWidget* target = d.UpDown1->childAt(at);
        if (target == nullptr) target = d.UpDown1;
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(d.UpDown1, at));
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        int channel;
    };
    const Step steps[] = {
        {"upper arrow", [&] { click(2); }, 6},
        {"lower arrow", [&] { click(d.UpDown1->height() - 3); }, 5},
        {"lower arrow again", [&] { click(d.UpDown1->height() - 3); }, 4},
        {"Up key", [&] { QTest::keyClick(d.UpDown1, Qt::Key_Up); }, 5},
        {"Down key", [&] { QTest::keyClick(d.UpDown1, Qt::Key_Down); }, 4},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(d.edtChannel->text().toStdString(), std::to_string(step.channel)) << step.name;
    }
}

// Focus entering the format list makes its first line current without selecting it: the
// edits keep their text. A line selected with the keyboard fills them.
TEST_F(VideoInputFormTest, TabbingIntoTheFormatListFillsNothing) {
    Start();
    TVideoInputForm& d = *dialog_;
    ASSERT_GT(d.lbxFormats->count(), 1);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    d.edtInput->setFocus();
    QTest::keyClick(d.edtInput, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), d.lbxFormats);
    EXPECT_TRUE(d.lbxFormats->selectedItems().isEmpty());
    for (QLineEdit* edit : {d.edtWidth, d.edtHeight, d.edtPixelFormat})
        EXPECT_EQ(edit->text().toStdString(), "");
    QTest::keyClick(d.lbxFormats, Qt::Key_Down);
    ASSERT_EQ(d.lbxFormats->selectedItems().size(), 1);
    const TVXVideoFormat& f = form_->Engine().FormatEntry(d.lbxFormats->currentRow());
    EXPECT_EQ(d.edtWidth->text().toInt(), f.SmallestWidth);
    EXPECT_EQ(d.edtHeight->text().toInt(), f.SmallestHeight);
    EXPECT_EQ(d.edtPixelFormat->text().toStdString(), f.SubtypeName);
}

TEST_F(VideoInputFormTest, DeviceDialogButtonsOpenTheDeviceAndItsDialog) {
    Start();
    QTest::mouseClick(dialog_->btnVideoDlg, Qt::LeftButton);
    EXPECT_EQ(deviceDialogs_.size(), 1u);
    // The buttons leave the graph open; "Capture" then starts from it.
    EXPECT_TRUE(form_->Engine().IsConnected());
    QTest::mouseClick(dialog_->btnFormat, Qt::LeftButton);
    EXPECT_EQ(deviceDialogs_.size(), 2u);
    // A webcam has no crossbar and no tuner: nothing is shown.
    QTest::mouseClick(dialog_->btnInputSource, Qt::LeftButton);
    QTest::mouseClick(dialog_->btnTuner, Qt::LeftButton);
    EXPECT_EQ(deviceDialogs_.size(), 2u);
    ClickCapture();
    EXPECT_TRUE(WaitForFrame(2));
    EXPECT_TRUE(messages_.empty());
}

TEST_F(VideoInputFormTest, WithoutDevicesEverythingIsEmptyAndQuiet) {
    Start("");
    TVideoInputForm& d = *dialog_;
    EXPECT_EQ(d.cmbInputs->count(), 0);
    EXPECT_EQ(d.lbxFormats->count(), 0);
    EXPECT_EQ(d.cmbSource->count(), 0);
    for (QPushButton* button : {d.btnVideoDlg, d.btnFormat, d.btnInputSource, d.btnTuner})
        QTest::mouseClick(button, Qt::LeftButton);
    QTest::qWait(50);
    EXPECT_TRUE(deviceDialogs_.empty());
    EXPECT_FALSE(form_->Engine().IsConnected());
    // So "Capture" still pops back up.
    ClickCapture();
    EXPECT_FALSE(form_->CaptureButton->isChecked());
}

TEST_F(VideoInputFormTest, ChangingTheDeviceDuringCaptureStopsIt) {
    Start("Test Camera;Studio");
    ClickCapture();
    ASSERT_TRUE(WaitForFrame(2));
    // The engine is connected, so the choice is not applied; the lists are refilled from the
    // running graph and the capture is closed.
    dialog_->cmbInputs->setCurrentIndex(1);
    Q_EMIT dialog_->cmbInputs->activated(1);
    EXPECT_FALSE(form_->Engine().IsConnected());
    EXPECT_GT(dialog_->lbxFormats->count(), 0);
    QTest::qWait(100);
    const size_t seen = frames_.size();
    QTest::qWait(300);
    EXPECT_EQ(frames_.size(), seen);
}

} // namespace
} // namespace vistrel::test
