// The frame pipeline end to end: the real windows capture from the test devices (and the
// demo clip), count frames, learn, freeze, change algorithm and format, stop and restart.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>

#include "capture/graph.h"
#include "program_fixture.h"

#include <gst/gst.h>

namespace vistrel::test {
namespace {

class FramePipelineTest : public ProgramFixture {
protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        PlacePlugin();
        if (!PlacePicture()) GTEST_SKIP() << "torre.jpg's photograph was not fetched";
    }
};

TEST_F(FramePipelineTest, LearningPhaseBlinksThenFreezes) {
    Start();
    // A small format keeps 200 frames quick.
    dialog_->edtWidth->setText("160");
    dialog_->edtHeight->setText("120");
    ClickCapture();
    ASSERT_TRUE(form_->CaptureButton->isChecked());
    EXPECT_TRUE(form_->Label4->text().startsWith("Capturing at 160x120 "))
        << form_->Label4->text().toStdString();
    ASSERT_TRUE(WaitForFrame(205));

    struct Expect {
        int frame;
        bool shown;
        double rate;
    };
    for (const Expect& e : {Expect{1, true, -1.0},
                            {15, true, -1.0},
                            {16, false, -1.0},
                            {31, false, -1.0},
                            {32, true, -1.0},
                            {199, true, -1.0},
                            {200, false, 0.0},
                            {205, false, 0.0}}) {
        SCOPED_TRACE(e.frame);
        const TFrameRecord* r = Frame(e.frame);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->learningShown, e.shown);
        EXPECT_EQ(r->rate, e.rate);
        // Mask and output follow the frame's size.
        EXPECT_EQ(r->sourceWidth, 160);
        EXPECT_EQ(r->maskWidth, 160);
        EXPECT_EQ(r->maskHeight, 120);
        EXPECT_EQ(r->outputWidth, 160);
        EXPECT_EQ(r->outputHeight, 120);
    }

    // An algorithm change during capture starts a new learning phase at the next frame.
    form_->cmbAlgorithm->setFocus();
    QTest::keyClick(form_->cmbAlgorithm, Qt::Key_Down);
    ASSERT_EQ(form_->cmbAlgorithm->currentText(), "KNN");
    const size_t before = frames_.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames_.size() > before; }, 10000));
    EXPECT_EQ(frames_[before].count, 1);
    EXPECT_TRUE(frames_[before].learningShown);
    EXPECT_EQ(frames_[before].rate, -1.0);
    EXPECT_TRUE(messages_.empty());
}

TEST_F(FramePipelineTest, StopRestartAndANewFormat) {
    Start();
    ClickCapture();
    ASSERT_TRUE(WaitForFrame(3));
    const int firstWidth = frames_.back().sourceWidth;

    // Releasing the toggle closes the graph; frames stop.
    ClickCapture();
    EXPECT_FALSE(form_->CaptureButton->isChecked());
    EXPECT_FALSE(form_->Engine().IsConnected());
    const QString status = form_->Label4->text();
    QTest::qWait(200);
    const size_t stopped = frames_.size();
    QTest::qWait(300);
    EXPECT_EQ(frames_.size(), stopped);
    EXPECT_EQ(form_->Label4->text(), status);

    // A format line of the dialog chooses a new size; the next start captures at it and
    // mask and output follow.
    ASSERT_GT(dialog_->lbxFormats->count(), 0);
    dialog_->edtWidth->setText("320");
    dialog_->edtHeight->setText("240");
    ClickCapture();
    ASSERT_TRUE(form_->CaptureButton->isChecked());
    ASSERT_TRUE(WaitForFrame(3));
    EXPECT_EQ(frames_.back().count, 3);
    EXPECT_EQ(frames_.back().sourceWidth, 320);
    EXPECT_EQ(frames_.back().maskWidth, 320);
    EXPECT_EQ(frames_.back().outputHeight, 240);
    EXPECT_NE(firstWidth, 0);
    EXPECT_TRUE(messages_.empty());
}

