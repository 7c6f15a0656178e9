// ombrixbgsub pushed frame by frame in a GstHarness, in real pipelines over videotestsrc and
// the demo clip, and as the plug-in module that gst-inspect-1.0 and gst-launch-1.0 load.
#include "gst/ombrix_bgsub.h"
#include "settings/plugin_loaders.h"
#include "settings/thread_handover.h"

#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 32, kHeight = 24;
constexpr uint8_t kGround = 100, kSquare = 250;

bool InSquare(int x, int y) {
    return x >= 8 && x < 16 && y >= 6 && y < 14;
}

std::string DemoClip() {
    return MATTECAST_TESTDATA "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
}

std::string Caps(const char* format, int width = kWidth, int height = kHeight) {
    return std::string("video/x-raw,format=") + format + ",width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + ",framerate=25/1";
}

// A uniform gray frame, with a bright square when `square`; BGRx carries junk in its x byte,
// which must not matter.
GstBuffer* Frame(const char* format, bool square, int width = kWidth, int height = kHeight) {
    GstVideoInfo info;
    GstCaps* caps = gst_caps_from_string(Caps(format, width, height).c_str());
    EXPECT_TRUE(gst_video_info_from_caps(&info, caps));
    gst_caps_unref(caps);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame frame;
    EXPECT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE));
    const int pixel = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0);
    for (int y = 0; y < height; ++y) {
        auto* row = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                    y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        for (int x = 0; x < width; ++x) {
            std::memset(row + x * pixel, square && InSquare(x, y) ? kSquare : kGround,
                        static_cast<size_t>(pixel));
            if (pixel == 4) row[x * 4 + 3] = static_cast<uint8_t>(x * 37 + y);
        }
    }
    gst_video_frame_unmap(&frame);
    return buffer;
}

// An output buffer mapped with the caps the element put on it.
struct TOutput {
    GstBuffer* buffer = nullptr;
    GstVideoInfo info;
    GstVideoFrame frame;

    TOutput(GstHarness* h, GstBuffer* pulled)
        : buffer(pulled) {
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        EXPECT_TRUE(gst_video_info_from_caps(&info, caps));
        gst_caps_unref(caps);
        EXPECT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
    }
    ~TOutput() {
        gst_video_frame_unmap(&frame);
        gst_buffer_unref(buffer);
    }
    const uint8_t* Pixel(int x, int y) const {
        return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
               y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) +
               x * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0);
    }
    std::string Format() const { return gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)); }
};

bool Learning(GstHarness* h) {
    gboolean learning = FALSE;
    g_object_get(h->element, "learning", &learning, nullptr);
    return learning;
}

class OmbrixBgsubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        ASSERT_TRUE(gst_ombrix_register_static());
        ASSERT_TRUE(vistrel::EnsureOmbrix(MATTECAST_BIN_DIR "/ombrix.so", false));
    }

    // A harness with `format` input, `learningFrames` learning frames and `output`, showing
    // the method's own masks unless `refine`.
    static GstHarness* Harness(const char* format, const char* output, int learningFrames,
                               bool refine = false) {
        // The output is set before the harness starts the element: later it is refused.
        GstElement* element = gst_element_factory_make("ombrixbgsub", nullptr);
        gst_util_set_object_arg(G_OBJECT(element), "output", output);
        g_object_set(element, "learning-frames", learningFrames, "refine", refine, nullptr);
        GstHarness* h = gst_harness_new_with_element(element, "sink", "src");
        gst_harness_set_src_caps_str(h, Caps(format).c_str());
        return h;
    }

    // Learns `frames` plain frames and returns the output for one with the square.
    static GstBuffer* LearnThenSquare(GstHarness* h, const char* format, int frames) {
        for (int i = 0; i < frames; ++i) {
            EXPECT_EQ(gst_harness_push(h, Frame(format, false)), GST_FLOW_OK);
            gst_buffer_unref(gst_harness_pull(h));
            EXPECT_TRUE(Learning(h));
        }
        EXPECT_EQ(gst_harness_push(h, Frame(format, true)), GST_FLOW_OK);
        EXPECT_FALSE(Learning(h));
        return gst_harness_pull(h);
    }
};

struct TOutputCase {
    const char* input;
    const char* output;
};

class OmbrixBgsubOutputTest : public OmbrixBgsubTest,
                              public ::testing::WithParamInterface<TOutputCase> {};

