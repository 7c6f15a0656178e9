// The frame copy's own conversion of a camera's raw formats: colours as GStreamer's colour
// converter gives them for each format and colorimetry, samples that do not match their caps
// refused as "Invalid Source" with the target untouched, formats the copy does not know left
// alone, and a change of format between samples followed.
#include "capture_test_support.h"

#include "bitmaps/bitmap.h"
#include "capture/graph.h"
#include "settings/errors.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vistrel {
namespace {

using namespace capture_test;

// What a sample's buffer says about its planes, when it carries a video meta.
struct TMeta {
    GstVideoFormat format;
    int width, height, planes;
    gsize offset[3];
    gint stride[3];
};

class FrameFormats : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        UseTestDevices("Test Camera");
        engine.GrabFrames = true;
        engine.OpenGraph();
    }
    // Hands the grabber a sample of `caps` holding `bytes` (and `meta`, if given).
    void Inject(const std::string& caps, const std::vector<uint8_t>& bytes,
                const std::optional<TMeta>& meta = std::nullopt) {
        TGstCapsPtr c(gst_caps_from_string(caps.c_str()));
        ASSERT_TRUE(c) << caps;
        GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
        if (meta)
            gst_buffer_add_video_meta_full(
                buffer, GST_VIDEO_FRAME_FLAG_NONE, meta->format, meta->width, meta->height,
                meta->planes, const_cast<gsize*>(meta->offset), const_cast<gint*>(meta->stride));
        std::lock_guard lock(engine.Graph()->SampleMutex);
        engine.Graph()->Latest.reset(gst_sample_new(buffer, c.get(), nullptr, nullptr));
        gst_buffer_unref(buffer);
    }
    TVXDirectShow engine;
};

// A frame of `caps` laid out as GStreamer lays it out: luma from a ramp with some texture,
// chroma in gentle gradients (one step per chroma sample, so that a converter that
// interpolates chroma between sites lands within a unit of one that repeats it).
std::vector<uint8_t> TestFrame(const GstVideoInfo& info) {
    std::vector<uint8_t> bytes(GST_VIDEO_INFO_SIZE(&info), 0);
    const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    const auto luma = [](int x, int y) {
        return static_cast<uint8_t>(16 + (x * 7 + y * 13) % 220);
    };
    const auto u = [](int cx, int cy) { return static_cast<uint8_t>(90 + cx + cy); };
    const auto v = [](int cx, int cy) { return static_cast<uint8_t>(170 - cx + cy); };
    const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&info);
    const auto plane = [&](int p, int row) {
        return bytes.data() + GST_VIDEO_INFO_PLANE_OFFSET(&info, p) +
               static_cast<size_t>(row) * GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int cx = x / 2;
            switch (format) {
            case GST_VIDEO_FORMAT_YUY2:
            case GST_VIDEO_FORMAT_UYVY: {
                uint8_t* pair = plane(0, y) + 4 * cx;
                const bool yuy2 = format == GST_VIDEO_FORMAT_YUY2;
                pair[yuy2 ? 2 * (x & 1) : 1 + 2 * (x & 1)] = luma(x, y);
                pair[yuy2 ? 1 : 0] = u(cx, y);
                pair[yuy2 ? 3 : 2] = v(cx, y);
                break;
            }
            case GST_VIDEO_FORMAT_NV12:
                plane(0, y)[x] = luma(x, y);
                plane(1, y / 2)[2 * cx] = u(cx, y / 2);
                plane(1, y / 2)[2 * cx + 1] = v(cx, y / 2);
                break;
            default: // I420, YV12: the second plane is U for I420, V for YV12
                plane(0, y)[x] = luma(x, y);
                plane(format == GST_VIDEO_FORMAT_I420 ? 1 : 2, y / 2)[cx] = u(cx, y / 2);
                plane(format == GST_VIDEO_FORMAT_I420 ? 2 : 1, y / 2)[cx] = v(cx, y / 2);
                break;
            }
        }
    return bytes;
}

