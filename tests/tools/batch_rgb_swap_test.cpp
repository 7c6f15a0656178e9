// The batch tool's RGB-to-BGR filter in a pipeline of its own: an RGB frame leaves it as BGR
// with red and blue exchanged (rows with padding at their ends included), and frames of
// another format leave it as they came, in their own format.
#include "settings/thread_handover.h"
#include "tests/tools/sample_rows.h"
#include "tools/batch_rgb_swap.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct TFrameOut {
    std::string format;
    std::vector<uint8_t> rows; // packed, without padding
};

// Pushes one frame of `format` (tightly packed `data`, `width` x 2 pixels) through the filter
// and takes what comes out.
TFrameOut ThroughSwap(GstVideoFormat format, int width, const std::vector<uint8_t>& data) {
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    GstElement* swap = mattecast::MakeRgbSwap();
    gst_bin_add_many(GST_BIN(pipeline), source, swap, sink, nullptr);
    EXPECT_TRUE(gst_element_link_many(source, swap, sink, nullptr));
    GstVideoInfo info;
    gst_video_info_set_format(&info, format, width, 2);
    GstCaps* caps = gst_video_info_to_caps(&info);
    g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    // The frame in GStreamer's own row layout (rows padded to 4 bytes).
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    const size_t rowBytes = data.size() / 2;
    for (int y = 0; y < 2; ++y)
        std::memcpy(map.data + y * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0),
                    data.data() + y * rowBytes, rowBytes);
    vistrel::HandOver(map.data); // to the streaming thread
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = 0;
    gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    gst_app_src_end_of_stream(GST_APP_SRC(source));

    TFrameOut out;
    if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        GstVideoFormat got = GST_VIDEO_FORMAT_UNKNOWN;
        if (AppendSampleRows(sample, out.rows, got)) out.format = gst_video_format_to_string(got);
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return out;
}

TEST(BatchRgbSwap, RgbLeavesAsBgr) {
    // Rows of 3 pixels (9 bytes, padded to 12 in GStreamer's layout) and of 13 (39 bytes:
    // whole steps of five pixels and a remainder).
    for (int width : {3, 13}) {
        SCOPED_TRACE(width);
        std::vector<uint8_t> rgb, bgr;
        for (int i = 0; i < 2 * width; ++i) {
            const uint8_t r = static_cast<uint8_t>(3 * i + 1), g = static_cast<uint8_t>(3 * i + 2),
                          b = static_cast<uint8_t>(3 * i + 3);
            rgb.insert(rgb.end(), {r, g, b});
            bgr.insert(bgr.end(), {b, g, r});
        }
        const TFrameOut out = ThroughSwap(GST_VIDEO_FORMAT_RGB, width, rgb);
        EXPECT_EQ(out.format, "BGR");
        EXPECT_EQ(out.rows, bgr);
    }
}

TEST(BatchRgbSwap, OtherFormatsPassUnchanged) {
    const std::vector<uint8_t> gray = {1, 2, 3, 4, 5, 6};
    const TFrameOut grayOut = ThroughSwap(GST_VIDEO_FORMAT_GRAY8, 3, gray);
    EXPECT_EQ(grayOut.format, "GRAY8");
    EXPECT_EQ(grayOut.rows, gray);
    const std::vector<uint8_t> bgr = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const TFrameOut bgrOut = ThroughSwap(GST_VIDEO_FORMAT_BGR, 2, bgr);
    EXPECT_EQ(bgrOut.format, "BGR");
    EXPECT_EQ(bgrOut.rows, bgr);
}

} // namespace
