// mattecast-batch --virtual-camera: the composites of a looping demo clip, played at its own
// pace, reach a consumer in another process exactly as they are written to --composite; a
// missing daemon or a wrong device is a clear error.
#include <QImage>
#include <QString>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <signal.h>

#include "tests/virtualcam/pipewire_session.h"

namespace fs = std::filesystem;
using namespace vistrel::test;

namespace {

// Runs mattecast-batch as a child process and judges it by its exit status, its log and the frames
// a separate consumer process receives. The fixture gives each test its own temporary folder,
// where the log, the clip and the pictures go. The first two tests start a PipeWire session, wait
// for the "Mattecast" node and only then act on the job, by consuming from it or by killing the
// daemon. The last test needs no session and covers jobs that must refuse to start.
constexpr int kW = 640, kH = 480, kFrames = 3;

// The BGR bytes of a picture file.
std::string PictureBytes(const std::string& path) {
    const QImage image =
        QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_BGR888);
    std::string bytes;
    // QImage may pad its rows to a multiple of 4 bytes, so only width * 3 bytes of each are taken:
    // 1920 for a width of 640.
    for (int y = 0; y < image.height(); ++y)
        bytes.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width() * 3);
    return bytes;
}

// Holds the folder and the optional PipeWire session of one test. Children are locals of the test
// body, so they are destroyed before TearDown() runs.
class BatchVirtualCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vxbatchcam-XXXXXX").string();
        // mkdtemp() replaces the X's in `pattern` itself, so the real folder name is known only
        // after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        session_.reset();
        fs::remove_all(dir_);
    }

    // A few pictures for the jobs that fail before they start.
    void MakePictures() {
        fs::create_directories(dir_ / "input");
        for (int n = 1; n <= kFrames; ++n) {
            QImage image(kW, kH, QImage::Format_RGB888);
            image.fill(qRgb(90, 100, 110));
            // An 80 x 80 square that moves 6 pixels a picture: it starts at column 6, then 12,
            // then 18.
            for (int y = 200; y < 280; ++y)
                for (int x = 0; x < 80; ++x) image.setPixel(x + n * 6, y, qRgb(240, 20, 60));
            char name[32];
            std::snprintf(name, sizeof name, "in%06d.png", n);
            ASSERT_TRUE(image.save(QString::fromStdString((dir_ / "input" / name).string())));
        }
    }

    // With exec the tool takes the shell's place, so signals and the exit status are the tool's
    // own. The shell still splits `arguments`, so values with spaces or a leading # need quotes.
    TChild Batch(const std::string& arguments) {
        return TChild({"sh", "-c", "exec " MATTECAST_BIN_DIR "/mattecast-batch " + arguments},
                      (dir_ / "batch.log").string());
    }
    // Gives an empty string if the log does not exist yet, so it can be used in any failure
    // message.
    std::string Log() const {
        std::ifstream in(dir_ / "batch.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
    std::unique_ptr<TPipeWireSession> session_;
};

// A demo device plays its clip in a loop, so the camera runs until Ctrl-C however late the
// consumer comes; Ctrl-C then ends the job cleanly, with its composites written.
TEST_F(BatchVirtualCameraTest, AConsumerReadsTheCompositesExactly) {
    session_ = std::make_unique<TPipeWireSession>();
    // A machine where the session cannot start skips the test, with the reason, instead of failing
    // it.
    if (std::string why; !session_->Start(why)) GTEST_SKIP() << why;
    const std::string clip = (dir_ / "clip.avi").string();
    // One second of a moving ball, 30 frames at 30 a second. std::system() waits, so the file is
    // complete before the job opens it.
    ASSERT_EQ(std::system(("gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=30 ! "
                           "video/x-raw,width=640,height=480,framerate=30/1 ! jpegenc ! avimux ! "
                           "filesink location=" +
                           clip)
                              .c_str()),
              0);
    // Set only around the launch: the child inherits the variable, and removing it afterwards
    // keeps it from later children.
    setenv("VISTREL_TEST_DEVICES", ("Clip=" + clip).c_str(), 1);
    TChild batch = Batch("Clip --virtual-camera --composite " + (dir_ / "out").string() +
                         " --background '#204060' --learning-frames 5");
    unsetenv("VISTREL_TEST_DEVICES");
    const int id = session_->WaitForNode("Mattecast");
    ASSERT_GE(id, 0) << Log();
    const std::string file = (dir_ / "frames").string();
    TChild consumer = Consume(id, kW, kH, 25, file);
    // The consumer has to finish its 25 frames before the interrupt, because the job is its only
    // source.
    ASSERT_TRUE(PollFor([&] { return consumer.Exited(); }, 30)) << Log();
    EXPECT_EQ(consumer.ExitStatus(), 0);
    batch.Signal(SIGINT);
    ASSERT_TRUE(PollFor([&] { return batch.Exited(); }, 60)) << Log();
    ASSERT_EQ(batch.ExitStatus(), 0) << Log();
    EXPECT_NE(Log().find("Frames: "), std::string::npos) << Log();

    // Read only after the job has exited, when its composites are written. A set fits because the
    // consumer joins at an unknown point of the loop, so frames are matched by content and not by
    // position.
    std::set<std::string> composites;
    for (const auto& entry : fs::directory_iterator(dir_ / "out"))
        composites.insert(PictureBytes(entry.path().string()));
    const auto frames = ReadFrames(file, kW, kH);
    ASSERT_EQ(frames.size(), 25u);
    std::set<std::string> seen;
    for (const std::string& frame : frames) {
        const std::string bgr = WithoutPadding(frame);
        ASSERT_TRUE(composites.count(bgr)) << "a frame that is no composite";
        seen.insert(bgr);
    }
    // Frames of the moving ball, not one picture repeated.
    EXPECT_GT(seen.size(), 10u);
}

TEST_F(BatchVirtualCameraTest, TheDaemonDyingEndsTheJobWithAMessage) {
    session_ = std::make_unique<TPipeWireSession>();
    if (std::string why; !session_->Start(why)) GTEST_SKIP() << why;
    setenv("VISTREL_TEST_DEVICES", "Test Camera", 1);
    TChild batch = Batch("'Test Camera' --virtual-camera");
    unsetenv("VISTREL_TEST_DEVICES");
    // The node's presence shows that the camera is up, so the daemon's death hits a running job
    // and not its start.
    ASSERT_GE(session_->WaitForNode("Mattecast"), 0) << Log();
    session_->KillDaemon();
    ASSERT_TRUE(PollFor([&] { return batch.Exited(); }, 30)) << Log();
    EXPECT_EQ(batch.ExitStatus(), 1) << Log();
    EXPECT_NE(
        Log().find("mattecast-batch: The virtual camera stopped: the PipeWire daemon went away"),
        std::string::npos)
        << Log();
}

TEST_F(BatchVirtualCameraTest, NoDaemonOrAWrongDeviceIsAClearError) {
    MakePictures();
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1); // no daemon listens here
    // One command line that must fail, the exit status it must give and a text its log must
    // contain.
    struct TCase {
        std::string arguments;
        int status;
        const char* says;
    };
    const std::string input = (dir_ / "input").string();
    // Status 2 is for an argument that is wrong in itself, such as video0, which is no path.
    // Status 1 is for well-formed arguments whose daemon or device turns out to be missing or of
    // the wrong kind.
    for (const TCase& c :
         {TCase{input + " --virtual-camera", 1, "--virtual-camera: No PipeWire daemon runs"},
          TCase{input + " --loopback /dev/null", 1, "/dev/null: not a v4l2loopback device"},
          TCase{input + " --loopback /dev/video-none-such", 1, "the loopback device is gone"},
          TCase{input + " --loopback video0", 2, "--loopback takes a device path"}}) {
        SCOPED_TRACE(c.arguments);
        TChild batch = Batch(c.arguments);
        ASSERT_TRUE(PollFor([&] { return batch.Exited(); }, 30));
        EXPECT_EQ(batch.ExitStatus(), c.status) << Log();
        EXPECT_NE(Log().find(c.says), std::string::npos) << Log();
    }
}

} // namespace