// After learning a uniform scene, a bright square is exactly the foreground: the mask marks
// it, the composite shows it over black, the matte carries the frame with the mask as alpha.
TEST_P(OmbrixBgsubOutputTest, SquareOverLearnedScene) {
    const TOutputCase c = GetParam();
    GstHarness* h = Harness(c.input, c.output, 3);
    {
        TOutput out(h, LearnThenSquare(h, c.input, 3));
        const std::string output = c.output;
        ASSERT_EQ(out.Format(), output == "mask"        ? "GRAY8"
                                : output == "composite" ? "BGR"
                                                        : "BGRA");
        ASSERT_EQ(GST_VIDEO_INFO_WIDTH(&out.info), kWidth);
        ASSERT_EQ(GST_VIDEO_INFO_HEIGHT(&out.info), kHeight);
        int wrong = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const bool in = InSquare(x, y);
                const uint8_t* p = out.Pixel(x, y);
                const uint8_t mask = in ? 255 : 0, colour = in ? kSquare : kGround;
                if (output == "mask")
                    wrong += p[0] != mask;
                else if (output == "composite")
                    wrong += p[0] != (in ? kSquare : 0) || p[1] != p[0] || p[2] != p[0];
                else
                    wrong += p[0] != colour || p[1] != colour || p[2] != colour || p[3] != mask;
            }
        EXPECT_EQ(wrong, 0);
    }
    gst_harness_teardown(h);
}

INSTANTIATE_TEST_SUITE_P(
    InputsAndOutputs, OmbrixBgsubOutputTest,
    ::testing::Values(TOutputCase{"BGR", "mask"}, TOutputCase{"BGRx", "mask"},
                      TOutputCase{"GRAY8", "mask"}, TOutputCase{"BGR", "composite"},
                      TOutputCase{"BGRx", "composite"}, TOutputCase{"GRAY8", "composite"},
                      TOutputCase{"BGR", "matte"}, TOutputCase{"BGRx", "matte"},
                      TOutputCase{"GRAY8", "matte"}),
    [](const auto& info) { return std::string(info.param.input) + "_" + info.param.output; });

// A new size or a new format mid-stream starts a fresh model that learns again; the output
// follows the new size.
TEST_F(OmbrixBgsubTest, CapsChangeStartsAFreshModel) {
    GstHarness* h = Harness("BGR", "mask", 2);
    gst_buffer_unref(LearnThenSquare(h, "BGR", 2));
    const struct {
        const char* format;
        int width, height;
    } changes[] = {{"BGR", 40, 30}, {"GRAY8", 40, 30}, {"BGRx", 40, 30}};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.format);
        gst_harness_set_src_caps_str(h, Caps(change.format, change.width, change.height).c_str());
        ASSERT_EQ(gst_harness_push(h, Frame(change.format, false, change.width, change.height)),
                  GST_FLOW_OK);
        TOutput out(h, gst_harness_pull(h));
        EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&out.info), change.width);
        EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&out.info), change.height);
        EXPECT_TRUE(Learning(h));
    }
    gst_harness_teardown(h);
}

// An empty buffer is dropped; the stream goes on with the next frame.
TEST_F(OmbrixBgsubTest, EmptyBufferIsDropped) {
    GstHarness* h = Harness("BGR", "composite", 5);
    EXPECT_EQ(gst_harness_push(h, gst_buffer_new()), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u);
    EXPECT_EQ(gst_harness_push(h, Frame("BGR", false)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_buffers_in_queue(h), 1u);
    gst_harness_teardown(h);
}

// learning-frames -1 never freezes the model.
TEST_F(OmbrixBgsubTest, LearningForEver) {
    GstHarness* h = Harness("GRAY8", "mask", -1);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(gst_harness_push(h, Frame("GRAY8", i == 4)), GST_FLOW_OK);
        gst_buffer_unref(gst_harness_pull(h));
        EXPECT_TRUE(Learning(h));
    }
    gst_harness_teardown(h);
}