TEST_F(FramePipelineTest, BadDialogTextsAndRefusedSizesStillCapture) {
    Start();
    // Non-numeric texts count as 0 (the device keeps its format); a size no format offers
    // leaves the format as it is.
    for (auto [w, h] : {std::pair{"abc", "12x"}, std::pair{"12345", "7"}}) {
        SCOPED_TRACE(w);
        dialog_->edtWidth->setText(w);
        dialog_->edtHeight->setText(h);
        dialog_->edtInput->setText("first");
        ClickCapture();
        ASSERT_TRUE(form_->CaptureButton->isChecked());
        ASSERT_TRUE(WaitForFrame(2));
        EXPECT_GT(frames_.back().sourceWidth, 1);
        EXPECT_NE(frames_.back().sourceWidth, 12345);
        ClickCapture();
        frames_.clear();
    }
    EXPECT_TRUE(messages_.empty());
}

TEST_F(FramePipelineTest, ALostDeviceStopsCaptureAndTheProgramCapturesAgain) {
    Start();
    ClickCapture();
    ASSERT_TRUE(WaitForFrame(3));
    // The camera goes away: its element reports a read error.
    GST_ELEMENT_ERROR(form_->Engine().Graph()->Source, RESOURCE, READ, ("Device gone"),
                      ("unplugged"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->CaptureButton->isChecked(); }, 10000));
    EXPECT_EQ(form_->Label4->text(), "Capture stopped: the device was lost");
    EXPECT_FALSE(form_->Engine().IsConnected());
    EXPECT_FALSE(form_->lblLearning->isVisible());
    EXPECT_TRUE(messages_.empty());

    frames_.clear();
    ClickCapture();
    ASSERT_TRUE(form_->CaptureButton->isChecked());
    ASSERT_TRUE(WaitForFrame(3));
    EXPECT_EQ(frames_.front().count, 1);
}

TEST_F(FramePipelineTest, CaptureWithoutDevicesLeavesTheToggleUp) {
    Start("");
    const QString status = form_->Label4->text();
    EXPECT_EQ(dialog_->cmbInputs->count(), 0);
    ClickCapture();
    EXPECT_FALSE(form_->CaptureButton->isChecked());
    EXPECT_EQ(form_->Label4->text(), status);
    QTest::qWait(200);
    EXPECT_TRUE(frames_.empty());
    EXPECT_TRUE(messages_.empty());
}

TEST_F(FramePipelineTest, DemoClipMaskMarksWalkersAndNotTheStillBackground) {
    if (!fs::exists(DemoClip())) GTEST_SKIP() << "the demo clip was not fetched";
    Start("Demo clip=" + DemoClip());
    ASSERT_EQ(dialog_->cmbInputs->currentText(), "Demo clip");
    ClickCapture();
    ASSERT_TRUE(form_->CaptureButton->isChecked());
    // Stop at frame 200, the first one after learning, and look at its mask.
    bool stopped = false;
    form_->VXNSource->OnDShowNewFrame = [&](TVistrelView&) {
        if (stopped) return;
        form_->VXNSourceDShowNewFrame();
        stopped = form_->FrameCount() == kLearningFrames;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 90000));
    TVXBitmap& mask = *form_->VXNMask->VXBitmap();
    ASSERT_EQ(mask.Width(), 768);
    ASSERT_EQ(mask.Height(), 576);
    // Foreground share of a rectangle of the mask (255 foreground, 127 shadow).
    auto foreground = [&](int x0, int y0, int x1, int y1) {
        int64_t on = 0;
        for (int y = y0; y < y1; ++y) {
            const uint8_t* row = mask.RowPointer(y);
            for (int x = x0; x < x1; ++x) on += row[x] == 255;
        }
        return double(on) / double((x1 - x0) * (y1 - y0));
    };
    // People walk through the lower middle of the hall all the time; the wall and the
    // shop fronts at the top never move.
    EXPECT_GT(foreground(0, 200, 768, 576), 0.01);
    EXPECT_LT(foreground(0, 0, 768, 60), 0.001);
}

