// The replacement background choices in the real window: each kind behind the foreground of
// captured frames, the kind remembered at the next start, dropped files and the file dialog
// of a double-click, and files that are refused with the previous background kept.
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QUrl>

#include "gst/background_choice.h"
#include "program_fixture.h"

#include <gst/gst.h>

#include <cstring>
#include <fstream>
#include <memory>

#include <zlib.h>

namespace vistrel::test {
namespace {

class ReplacementBackgroundTest : public ProgramFixture {
protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        PlacePlugin();
        if (!PlacePicture()) GTEST_SKIP() << "torre.jpg's photograph was not fetched";
    }

    // A still clip (colour bars), MJPEG in AVI, in the working folder.
    std::string Clip() {
        const std::string path = (root_ / "work" / "bars.avi").string();
        gst_init(nullptr, nullptr);
        GstElement* p = gst_parse_launch(
            ("videotestsrc num-buffers=6 ! video/x-raw,width=64,height=48,framerate=10/1 ! "
             "jpegenc ! avimux ! filesink location=" +
             path)
                .c_str(),
            nullptr);
        gst_element_set_state(p, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(p);
        gst_message_unref(gst_bus_timed_pop_filtered(
            bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
        gst_object_unref(bus);
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
        return path;
    }
    // A 2 x 1 picture, left red and right blue.
    std::string TwoColourPng() {
        const std::string path = (root_ / "work" / "two.png").string();
        QImage two(2, 1, QImage::Format_RGB888);
        two.setPixel(0, 0, qRgb(255, 0, 0));
        two.setPixel(1, 0, qRgb(0, 0, 255));
        EXPECT_TRUE(two.save(QString::fromStdString(path)));
        return path;
    }
    void Drop(const std::string& path) {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form_->VXNBackground, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form_->VXNBackground, &drop);
    }
    void Choose(TVXBackgroundKind kind) {
        form_->cmbBackground->setCurrentIndex(static_cast<int>(kind));
        form_->cmbBackground->activated(static_cast<int>(kind)); // as the user's choice does
    }
    // Captures a few frames, then checks that the output is the frame merged through the
    // mask over one of the backgrounds `expected(source, n)` gives for n = 0, 1, ... (a
    // video's frames) until it returns false.
    template <class Expected> void CheckOutput(Expected expected) {
        ClickCapture();
        ASSERT_TRUE(WaitForFrame(4));
        form_->VXNSource->OnDShowNewFrame = nullptr; // the bitmaps stay as they are
        TVXBitmap* source = form_->VXNSource->VXBitmap();
        TVXBitmap* mask = form_->VXNMask->VXBitmap();
        TVXBitmap* output = form_->VXNOutput->VXBitmap();
        ASSERT_EQ(output->Width(), source->Width());
        int fewest = -1;
        TVXBitmap background;
        for (int n = 0; expected(*source, n, background); ++n) {
            ASSERT_EQ(background.Width(), source->Width());
            ASSERT_EQ(background.Height(), source->Height());
            int wrong = 0;
            for (int y = 0; y < output->Height(); ++y) {
                const uint8_t* s = source->RowPointer(y);
                const uint8_t* m = mask->RowPointer(y);
                const uint8_t* o = output->RowPointer(y);
                const uint8_t* b = background.RowPointer(y);
                for (int x = 0; x < output->Width(); ++x)
                    for (int c = 0; c < 3; ++c)
                        wrong += o[3 * x + c] !=
                                 ((255 - m[x]) * b[3 * x + c] + m[x] * s[3 * x + c]) / 255;
            }
            if (fewest < 0 || wrong < fewest) fewest = wrong;
        }
        EXPECT_EQ(fewest, 0);
        EXPECT_TRUE(messages_.empty()) << messages_.front();
    }
};

// The backgrounds the library's own background object gives for `text` at the frame's
// size: one for a picture, the first `count` frames of a video.
struct FromText {
    std::string text;
    int count = 1;
    std::shared_ptr<TVXBackground> background = std::make_shared<TVXBackground>();
    bool operator()(TVXBitmap& frame, int n, TVXBitmap& into) {
        if (n >= count) return false;
        if (n == 0) background->Set(text);
        into.AssignFrom(&background->For(frame));
        return true;
    }
};

TEST_F(ReplacementBackgroundTest, ColourBehindTheForeground) {
    Start();
    Choose(TVXBackgroundKind::Colour);
    EXPECT_EQ(form_->BackgroundKind(), TVXBackgroundKind::Colour);
    CheckOutput([](TVXBitmap& frame, int n, TVXBitmap& b) {
        return n == 0 && b.PrepareRGB(frame.Width(), frame.Height(), 0x40B100); // #00b140
    });
}

TEST_F(ReplacementBackgroundTest, BlurredFrameBehindTheForeground) {
    Start();
    Choose(TVXBackgroundKind::Blur);
    CheckOutput([](TVXBitmap& frame, int n, TVXBitmap& b) {
        TVXBackgroundBlur blur; // strength 15
        if (n == 0) blur.Apply(frame, b);
        return n == 0;
    });
}

TEST_F(ReplacementBackgroundTest, DroppedVideoBehindTheForeground) {
    const std::string clip = Clip();
    Start();
    Drop(clip);
    EXPECT_EQ(form_->BackgroundKind(), TVXBackgroundKind::Video);
    EXPECT_EQ(form_->cmbBackground->currentIndex(), 2);
    EXPECT_EQ(form_->VXNBackground->VXBitmap()->Width(), 64); // the clip's first frame
    CheckOutput(FromText{clip, 6});                           // one of the clip's six frames
}

TEST_F(ReplacementBackgroundTest, DroppedPictureBehindTheForeground) {
    const std::string png = TwoColourPng();
    Start();
    Drop(png);
    EXPECT_EQ(form_->BackgroundKind(), TVXBackgroundKind::Picture);
    EXPECT_EQ(form_->VXNBackground->VXBitmap()->Width(), 2);
    CheckOutput(FromText{png});
}

// The kind chosen is used at the next start, without reading torre.jpg; without a saved
// choice the window starts as described (the other tests: torre.jpg in the view).
TEST_F(ReplacementBackgroundTest, RememberedAtTheNextStart) {
    Start();
    EXPECT_EQ(form_->cmbBackground->currentIndex(), 0);
    EXPECT_EQ(form_->VXNBackground->VXBitmap()->Width(), 3264); // torre.jpg
    Choose(TVXBackgroundKind::Blur);
    dialog_.reset();
    form_.reset();
    fs::remove(root_ / "work" / "torre.jpg");
    Start();
    EXPECT_EQ(form_->BackgroundKind(), TVXBackgroundKind::Blur);
    EXPECT_EQ(form_->cmbBackground->currentIndex(), 1);
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    EXPECT_NE(form_->Subtractor(), nullptr);

    // A remembered picture that has gone: one message naming it, and the program runs.
    const std::string png = TwoColourPng();
    Drop(png);
    dialog_.reset();
    form_.reset();
    fs::remove(png);
    Start();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("two.png"), std::string::npos) << messages_[0];
    EXPECT_NE(form_->Subtractor(), nullptr);
    EXPECT_EQ(form_->cmbAlgorithm->currentText(), "MOG2");
}

// Refused files leave the background as it was; a double-click asks for a file.
TEST_F(ReplacementBackgroundTest, RefusedDropsAndTheDoubleClickDialog) {
    Start();
    TVXBitmap* shown = form_->VXNBackground->VXBitmap();
    const std::string text = (root_ / "work" / "notes.png").string();
    std::ofstream(text) << "not a picture\n";
    const std::string huge = (root_ / "work" / "wall.png").string();
    {
        // 30000 x 20000 declared; refused by the area limit before anything is decoded.
        QImage small(4, 4, QImage::Format_RGB888);
        small.fill(Qt::red);
        ASSERT_TRUE(small.save(QString::fromStdString(huge)));
        std::fstream f(huge, std::ios::in | std::ios::out | std::ios::binary);
        char header[17]; // "IHDR" and its data, then the chunk's CRC
        f.seekg(12);
        f.read(header, 17);
        const char size[8] = {0, 0, 0x75, 0x30, 0, 0, 0x4e, 0x20};
        std::memcpy(header + 4, size, 8);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header), 17);
        const char crcBytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                                  static_cast<char>(crc >> 8), static_cast<char>(crc)};
        f.seekp(12);
        f.write(header, 17);
        f.write(crcBytes, 4);
    }
    for (const auto& [file, says] : {std::pair{text, std::string("damaged or unsupported")},
                                     std::pair{(root_ / "work").string(), std::string("folder")},
                                     std::pair{huge, std::string("largest allowed area")}}) {
        messages_.clear();
        Drop(file);
        ASSERT_EQ(messages_.size(), 1u) << file;
        EXPECT_NE(messages_[0].find(says), std::string::npos) << messages_[0];
        EXPECT_EQ(form_->BackgroundKind(), TVXBackgroundKind::Picture);
        EXPECT_EQ(shown->Width(), 3264);
    }

    const std::string png = TwoColourPng();
    bool asked = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            asked = true;
            files->selectFile(QString::fromStdString(png));
            static_cast<QDialog*>(files)->accept(); // the dialog's own Open
        }
    });
    answer.start(10);
    QTest::mouseDClick(form_->VXNBackground, Qt::LeftButton);
    EXPECT_TRUE(asked);
    EXPECT_EQ(shown->Width(), 2);
}

} // namespace
} // namespace vistrel::test