// The composite takes the background picture outside the foreground, unchanged from frame to
// frame; inside, the frame.
TEST_F(OmbrixBgsubTest, CompositeOverBackgroundPicture) {
    const std::string picture =
        MATTECAST_TESTDATA "/usr/share/doc/opencv-doc/examples/data/baboon.jpg";
    if (!std::filesystem::exists(picture)) GTEST_SKIP() << "test pictures not fetched";
    GstHarness* h = Harness("BGR", "composite", 2);
    g_object_set(h->element, "background", picture.c_str(), nullptr);
    TOutput first(h, LearnThenSquare(h, "BGR", 2));
    ASSERT_EQ(gst_harness_push(h, Frame("BGR", true)), GST_FLOW_OK);
    TOutput second(h, gst_harness_pull(h));
    int differing = 0, black = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            if (InSquare(x, y)) {
                EXPECT_EQ(first.Pixel(x, y)[1], kSquare);
                continue;
            }
            differing += std::memcmp(first.Pixel(x, y), second.Pixel(x, y), 3) != 0;
            black += first.Pixel(x, y)[0] == 0 && first.Pixel(x, y)[1] == 0;
        }
    EXPECT_EQ(differing, 0);
    EXPECT_LT(black, kWidth * kHeight / 4);
    gst_harness_teardown(h);
}

// The texts of the warnings waiting on `bus`.
std::vector<std::string> Warnings(GstBus* bus) {
    std::vector<std::string> texts;
    while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
        GError* error = nullptr;
        gst_message_parse_warning(message, &error, nullptr);
        texts.emplace_back(error->message);
        g_error_free(error);
        gst_message_unref(message);
    }
    return texts;
}

bool Mentions(const std::vector<std::string>& texts, const std::string& piece) {
    for (const std::string& text : texts)
        if (text.find(piece) != std::string::npos) return true;
    return false;
}

// Changes the stream cannot take while it runs are refused with a warning, and it goes on as
// before: a background that cannot be read leaves the picture before it (the output stays
// byte for byte the same), a new output leaves the format. A picture that is cut short is
// used as far as it goes, with a warning.
TEST_F(OmbrixBgsubTest, ChangesWhilePlayingKeepTheStream) {
    const std::string picture =
        MATTECAST_TESTDATA "/usr/share/doc/opencv-doc/examples/data/baboon.jpg";
    if (!std::filesystem::exists(picture)) GTEST_SKIP() << "test pictures not fetched";
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("mattecast-bgsub-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string text = (dir / "notes.jpg").string(), cut = (dir / "cut.jpg").string();
    FILE* notes = std::fopen(text.c_str(), "w");
    std::fputs("not a picture\n", notes);
    std::fclose(notes);
    std::filesystem::copy_file(picture, cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);

    GstHarness* h = Harness("BGR", "composite", 2);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(h->element, bus);
    g_object_set(h->element, "background", picture.c_str(), nullptr);
    TOutput first(h, LearnThenSquare(h, "BGR", 2));
    EXPECT_TRUE(Warnings(bus).empty());
    const struct {
        const char* property;
        std::string value;
        const char* warning;
    } changes[] = {{"background", "/nonexistent/pic.jpg", "/nonexistent/pic.jpg"},
                   {"background", text, "notes.jpg"},
                   {"output", "mask", "can only change"},
                   {"output", "matte", "it stays composite"}};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.value);
        gst_util_set_object_arg(G_OBJECT(h->element), change.property, change.value.c_str());
        ASSERT_EQ(gst_harness_push(h, Frame("BGR", true)), GST_FLOW_OK);
        TOutput next(h, gst_harness_pull(h));
        ASSERT_EQ(next.Format(), "BGR");
        int differing = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                differing += std::memcmp(first.Pixel(x, y), next.Pixel(x, y), 3) != 0;
        EXPECT_EQ(differing, 0);
        EXPECT_TRUE(Mentions(Warnings(bus), change.warning));
    }
    gst_util_set_object_arg(G_OBJECT(h->element), "background", cut.c_str());
    ASSERT_EQ(gst_harness_push(h, Frame("BGR", true)), GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(h));
    EXPECT_TRUE(Mentions(Warnings(bus), "cut.jpg\" is damaged or cut short"));
    gst_harness_teardown(h);
    gst_object_unref(bus);
    std::filesystem::remove_all(dir);
}

