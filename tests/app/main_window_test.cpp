// Start-up of the program: the plug-in refusal, the caption, the replacement background and
// the subtractor, with and without a usable plug-in and picture.
#include <fstream>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

#include "proc/vistrel_proc.h"
#include "program_fixture.h"

namespace vistrel::test {
namespace {

using MainWindowTest = ProgramFixture;

TEST_F(MainWindowTest, WithoutAUsablePluginTheProgramRefusesAndEnds) {
    // No plug-in anywhere, then a plug-in of another version beside the program.
    for (const std::string variant : {"", MATTECAST_VARIANT_DIR "/ombrix_v9.so"}) {
        SCOPED_TRACE(variant);
        if (!variant.empty()) PlacePlugin(variant);
        messages_.clear();
        Start();
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_EQ(messages_[0], std::string(kPluginRequiredMessage) + ProjectPage().toStdString());
        EXPECT_TRUE(form_->TerminateRequested());
        EXPECT_EQ(form_->Subtractor(), nullptr);
        EXPECT_EQ(form_->windowTitle(), QString(kMainCaption) + " - " + ProjectPage());
        // The dialog exists anyway, and the termination reaches the event loop.
        ASSERT_NE(form_->VideoInputForm(), nullptr);
        QTimer::singleShot(5000, [] { QApplication::exit(2); });
        EXPECT_EQ(QApplication::exec(), 0);
        dialog_.reset();
        form_.reset();
        VistrelShutdown();
    }
}

TEST_F(MainWindowTest, NormalStartShowsVersionPictureAndMOG2) {
    PlacePlugin();
    if (!PlacePicture()) GTEST_SKIP() << "torre.jpg's photograph was not fetched";
    Start();
    EXPECT_TRUE(messages_.empty());
    EXPECT_FALSE(form_->TerminateRequested());
    EXPECT_EQ(form_->windowTitle(),
              QString(kMainCaption) + " - " + ProjectPage() + " - Ombrix v10.0.0.0");
    EXPECT_NE(form_->Subtractor(), nullptr);
    EXPECT_EQ(form_->cmbAlgorithm->currentIndex(), 1);
    EXPECT_EQ(form_->cmbAlgorithm->currentText(), "MOG2");
    EXPECT_EQ(form_->VXNBackground->VXBitmap()->Width(), 3264);
    EXPECT_EQ(form_->VXNBackground->VXBitmap()->Height(), 2448);
    EXPECT_FALSE(form_->VXNOutput->Proc().AutoUndo);
    EXPECT_FALSE(form_->lblLearning->isVisible());
    EXPECT_EQ(form_->size(), QSize(748, 550));
}

// Labels size themselves to their text in the forms' font and end before the control beside
// them, in both windows.
TEST_F(MainWindowTest, LabelsShowTheirWholeTextClearOfTheirControls) {
    PlacePlugin();
    Start();
    const TVideoInputForm& d = *dialog_;
    struct Pair {
        QLabel* label;
        QWidget* control;
    };
    const Pair pairs[] = {
        {form_->lblLearning, form_->VXNBackground},
        {form_->Label7, form_->cmbAlgorithm},
        {d.Label1, d.cmbInputs},
        {d.Label5, d.lbxFormats},
        {d.Label6, d.edtWidth},
        {d.Label7, d.edtHeight},
        {d.Label11, d.edtPixelFormat},
        {d.Label8, d.cmbSource},
        {d.Label9, d.edtChannel},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.label->text().toStdString());
        EXPECT_GE(p.label->width(), p.label->fontMetrics().horizontalAdvance(p.label->text()));
        EXPECT_LE(p.label->x() + p.label->width(), p.control->x());
    }
}

TEST_F(MainWindowTest, UnreadablePicturesNeverStopTheProgram) {
    PlacePlugin();
    // A file that cannot be opened raises (start-up ends there); a file of no known format
    // reads as nothing, quietly; a damaged JPEG may end the read either way.
    enum Outcome { kRaises, kQuiet, kEither };
    struct Case {
        const char* name;
        std::string content; // empty: no torre.jpg at all
        Outcome outcome;
    };
    const Case cases[] = {
        {"missing", "", kRaises},
        {"text", "This is not a picture, only text.\n", kQuiet},
        {"damaged JPEG", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01", 13), kEither},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ / "work" / "torre.jpg");
        if (!c.content.empty()) std::ofstream(root_ / "work" / "torre.jpg") << c.content;
        messages_.clear();
        Start();
        EXPECT_FALSE(form_->TerminateRequested());
        EXPECT_LE(form_->VXNBackground->VXBitmap()->Width(), 1);
        const bool raised = messages_.size() == 1;
        EXPECT_LE(messages_.size(), 1u);
        if (c.outcome != kEither) {
            EXPECT_EQ(raised, c.outcome == kRaises);
        }
        // After an error: no subtractor and no algorithm selected; otherwise both.
        EXPECT_EQ(form_->Subtractor() == nullptr, raised);
        EXPECT_EQ(form_->cmbAlgorithm->currentIndex(), raised ? -1 : 1);
        dialog_.reset();
        form_.reset();
        VistrelShutdown();
    }
}

TEST_F(MainWindowTest, WithoutPictureFramesAreShownWithoutSubtraction) {
    PlacePlugin();
    Start();
    ASSERT_EQ(form_->Subtractor(), nullptr);
    ClickCapture();
    ASSERT_TRUE(form_->CaptureButton->isChecked());
    ASSERT_TRUE(WaitForFrame(3));
    const TFrameRecord& r = frames_.back();
    EXPECT_GT(r.sourceWidth, 1);
    EXPECT_GT(r.sourceHeight, 1);
    EXPECT_LE(r.maskWidth, 1);   // no mask was made
    EXPECT_LE(r.outputWidth, 1); // nor an output
    EXPECT_EQ(messages_.size(), 1u);
}

} // namespace
} // namespace vistrel::test