// Each raw format at even and odd sizes and in the colorimetries cameras and decoders
// declare (BT.601 limited range for standard definition and most webcams, BT.709 for HD,
// full-range BT.601 for decoded JPEG), and without one (the size's default): every colour
// byte within 2 of what GStreamer's converter makes of the same sample. The converter is
// asked for 16 bits a channel, its precise path: its 8-bit path rounds its matrix coarsely
// and lands up to 5 off the exact colours, where ours rounds the exact colours.
TEST_F(FrameFormats, YuvSamplesGiveTheColoursOfGStreamersConverter) {
    for (const char* format : {"YUY2", "UYVY", "NV12", "I420", "YV12"})
        for (const char* colorimetry :
             {",colorimetry=bt601", ",colorimetry=bt709", ",colorimetry=(string)1:4:0:0", ""})
            for (auto [w, h] : {std::pair{34, 10}, {33, 9}}) {
                const std::string caps = std::string("video/x-raw,format=") + format +
                                         ",width=" + std::to_string(w) +
                                         ",height=" + std::to_string(h) + colorimetry;
                SCOPED_TRACE(caps);
                GstVideoInfo info;
                TGstCapsPtr c(gst_caps_from_string(caps.c_str()));
                ASSERT_TRUE(gst_video_info_from_caps(&info, c.get()));
                const std::vector<uint8_t> bytes = TestFrame(info);
                Inject(caps, bytes);
                TVXBitmap target;
                engine.CopyFrameTo(&target, false);
                ASSERT_EQ(std::tuple(target.Width(), target.Height(), target.PixelLayout()),
                          std::tuple(w, h, vx24RGB));

                // GStreamer's converter on the very sample.
                GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
                GstSample* sample = gst_sample_new(buffer, c.get(), nullptr, nullptr);
                gst_buffer_unref(buffer);
                TGstCapsPtr argb64(
                    gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "ARGB64", nullptr));
                GError* error = nullptr;
                TGstSamplePtr converted(
                    gst_video_convert_sample(sample, argb64.get(), 10 * GST_SECOND, &error));
                gst_sample_unref(sample);
                ASSERT_TRUE(converted) << (error ? error->message : "");
                GstVideoInfo out;
                ASSERT_TRUE(gst_video_info_from_caps(&out, gst_sample_get_caps(converted.get())));
                GstMapInfo map;
                GstBuffer* result = gst_sample_get_buffer(converted.get());
                ASSERT_TRUE(gst_buffer_map(result, &map, GST_MAP_READ));
                int worst = 0;
                for (int y = 0; y < h; ++y) {
                    const auto* row = reinterpret_cast<const uint16_t*>(
                        map.data + GST_VIDEO_INFO_PLANE_OFFSET(&out, 0) +
                        y * GST_VIDEO_INFO_PLANE_STRIDE(&out, 0));
                    for (int x = 0; x < w; ++x)
                        for (int k = 0; k < 3; ++k) { // alpha, red, green, blue words
                            const int theirs = (row[4 * x + 3 - k] + 128) / 257;
                            worst =
                                std::max(worst, std::abs(theirs - target.PixelPointer(y, x)[k]));
                        }
                }
                gst_buffer_unmap(result, &map);
                EXPECT_LE(worst, 2);
            }
}