// Refinement is on unless switched off: a speck of one pixel beside the square goes below
// min-area, and with feather 0 the square stays exact; off, the speck shows.
TEST_F(OmbrixBgsubTest, RefinementRemovesSpecksByDefault) {
    GstElement* fresh = gst_element_factory_make("ombrixbgsub", nullptr);
    gboolean refine = FALSE;
    int feather = -1;
    g_object_get(fresh, "refine", &refine, "feather", &feather, nullptr);
    EXPECT_TRUE(refine);
    EXPECT_GT(feather, 0);
    gst_object_unref(fresh);

    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "refined" : "raw");
        GstHarness* h = Harness("BGR", "mask", 3, on);
        g_object_set(h->element, "min-area", 4.0, "feather", 0, nullptr);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(gst_harness_push(h, Frame("BGR", false)), GST_FLOW_OK);
            gst_buffer_unref(gst_harness_pull(h));
        }
        GstBuffer* frame = Frame("BGR", true);
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(frame, &map, GST_MAP_WRITE));
        std::memset(map.data + 20 * (kWidth * 3) + 25 * 3, kSquare, 3); // (25, 20)
        gst_buffer_unmap(frame, &map);
        ASSERT_EQ(gst_harness_push(h, frame), GST_FLOW_OK);
        {
            TOutput out(h, gst_harness_pull(h));
            int wrong = 0;
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    const bool speck = x == 25 && y == 20;
                    wrong += out.Pixel(x, y)[0] != (InSquare(x, y) || (speck && !on) ? 255 : 0);
                }
            EXPECT_EQ(wrong, 0);
        }
        gst_harness_teardown(h);
    }
}

// steady (0, off, by default): with 3 a square that leaves stays in the mask for two more
// frames and is gone on the third; with 0 it goes at once. It shows on its first frame
// either way.
TEST_F(OmbrixBgsubTest, SteadyHoldsAVanishedSquare) {
    GstElement* fresh = gst_element_factory_make("ombrixbgsub", nullptr);
    int steady = -1;
    g_object_get(fresh, "steady", &steady, nullptr);
    EXPECT_EQ(steady, 0);
    gst_object_unref(fresh);

    auto wrongPixels = [](GstHarness* h, GstBuffer* buffer, bool square) {
        TOutput out(h, buffer);
        int wrong = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                wrong += out.Pixel(x, y)[0] != (square && InSquare(x, y) ? 255 : 0);
        return wrong;
    };
    for (const int frames : {3, 0}) {
        SCOPED_TRACE(frames);
        GstHarness* h = Harness("BGR", "mask", 3, true);
        g_object_set(h->element, "feather", 0, "steady", frames, nullptr);
        EXPECT_EQ(wrongPixels(h, LearnThenSquare(h, "BGR", 3), true), 0);
        for (int t = 1; t <= 3; ++t) {
            ASSERT_EQ(gst_harness_push(h, Frame("BGR", false)), GST_FLOW_OK);
            EXPECT_EQ(wrongPixels(h, gst_harness_pull(h), t < frames), 0) << "frame " << t;
        }
        gst_harness_teardown(h);
    }
}

// Runs `description` to its end; returns the error text, empty on success.
std::string RunPipeline(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        std::string text = error->message;
        g_error_free(error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return text;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string text;
    if (message == nullptr) {
        text = "timed out";
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, nullptr);
        text = error->message;
        g_error_free(error);
    }
    if (message != nullptr) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return text;
}

// Unknown names are GStreamer's own clear errors; a background that cannot be read fails the
// start with the file named.
TEST_F(OmbrixBgsubTest, BadSettingsAreClearErrors) {
    const std::string head = "videotestsrc num-buffers=3 ! video/x-raw,format=BGR ! ombrixbgsub ";
    EXPECT_NE(RunPipeline(head + "method=vibe ! fakesink").find("method"), std::string::npos);
    EXPECT_NE(RunPipeline(head + "colour=red ! fakesink").find("colour"), std::string::npos);
    EXPECT_NE(RunPipeline(head + "output=composite background=/nonexistent/pic.jpg ! fakesink")
                  .find("/nonexistent/pic.jpg"),
              std::string::npos);
    EXPECT_EQ(RunPipeline(head + "output=matte ! fakesink"), "");
}

