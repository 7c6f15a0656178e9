// The publisher against a daemon of the test's own: a consumer in another process reads the
// very pictures handed over, comes and goes, follows a change of size; and the publisher
// stops with a message when there is no daemon or the daemon dies.
#include "virtualcam/camera_publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bitmaps/bitmap.h"
#include "tests/virtualcam/pipewire_session.h"

namespace vistrel::test {
namespace {

namespace fs = std::filesystem;

// A picture with a different byte at every place (and per `seed`), so that a swapped
// channel, a flipped row or a shifted column shows.
std::unique_ptr<TVXBitmap> Pattern(int width, int height, int seed) {
    auto bitmap = std::make_unique<TVXBitmap>(width, height, vx24RGB);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = bitmap->RowPointer(y);
        for (int x = 0; x < width * 3; ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 13 + seed);
    }
    return bitmap;
}

std::string Bytes(TVXBitmap& bitmap) {
    std::string bytes;
    for (int y = 0; y < bitmap.Height(); ++y)
        bytes.append(reinterpret_cast<const char*>(bitmap.RowPointer(y)), bitmap.Width() * 3);
    return bytes;
}

// A listening socket at `path` that takes every connection and hangs up at once (`hangUp`)
// or keeps it open without a word until it is destroyed.
class TSilentSocket {
public:
    TSilentSocket(const std::string& path, bool hangUp)
        : path_(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0)
            return;
        listening_ = true;
        thread_ = std::thread([this, hangUp] {
            for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0;) {
                if (hangUp)
                    close(client);
                else
                    clients_.push_back(client);
            }
        });
    }
    ~TSilentSocket() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR); // ends the accepting thread
        if (thread_.joinable()) thread_.join();
        for (int client : clients_) close(client);
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool Listening() const { return listening_; }

private:
    std::string path_;
    int fd_ = -1;
    bool listening_ = false;
    std::thread thread_;
    std::vector<int> clients_; // the accepting thread's until it has ended
};

class CameraPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!session_.Start(why)) GTEST_SKIP() << why;
        dir_ = session_.RuntimeDir();
    }

    // Starts a publisher that records its failure.
    void StartPublisher() {
        publisher_ =
            std::make_unique<TCameraPublisher>(TCameraTarget{}, [this](const std::string& m) {
                std::lock_guard lock(mutex_);
                failure_ = m;
            });
        ASSERT_EQ(publisher_->Start(), "");
    }
    std::string Failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    // Publishes (or lends) `bitmap` every 20 ms while `consumer` runs, until it has exited.
    bool FeedUntilDone(TChild& consumer, TVXBitmap& bitmap, bool lend = false) {
        return PollFor([&] {
            if (lend)
                publisher_->Lend(bitmap);
            else
                publisher_->Publish(bitmap);
            return consumer.Exited();
        });
    }

    TPipeWireSession session_;
    std::string dir_;
    std::unique_ptr<TCameraPublisher> publisher_;
    std::mutex mutex_;
    std::string failure_;
};

TEST_F(CameraPublisherTest, ANodeOfTheCameraKindWithTheNamesCallProgramsShow) {
    StartPublisher();
    auto picture = Pattern(64, 48, 0);
    ASSERT_TRUE(publisher_->Publish(*picture));
    const int id = session_.WaitForNode(kCameraNodeName);
    ASSERT_GE(id, 0);
    const std::string info = CommandOutput("pw-cli info " + std::to_string(id));
    for (const std::string property :
         {"media.class = \"Video/Source\"", "media.role = \"Camera\"",
          "node.description = \"Mattecast virtual camera\"", "media.icon-name = \"camera-web\""})
        EXPECT_NE(info.find(property), std::string::npos) << property << "\n" << info;
    // Off: the node goes away.
    publisher_.reset();
    EXPECT_TRUE(session_.WaitForNoNode(kCameraNodeName));
}

// Rows that follow one another are handed over as one block; rows with padding between
// them (a width whose rows do not fill whole 4-byte steps) one by one.
TEST_F(CameraPublisherTest, AConsumerReadsThePicturesHandedOverExactly) {
    // Rows one block and padded rows, copied and lent.
    for (auto [width, height, lend] : {std::tuple{320, 240, false}, std::tuple{161, 37, false},
                                       std::tuple{320, 240, true}, std::tuple{161, 37, true}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + (lend ? " lent" : ""));
        StartPublisher();
        auto first = Pattern(width, height, 1);
        ASSERT_TRUE(lend ? publisher_->Lend(*first) : publisher_->Publish(*first));
        const int id = session_.WaitForNode(kCameraNodeName);
        ASSERT_GE(id, 0);
        const std::string folder = dir_ + "/frames" + std::to_string(width) + (lend ? "lent" : "");
        TChild consumer = Consume(id, width, height, 30, folder);
        ASSERT_TRUE(FeedUntilDone(consumer, *first, lend));
        EXPECT_EQ(consumer.ExitStatus(), 0);
        const auto frames = ReadFrames(folder, width, height);
        ASSERT_EQ(frames.size(), 30u);
        for (const std::string& frame : frames) {
            ASSERT_EQ(WithoutPadding(frame), Bytes(*first));
            for (size_t i = 3; i < frame.size(); i += 4) ASSERT_EQ(uint8_t(frame[i]), 255);
        }
        EXPECT_EQ(Failure(), "");
        publisher_.reset();
        ASSERT_TRUE(session_.WaitForNoNode(kCameraNodeName));
    }
}