TEST_F(FramePipelineTest, ANewBackgroundShowsFromTheNextFrame) {
    Start();
    ClickCapture();
    ASSERT_TRUE(WaitForFrame(3));
    // Another picture replaces the background; the resampled one kept so far must not show.
    TVXBitmap* background = form_->VXNBackground->VXBitmap();
    ASSERT_TRUE(background->PrepareRGB(16, 12, 0x123456));
    const std::vector<uint8_t> fill(background->RowPointer(0), background->RowPointer(0) + 3);
    const int count = frames_.back().count;
    ASSERT_TRUE(WaitForFrame(count + 1));
    form_->VXNSource->OnDShowNewFrame = nullptr; // the three bitmaps stay as they are
    TVXBitmap* source = form_->VXNSource->VXBitmap();
    TVXBitmap* mask = form_->VXNMask->VXBitmap();
    TVXBitmap* output = form_->VXNOutput->VXBitmap();
    ASSERT_EQ(output->Width(), source->Width());
    ASSERT_EQ(output->Height(), source->Height());
    int wrong = 0;
    for (int y = 0; y < output->Height(); ++y) {
        const uint8_t* s = source->RowPointer(y);
        const uint8_t* m = mask->RowPointer(y);
        const uint8_t* o = output->RowPointer(y);
        for (int x = 0; x < output->Width(); ++x)
            for (int c = 0; c < 3; ++c) {
                const int expected = ((255 - m[x]) * fill[c] + m[x] * s[3 * x + c]) / 255;
                wrong += o[3 * x + c] != expected;
            }
    }
    EXPECT_EQ(wrong, 0);
}

// "Refine mask" sits below the algorithm list, off at first; clicked on it is remembered,
// the mask view shows the refined matte (soft values at the walkers' edges, where the
// method's mask has only 0, 127 and 255) and the composite is merged through exactly that
// matte.
TEST_F(FramePipelineTest, RefineMaskBoxRefinesTheMaskAndTheComposite) {
    if (!fs::exists(DemoClip())) GTEST_SKIP() << "the demo clip was not fetched";
    Start("Demo clip=" + DemoClip());
    QCheckBox* box = form_->chkRefineMask;
    EXPECT_EQ(box->text(), "Refine mask");
    EXPECT_EQ(box->pos(), QPoint(296, 206));
    EXPECT_FALSE(box->isChecked());
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
    ASSERT_TRUE(box->isChecked());
    EXPECT_TRUE(
        QSettings(kSettingsOrganisation, kSettingsApplication).value(kRefineMaskKey).toBool());

    TVXBitmap* background = form_->VXNBackground->VXBitmap();
    ASSERT_TRUE(background->PrepareRGB(16, 12, 0x204060));
    const std::vector<uint8_t> fill(background->RowPointer(0), background->RowPointer(0) + 3);
    ClickCapture();
    ASSERT_TRUE(form_->CaptureButton->isChecked());
    bool stopped = false;
    form_->VXNSource->OnDShowNewFrame = [&](TVistrelView&) {
        if (stopped) return;
        form_->VXNSourceDShowNewFrame();
        stopped = form_->FrameCount() == 40;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 90000));
    TVXBitmap* source = form_->VXNSource->VXBitmap();
    TVXBitmap* mask = form_->VXNMask->VXBitmap();
    TVXBitmap* output = form_->VXNOutput->VXBitmap();
    int64_t soft = 0, on = 0, wrong = 0;
    for (int y = 0; y < output->Height(); ++y) {
        const uint8_t* s = source->RowPointer(y);
        const uint8_t* m = mask->RowPointer(y);
        const uint8_t* o = output->RowPointer(y);
        for (int x = 0; x < output->Width(); ++x) {
            soft += m[x] != 0 && m[x] != 127 && m[x] != 255;
            on += m[x] == 255;
            for (int c = 0; c < 3; ++c)
                wrong += o[3 * x + c] != ((255 - m[x]) * fill[c] + m[x] * s[3 * x + c]) / 255;
        }
    }
    EXPECT_GT(on, 500);
    EXPECT_GT(soft, 100);
    EXPECT_EQ(wrong, 0);

    // A new window starts with the box as it was left.
    TMainForm again(places_);
    EXPECT_TRUE(again.chkRefineMask->isChecked());
}

} // namespace
} // namespace vistrel::test