// The demo clip through real decoding, for each output: frames of the clip's size, masks of
// 0, 127 and 255 only, and foreground once the model is frozen.
TEST_F(OmbrixBgsubTest, DemoClipEachOutput) {
    if (!std::filesystem::exists(DemoClip())) GTEST_SKIP() << "demo clip not fetched";
    for (const char* output : {"mask", "composite", "matte"}) {
        SCOPED_TRACE(output);
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(
            ("filesrc location=" + DemoClip() +
             " ! decodebin ! videoconvert ! ombrixbgsub refine=false learning-frames=15 output=" +
             output + " ! appsink name=out sync=false max-buffers=4")
                .c_str(),
            &error);
        ASSERT_EQ(error, nullptr);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        int foreground = 0, other = 0;
        for (int i = 1; i <= 25; ++i) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND);
            ASSERT_NE(sample, nullptr) << "frame " << i;
            GstVideoInfo info;
            ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
            EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 768);
            EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 576);
            if (i == 25 && std::string(output) == "mask") {
                GstVideoFrame frame;
                ASSERT_TRUE(gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample),
                                                GST_MAP_READ));
                vistrel::TakeOver(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)); // from the element
                for (int y = 0; y < 576; ++y) {
                    const auto* row =
                        static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                        y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
                    for (int x = 0; x < 768; ++x) {
                        foreground += row[x] == 255;
                        other += row[x] != 0 && row[x] != 127 && row[x] != 255;
                    }
                }
                gst_video_frame_unmap(&frame);
                EXPECT_GT(foreground, 500);
                EXPECT_EQ(other, 0);
            }
            gst_sample_unref(sample);
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }
}

// A running pipeline renegotiates through the element when its source changes size and
// format: the output follows and the stream goes on without an error.
TEST_F(OmbrixBgsubTest, PipelineRenegotiates) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "videotestsrc pattern=ball ! capsfilter name=caps caps=video/x-raw,format=BGR,width=64,"
        "height=48 ! ombrixbgsub output=matte learning-frames=3 ! appsink name=out sync=false "
        "max-buffers=2",
        &error);
    ASSERT_EQ(error, nullptr);
    GstElement* caps = gst_bin_get_by_name(GST_BIN(pipeline), "caps");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    auto pullWidth = [&]() {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
        if (sample == nullptr) return -1;
        GstVideoInfo info;
        const bool known = gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
        gst_sample_unref(sample);
        return known && GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGRA
                   ? GST_VIDEO_INFO_WIDTH(&info)
                   : -2;
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(pullWidth(), 64);
    gst_util_set_object_arg(G_OBJECT(caps), "caps", "video/x-raw,format=GRAY8,width=80,height=60");
    int width = 64;
    for (int i = 0; i < 20 && width == 64; ++i) width = pullWidth();
    EXPECT_EQ(width, 80);
    EXPECT_EQ(pullWidth(), 80);
    GstBus* bus = gst_element_get_bus(pipeline);
    EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(caps);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// Runs a command line; returns its exit status and fills `output` with what it printed.
int RunCommand(const std::string& command, std::string& output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The module in the plug-in folder: gst-inspect-1.0 documents every property and
// gst-launch-1.0 runs it, the module finding ombrix.so on its own.
// Under a sanitizer the module finds ombrix.so through its RUNPATH just the same, although
// the sanitizer's runtime stands between it and dlopen.
TEST(OmbrixPluginModule, InspectAndLaunch) {
    std::string probe;
    if (RunCommand("command -v gst-inspect-1.0 gst-launch-1.0", probe) != 0)
        GTEST_SKIP() << "gstreamer1.0-tools not installed";
    // A registry of its own: the module is scanned afresh, with this environment.
    const std::filesystem::path registry =
        std::filesystem::temp_directory_path() /
        ("mattecast-registry-" + std::to_string(getpid()) + ".bin");
    std::string env =
        "GST_PLUGIN_PATH=" MATTECAST_GST_PLUGIN_DIR " GST_REGISTRY=" + registry.string() + " ";
#ifdef MATTECAST_SANITIZER_RUNTIME
    // The tools are not instrumented: the runtime comes first, and their own leaks at exit
    // are not ours.
    env += "LD_PRELOAD=" MATTECAST_SANITIZER_RUNTIME " ASAN_OPTIONS=detect_leaks=0 ";
#endif
    std::string inspect;
    ASSERT_EQ(RunCommand(env + "gst-inspect-1.0 ombrixbgsub", inspect), 0) << inspect;
    for (const char* property :
         {"method", "learning-frames", "output", "background", "mog2", "composite", "matte", "BGRx",
          "GRAY8", "refine", "min-area", "fill-holes", "shadows", "feather", "steady"})
        EXPECT_NE(inspect.find(property), std::string::npos) << property;
    std::string launch;
    EXPECT_EQ(RunCommand(env + "gst-launch-1.0 -q videotestsrc num-buffers=10 ! "
                               "video/x-raw,width=64,height=48 ! videoconvert ! ombrixbgsub "
                               "output=composite learning-frames=5 ! fakesink",
                         launch),
              0)
        << launch;
    std::filesystem::remove(registry);
}

} // namespace