TEST_F(CameraPublisherTest, ALentPictureGoesOutWholeWhileItsOwnerKeepsChangingIt) {
    constexpr int kWidth = 640, kHeight = 480;
    StartPublisher();
    const auto a = Pattern(kWidth, kHeight, 1), b = Pattern(kWidth, kHeight, 2);
    auto shown = Pattern(kWidth, kHeight, 1);
    ASSERT_TRUE(publisher_->Lend(*shown));
    const int id = session_.WaitForNode(kCameraNodeName);
    ASSERT_GE(id, 0);
    TChild consumer = Consume(id, kWidth, kHeight, 20, dir_ + "/lent");
    // The owner takes the picture back, rewrites it with the other pattern and lends it
    // again, over and over: a frame read while it is rewritten would mix the two.
    bool second = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!consumer.Exited() && std::chrono::steady_clock::now() < end) {
        publisher_->Reclaim();
        second = !second;
        TVXBitmap& from = second ? *b : *a;
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(shown->RowPointer(y), from.RowPointer(y), kWidth * 3);
        publisher_->Lend(*shown);
    }
    publisher_->Reclaim(); // before `shown` may go
    ASSERT_TRUE(consumer.Exited()) << Failure();
    EXPECT_EQ(consumer.ExitStatus(), 0);
    const auto frames = ReadFrames(dir_ + "/lent", kWidth, kHeight);
    ASSERT_EQ(frames.size(), 20u) << Failure();
    const std::string first = Bytes(*a), other = Bytes(*b);
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string pixels = WithoutPadding(frames[i]);
        ASSERT_TRUE(pixels == first || pixels == other) << "frame " << i << " mixes the two";
    }
    EXPECT_EQ(Failure(), "");
}

TEST_F(CameraPublisherTest, AConsumerThatLeavesCanComeBackAndSeesTheLastPicture) {
    StartPublisher();
    auto picture = Pattern(160, 120, 2);
    ASSERT_TRUE(publisher_->Publish(*picture));
    const int id = session_.WaitForNode(kCameraNodeName);
    ASSERT_GE(id, 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // No new pictures: the last one is repeated for whoever connects.
        const std::string file = dir_ + "/round" + std::to_string(round);
        TChild consumer = Consume(id, 160, 120, 5, file);
        ASSERT_TRUE(PollFor([&] { return consumer.Exited(); }));
        EXPECT_EQ(consumer.ExitStatus(), 0);
        const auto frames = ReadFrames(file, 160, 120);
        ASSERT_EQ(frames.size(), 5u);
        EXPECT_EQ(WithoutPadding(frames.back()), Bytes(*picture));
    }
    // A consumer killed half way does not hurt the publisher either.
    TChild dropped = Consume(id, 160, 120, 1000000, dir_ + "/dropped");
    ASSERT_TRUE(PollFor(
        [&] { return fs::exists(dir_ + "/dropped") && fs::file_size(dir_ + "/dropped") > 0; }));
    dropped.Kill();
    EXPECT_TRUE(publisher_->Running());
    EXPECT_EQ(Failure(), "");
}

TEST_F(CameraPublisherTest, ASizeChangeRenegotiatesTheNode) {
    StartPublisher();
    auto small = Pattern(160, 120, 3);
    ASSERT_TRUE(publisher_->Publish(*small));
    ASSERT_GE(session_.WaitForNode(kCameraNodeName), 0);
    const TNode before = FindNode(kCameraNodeName);
    TChild first = Consume(before.id, 160, 120, 3, dir_ + "/small");
    ASSERT_TRUE(FeedUntilDone(first, *small));
    ASSERT_EQ(ReadFrames(dir_ + "/small", 160, 120).size(), 3u);

    auto large = Pattern(320, 240, 4);
    ASSERT_TRUE(publisher_->Publish(*large));
    // The node is made anew at the new size; consumers find it by its name again.
    ASSERT_TRUE(PollFor([&] {
        publisher_->Publish(*large);
        const TNode now = FindNode(kCameraNodeName);
        return now.id >= 0 && now.serial != before.serial;
    }));
    const int after = session_.WaitForNode(kCameraNodeName);
    TChild second = Consume(after, 320, 240, 3, dir_ + "/large");
    ASSERT_TRUE(FeedUntilDone(second, *large));
    EXPECT_EQ(second.ExitStatus(), 0);
    const auto frames = ReadFrames(dir_ + "/large", 320, 240);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(WithoutPadding(frames.back()), Bytes(*large));
}

