// The background kinds: their text forms, what each puts behind the frame, the video that
// advances one frame per frame and loops, bad input that leaves the previous background, and
// the element's `background` property taking the same strings.
#include "gst/background_choice.h"
#include "gst/ombrix_bgsub.h"
#include "settings/plugin_loaders.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <QImage>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vistrel {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(TVXBitmap& b) {
    std::vector<uint8_t> out;
    for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* row = b.RowPointer(y);
        out.insert(out.end(), row, row + 3 * static_cast<size_t>(b.Width()));
    }
    return out;
}

// A frame whose bytes vary in both directions.
void Pattern(TVXBitmap& b, int width, int height) {
    EXPECT_TRUE(b.Prepare(width, height, vx24RGB));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = b.RowPointer(y);
        for (int x = 0; x < 3 * width; ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 13);
    }
}

class BackgroundChoiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vxbackground-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Encodes `launch` (a source description) into `name` in the test folder.
    std::string Encode(const std::string& name, const std::string& launch) {
        const std::string path = (dir_ / name).string();
        GError* error = nullptr;
        GstElement* p = gst_parse_launch((launch + " ! filesink location=" + path).c_str(), &error);
        EXPECT_EQ(error, nullptr);
        if (!p) return path;
        gst_element_set_state(p, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(p);
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        EXPECT_TRUE(m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS);
        if (m) gst_message_unref(m);
        gst_object_unref(bus);
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
        return path;
    }
    // A clip of `frames` frames that all differ (a moving ball), MJPEG in AVI.
    std::string Clip(int frames) {
        return Encode("clip.avi",
                      "videotestsrc pattern=ball num-buffers=" + std::to_string(frames) +
                          " ! video/x-raw,width=64,height=48,framerate=10/1 ! "
                          "jpegenc ! avimux");
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path dir_;
};

TEST_F(BackgroundChoiceTest, TextFormsAndTheirMistakes) {
    const std::string folder = dir_.string();
    const std::string picture = Write("p.png", "");
    struct TGood {
        std::string text;
        TVXBackgroundKind kind;
        int strength;
        TVXColor colour;
        std::string back; // the text form the choice gives back
    };
    for (const TGood& c : std::vector<TGood>{
             {"", TVXBackgroundKind::None, 15, 0, ""},
             {"blur", TVXBackgroundKind::Blur, 15, 0, "blur"},
             {"blur:15", TVXBackgroundKind::Blur, 15, 0, "blur"},
             {"blur:1", TVXBackgroundKind::Blur, 1, 0, "blur:1"},
             {"blur:200", TVXBackgroundKind::Blur, 200, 0, "blur:200"},
             {"#12ab9F", TVXBackgroundKind::Colour, 15, 0x9FAB12, "#12ab9f"},
             {picture, TVXBackgroundKind::Picture, 15, 0, picture},
         }) {
        SCOPED_TRACE(c.text);
        const TVXBackgroundChoice choice = ParseBackgroundChoice(c.text);
        EXPECT_EQ(choice.Kind, c.kind);
        EXPECT_EQ(choice.Strength, c.strength);
        EXPECT_EQ(choice.Colour, c.colour);
        EXPECT_EQ(BackgroundChoiceText(choice), c.back);
    }
    // A file that is no picture by name or content is taken for a video.
    EXPECT_EQ(ParseBackgroundChoice(Write("clip.bin", "x")).Kind, TVXBackgroundKind::Video);

    struct TBad {
        std::string text, says;
    };
    for (const TBad& c : std::vector<TBad>{
             {"blur:-3", "from 1 to 200, not \"-3\""},
             {"blur:1e9", "not \"1e9\""},
             {"blur:0", "not \"0\""},
             {"blur:201", "not \"201\""},
             {"blur:", "whole number"},
             {"#12345", "six hexadecimal digits, not \"#12345\""},
             {"#GGGGGG", "not \"#GGGGGG\""},
             {"#1234567", "six hexadecimal"},
             {folder + "/missing.png", "does not exist"},
             {folder, "is a folder"},
         }) {
        SCOPED_TRACE(c.text);
        try {
            (void)ParseBackgroundChoice(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// What each kind puts behind a frame, at the frame's size.
TEST_F(BackgroundChoiceTest, EachKindAtTheFrameSize) {
    TVXBitmap frame;
    Pattern(frame, 40, 30);
    TVXBackground background;

    EXPECT_EQ(Bytes(background.For(frame)), std::vector<uint8_t>(40 * 30 * 3, 0)); // none

    background.Set("#102030");
    std::vector<uint8_t> colour;
    for (int i = 0; i < 40 * 30; ++i) colour.insert(colour.end(), {0x30, 0x20, 0x10});
    EXPECT_EQ(Bytes(background.For(frame)), colour);

    background.Set("blur:4");
    TVXBackgroundBlur blur;
    blur.SetStrength(4);
    TVXBitmap expected;
    blur.Apply(frame, expected);
    EXPECT_EQ(Bytes(background.For(frame)), Bytes(expected));

    // A 2 x 1 picture, left red and right blue, stretched over the frame.
    QImage two(2, 1, QImage::Format_RGB888);
    two.setPixel(0, 0, qRgb(255, 0, 0));
    two.setPixel(1, 0, qRgb(0, 0, 255));
    const std::string png = (dir_ / "two.png").string();
    ASSERT_TRUE(two.save(QString::fromStdString(png)));
    background.Set(png);
    EXPECT_EQ(background.Choice().Kind, TVXBackgroundKind::Picture);
    TVXBitmap& fitted = background.For(frame);
    ASSERT_EQ(fitted.Width(), 40);
    ASSERT_EQ(fitted.Height(), 30);
    for (int y : {0, 29}) {
        EXPECT_EQ(fitted.RowPointer(y)[2], 255);      // red at the left
        EXPECT_EQ(fitted.RowPointer(y)[3 * 39], 255); // blue at the right
        EXPECT_EQ(fitted.RowPointer(y)[3 * 39 + 2], 0);
    }
}

// The video gives its next frame at each call, scaled to the frame's size, and starts again
// after its last frame.
TEST_F(BackgroundChoiceTest, VideoAdvancesOneFramePerFrameAndLoops) {
    const std::string clip = Clip(4);
    TVXBackground background;
    background.Set(clip);
    ASSERT_EQ(background.Choice().Kind, TVXBackgroundKind::Video);
    EXPECT_EQ(background.Still().Width(), 64); // the first frame, at the clip's size
    TVXBitmap frame;
    Pattern(frame, 32, 24);
    std::vector<std::vector<uint8_t>> seen;
    for (int i = 0; i < 9; ++i) {
        TVXBitmap& b = background.For(frame);
        ASSERT_EQ(b.Width(), 32);
        ASSERT_EQ(b.Height(), 24);
        seen.push_back(Bytes(b));
    }
    for (int i = 1; i < 4; ++i) EXPECT_NE(seen[0], seen[static_cast<size_t>(i)]) << i;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], seen[i + 4u]) << i;
}

// Bad files raise with their reason and the previous background stays.
TEST_F(BackgroundChoiceTest, BadFilesKeepThePreviousBackground) {
    const std::string good = MATTECAST_TESTDATA "/usr/share/go-1.19/src/image/png/testdata/"
                                                "pngsuite/basn2c08.png";
    std::string truncated = "\x89PNG\r\n\x1a\n";
    if (fs::exists(good)) {
        std::ifstream in(good, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        truncated = all.substr(0, all.size() / 2);
    }
    // A PNG declaring 30000 x 20000 pixels, with a few bytes of picture data.
    const auto chunk = [](const std::string& type, const std::string& data) {
        std::string out;
        for (int shift : {24, 16, 8, 0}) out += static_cast<char>(data.size() >> shift);
        const std::string body = type + data;
        const uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        out += body;
        for (int shift : {24, 16, 8, 0}) out += static_cast<char>(crc >> shift);
        return out;
    };
    const std::string huge =
        std::string("\x89PNG\r\n\x1a\n", 8) +
        chunk("IHDR", std::string("\0\0\x75\x30\0\0\x4e\x20\x08\x02\0\0\0", 13)) +
        chunk("IDAT", std::string("\x78\x9c\x63\0\0\0\x01\0\x01", 9)) + chunk("IEND", "");
    struct TCase {
        std::string path, says;
    };
    const std::vector<TCase> cases = {
        {Write("text.png", "just some words\n"), "damaged or unsupported"},
        {Write("cut.png", truncated), "damaged or unsupported"},
        {Write("huge.png", huge), "largest allowed area"},
        {Write("empty.jpg", ""), "the file is empty"},
        {Encode("sound.wav", "audiotestsrc num-buffers=20 ! wavenc"), "Cannot play"},
        {Write("garbage.avi", std::string(4096, 'v')), "Cannot play"},
    };
    TVXBackground background;
    background.Set("#0000ff");
    TVXBitmap frame;
    Pattern(frame, 8, 6);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            background.Set(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(background.Choice().Kind, TVXBackgroundKind::Colour);
        EXPECT_EQ(background.For(frame).RowPointer(5)[0], 255); // still blue
    }
    // A 1 x 1 picture is a picture: one colour everywhere.
    QImage one(1, 1, QImage::Format_RGB888);
    one.setPixel(0, 0, qRgb(0, 255, 0));
    const std::string dot = (dir_ / "dot.bmp").string();
    ASSERT_TRUE(one.save(QString::fromStdString(dot)));
    background.Set(dot);
    std::vector<uint8_t> green;
    for (int i = 0; i < 8 * 6; ++i) green.insert(green.end(), {0, 255, 0});
    EXPECT_EQ(Bytes(background.For(frame)), green);
}

// The element's `background` takes the same strings: over a learned uniform scene the
// composite outside the foreground is the colour, the blurred frame or the video.
class ElementBackgroundTest : public BackgroundChoiceTest {
protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        ASSERT_TRUE(gst_ombrix_register_static());
        ASSERT_TRUE(EnsureOmbrix(MATTECAST_BIN_DIR "/ombrix.so", false));
    }
    static constexpr int kW = 48, kH = 32;
    // Pushes a BGR copy of `frame` and returns the composite's bytes.
    static std::vector<uint8_t> Push(GstHarness* h, TVXBitmap& frame) {
        GstBuffer* in = gst_buffer_new_allocate(nullptr, kW * kH * 3, nullptr);
        gst_buffer_fill(in, 0, Bytes(frame).data(), kW * kH * 3);
        EXPECT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h);
        std::vector<uint8_t> bytes(kW * kH * 3);
        if (out) {
            gst_buffer_extract(out, 0, bytes.data(), bytes.size());
            gst_buffer_unref(out);
        }
        return bytes;
    }
    static GstHarness* Harness(const std::string& background) {
        // Set before the harness starts the element: a later output is refused, and a later
        // background that cannot be used only warns.
        GstElement* element = gst_element_factory_make("ombrixbgsub", nullptr);
        gst_util_set_object_arg(G_OBJECT(element), "output", "composite");
        g_object_set(element, "background", background.c_str(), "learning-frames", 3, "refine",
                     FALSE, nullptr);
        GstHarness* h = gst_harness_new_with_element(element, "sink", "src");
        gst_harness_set_src_caps_str(h, ("video/x-raw,format=BGR,width=" + std::to_string(kW) +
                                         ",height=" + std::to_string(kH) + ",framerate=25/1")
                                            .c_str());
        return h;
    }
};

TEST_F(ElementBackgroundTest, PropertyStrings) {
    TVXBitmap frame;
    Pattern(frame, kW, kH);
    std::vector<uint8_t> green;
    for (int i = 0; i < kW * kH; ++i) green.insert(green.end(), {0, 255, 0});
    TVXBackgroundBlur blur;
    blur.SetStrength(5);
    TVXBitmap blurred;
    blur.Apply(frame, blurred);
    struct TCase {
        std::string text;
        std::vector<uint8_t> expected;
    };
    for (const TCase& c : std::vector<TCase>{{"#00ff00", green}, {"blur:5", Bytes(blurred)}}) {
        SCOPED_TRACE(c.text);
        GstHarness* h = Harness(c.text);
        std::vector<uint8_t> out;
        for (int i = 0; i < 5; ++i) out = Push(h, frame); // learned, then frozen: all background
        EXPECT_EQ(out, c.expected);
        gst_harness_teardown(h);
    }
    // A video: the composite changes with the clip's frames and comes round again.
    GstHarness* h = Harness(Clip(3));
    std::vector<std::vector<uint8_t>> outs;
    for (int i = 0; i < 7; ++i) outs.push_back(Push(h, frame));
    EXPECT_NE(outs[4], outs[5]);
    EXPECT_EQ(outs[3], outs[6]);
    gst_harness_teardown(h);
    // A mistake stops the start with the reason.
    GstElement* bad = gst_element_factory_make("ombrixbgsub", nullptr);
    g_object_set(bad, "background", "#12345", nullptr);
    EXPECT_EQ(gst_element_set_state(bad, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    gst_element_set_state(bad, GST_STATE_NULL);
    gst_object_unref(bad);
}

} // namespace
} // namespace vistrel