// Samples that do not match their caps are refused before a byte is read and leave the
// target as it was; a format the copy does not convert leaves it alone quietly.
TEST_F(FrameFormats, SamplesThatDoNotMatchTheirCapsAreRefused) {
    const std::string yuy2 = "video/x-raw,format=YUY2,width=34,height=10";
    const std::string i420 = "video/x-raw,format=I420,width=33,height=9";
    // GStreamer's I420 of 33 x 9: strides 36 and 20, chroma planes of 17 x 5 at 360 and 460.
    constexpr size_t kI420Size = 560;
    struct Case {
        const char* name;
        std::string caps;
        size_t size;
        std::optional<TMeta> meta;
        bool refused; // else left alone
    };
    const Case cases[] = {
        {"one byte short", yuy2, 68 * 10 - 1, std::nullopt, true},
        {"NV12 without its chroma plane", "video/x-raw,format=NV12,width=34,height=10", 340,
         std::nullopt, true},
        {"odd size, chroma rounded down", i420, 33 * 9 * 3 / 2, std::nullopt, true},
        {"a meta stride below a row", yuy2, 68 * 10,
         TMeta{GST_VIDEO_FORMAT_YUY2, 34, 10, 1, {0, 0, 0}, {60, 0, 0}}, true},
        {"a meta offset past the end", yuy2, 68 * 10,
         TMeta{GST_VIDEO_FORMAT_YUY2, 34, 10, 1, {68, 0, 0}, {68, 0, 0}}, true},
        {"a meta of another format", yuy2, 68 * 10,
         TMeta{GST_VIDEO_FORMAT_UYVY, 34, 10, 1, {0, 0, 0}, {68, 0, 0}}, true},
        {"a meta of another size", yuy2, 68 * 10,
         TMeta{GST_VIDEO_FORMAT_YUY2, 34, 12, 1, {0, 0, 0}, {68, 0, 0}}, true},
        {"a meta whose last plane starts too late", i420, kI420Size,
         TMeta{GST_VIDEO_FORMAT_I420, 33, 9, 3, {0, 360, 470}, {36, 20, 20}}, true},
        {"a format the copy does not convert", "video/x-raw,format=RGB16,width=4,height=4", 32,
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inject(c.caps, std::vector<uint8_t>(c.size, 99), c.meta);
        TVXBitmap target(4, 4, vx8g, 77);
        if (c.refused) {
            try {
                engine.CopyFrameTo(&target, false);
                ADD_FAILURE() << "accepted";
            } catch (const EVXException& e) {
                EXPECT_STREQ(e.what(), "Invalid Source");
            }
        } else {
            engine.CopyFrameTo(&target, false);
        }
        EXPECT_EQ(std::tuple(target.Width(), target.Height(), target.PixelLayout()),
                  std::tuple(4, 4, vx8g));
        EXPECT_EQ(target.PixelPointer(3, 3)[0], 77);
    }
    // The same odd-sized I420 with GStreamer's own layout is taken, padded strides and all.
    GstVideoInfo info;
    TGstCapsPtr caps(gst_caps_from_string(i420.c_str()));
    ASSERT_TRUE(gst_video_info_from_caps(&info, caps.get()));
    ASSERT_EQ(GST_VIDEO_INFO_SIZE(&info), kI420Size);
    Inject(i420, std::vector<uint8_t>(kI420Size, 128));
    TVXBitmap target(4, 4, vx8g, 77);
    engine.CopyFrameTo(&target, false);
    EXPECT_EQ(std::tuple(target.Width(), target.Height()), std::tuple(33, 9));
}

// The stream may change format and size between samples (a renegotiation): each sample is
// converted by its own caps, and the target follows.
TEST_F(FrameFormats, AChangeOfFormatBetweenSamplesIsFollowed) {
    TVXBitmap target;
    // Mid gray in YUY2, then pure blue pixels in BGRx of another size, then gray in NV12.
    Inject("video/x-raw,format=YUY2,width=8,height=2,colorimetry=bt601",
           std::vector<uint8_t>{126, 128, 126, 128, 126, 128, 126, 128, 126, 128, 126,
                                128, 126, 128, 126, 128, 126, 128, 126, 128, 126, 128,
                                126, 128, 126, 128, 126, 128, 126, 128, 126, 128});
    engine.CopyFrameTo(&target, false);
    ASSERT_EQ(std::tuple(target.Width(), target.Height()), std::tuple(8, 2));
    EXPECT_NEAR(target.PixelPointer(1, 7)[2], 128, 1);
    std::vector<uint8_t> blue;
    for (int i = 0; i < 3 * 5; ++i) blue.insert(blue.end(), {255, 0, 0, 0});
    Inject("video/x-raw,format=BGRx,width=5,height=3", blue);
    engine.CopyFrameTo(&target, false);
    ASSERT_EQ(std::tuple(target.Width(), target.Height()), std::tuple(5, 3));
    EXPECT_EQ(std::tuple(target.PixelPointer(2, 4)[0], target.PixelPointer(2, 4)[2]),
              std::tuple(255, 0));
    std::vector<uint8_t> nv12(16 * 4 + 16 * 2, 235); // white luma ...
    std::fill(nv12.begin() + 64, nv12.end(), 128);   // ... and neutral chroma
    Inject("video/x-raw,format=NV12,width=16,height=4,colorimetry=bt601", nv12);
    engine.CopyFrameTo(&target, false);
    ASSERT_EQ(std::tuple(target.Width(), target.Height()), std::tuple(16, 4));
    EXPECT_EQ(target.PixelPointer(3, 15)[1], 255);
}

} // namespace
} // namespace vistrel