TEST_F(CameraPublisherTest, AConsumerAskingForAnotherFormatGetsNothingAndTheCameraGoesOn) {
    StartPublisher();
    auto picture = Pattern(160, 120, 5);
    ASSERT_TRUE(publisher_->Publish(*picture));
    const int id = session_.WaitForNode(kCameraNodeName);
    ASSERT_GE(id, 0);
    // Consumers that want I420 or RGB get no frame (they wait for a format that never
    // comes), while one that takes what is offered gets its frames.
    TChild i420 = Consume(id, 160, 120, 3, dir_ + "/i420", "I420");
    TChild rgb = Consume(id, 160, 120, 3, dir_ + "/rgb", "RGB");
    TChild right = Consume(id, 160, 120, 3, dir_ + "/right");
    ASSERT_TRUE(FeedUntilDone(right, *picture));
    EXPECT_EQ(right.ExitStatus(), 0);
    EXPECT_EQ(ReadFrames(dir_ + "/right", 160, 120).size(), 3u);
    i420.Kill();
    rgb.Kill();
    for (const char* file : {"/i420", "/rgb"})
        EXPECT_TRUE(!fs::exists(dir_ + file) || fs::file_size(dir_ + file) == 0) << file;
    EXPECT_TRUE(publisher_->Running());
}

TEST_F(CameraPublisherTest, TheDaemonDyingStopsItWithAMessage) {
    StartPublisher();
    auto picture = Pattern(64, 48, 6);
    ASSERT_TRUE(publisher_->Publish(*picture));
    ASSERT_GE(session_.WaitForNode(kCameraNodeName), 0);
    session_.KillDaemon();
    ASSERT_TRUE(PollFor([&] {
        publisher_->Publish(*picture);
        return !Failure().empty();
    }));
    EXPECT_NE(Failure().find("PipeWire daemon went away"), std::string::npos) << Failure();
    EXPECT_FALSE(publisher_->Running());
    EXPECT_EQ(publisher_->Failure(), Failure());
    EXPECT_FALSE(publisher_->Publish(*picture));
}

// Without a session of its own: no daemon to talk to.
TEST(CameraPublisherWithoutDaemon, StartSaysWhyAndNothingRuns) {
    std::string pattern = (fs::temp_directory_path() / "vxnopw-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    struct TCase {
        const char* runtime; // null: unset
        const char* says;
    };
    for (const TCase& c : {TCase{pattern.c_str(), "No PipeWire daemon runs"},
                           TCase{nullptr, "XDG_RUNTIME_DIR is not set"}}) {
        TEnvironment environment({{"XDG_RUNTIME_DIR", c.runtime}});
        TCameraPublisher publisher(TCameraTarget{});
        const std::string why = publisher.Start();
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_FALSE(publisher.Running());
        TVXBitmap picture(8, 8, vx24RGB);
        EXPECT_FALSE(publisher.Publish(picture));
    }
    fs::remove_all(pattern);
}

// A socket where the daemon's should be that takes connections and then hangs up at once or
// never says a word: a daemon that refuses the node. The publisher stops with a message, and
// neither it nor its end waits on the daemon.
TEST(CameraPublisherWithoutDaemon, ADaemonThatRefusesStopsItWithAMessage) {
    std::string dir = (fs::temp_directory_path() / "vxrefuse-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    TEnvironment environment({{"XDG_RUNTIME_DIR", dir.c_str()},
                              {"PIPEWIRE_RUNTIME_DIR", nullptr},
                              {"PIPEWIRE_REMOTE", nullptr}});
    for (const bool hangUp : {true, false}) {
        SCOPED_TRACE(hangUp ? "hangs up" : "silent");
        TSilentSocket daemon(dir + "/pipewire-0", hangUp);
        ASSERT_TRUE(daemon.Listening());
        std::string failure;
        std::mutex mutex;
        auto publisher =
            std::make_unique<TCameraPublisher>(TCameraTarget{}, [&](const std::string& why) {
                std::lock_guard lock(mutex);
                failure = why;
            });
        const std::string why = publisher->Start();
        if (why.empty()) {
            TVXBitmap picture(64, 48, vx24RGB);
            (void)publisher->Publish(picture);
            EXPECT_TRUE(PollFor([&] { return !publisher->Running(); }, 30));
            EXPECT_NE(publisher->Failure(), "");
            std::lock_guard lock(mutex);
            EXPECT_EQ(failure, publisher->Failure());
        }
        const auto start = std::chrono::steady_clock::now();
        publisher.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace vistrel::test
