// The batch tool's PNG decoder against GStreamer's own: the same frames from 8-bit RGB
// pictures, plain and interlaced, and an error for a picture it cannot read; and which folders
// it takes.
#include "tests/tools/sample_rows.h"
#include "tools/batch_png_decoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds PNG files in memory with libpng and runs them through a small appsrc, decoder, appsink
// pipeline to check what the batch tool's decoder emits. PngBytes() makes the pictures, and
// Decode() turns a list of them into packed rows plus the text of an error. The comparison test
// sends the same bytes through both decoders, so its expected rows come from pngdec and not from
// the generator. The last test writes such pictures to disk instead and asks AllPlainRgbPng()
// about their paths.
constexpr int kW = 37, kH = 11; // rows padded in GStreamer's layout

// A PNG file of kW x kH pixels of `colourType` (8 bits a sample unless `depth`), each sample
// a pattern of its place.
std::vector<uint8_t> PngBytes(int colourType, bool interlaced, int depth = 8) {
    std::vector<uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands over the encoded file in pieces. The io pointer is the address of `bytes`, so
    // each piece is appended there and no temporary file is needed.
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, size_t n) {
            auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            out->insert(out->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, kW, kH, depth, colourType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Two entries are enough because the palette samples written below are only ever 0 or 1.
    png_color palette[2] = {{0, 0, 0}, {255, 128, 7}};
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 2);
    png_write_info(png, info);
    const int channels = colourType == PNG_COLOR_TYPE_RGB    ? 3
                         : colourType == PNG_COLOR_TYPE_RGBA ? 4
                                                             : 1;
    // The factor 2 leaves room for 16-bit samples. At 8 bits only the first half is used.
    std::vector<uint8_t> rows(static_cast<size_t>(kH) * kW * channels * 2);
    // The i / 5 term breaks the even step of 7: samples 4 and 5 are 28 and 36. Swapped or shifted
    // samples therefore show up in a comparison.
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] =
            colourType == PNG_COLOR_TYPE_PALETTE ? i % 2 : static_cast<uint8_t>(i * 7 + i / 5);
    std::vector<png_bytep> pointers;
    // The row step in bytes depends on the depth: 37 * 3 * 8 / 8 = 111 for 8-bit RGB, 222 for
    // 16-bit RGB.
    for (int y = 0; y < kH; ++y) pointers.push_back(rows.data() + y * kW * channels * depth / 8);
    // png_write_image() runs the Adam7 passes itself, so the same full-size rows serve for plain
    // and interlaced files.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// What one run of Decode() gave: the rows of all frames joined together, and the first error
// message on the bus, or an empty string if there was none.
struct TDecoded {
    std::vector<uint8_t> rows; // packed
    std::string error;
};

// `pictures` through `decoder` (one buffer each), the frames' rows one after the other.
TDecoded Decode(GstElement* decoder, const std::vector<std::vector<uint8_t>>& pictures) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, decoder, sink, nullptr);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(gst_element_link_many(source, decoder, sink, nullptr));
    GstCaps* caps =
        gst_caps_new_simple("image/png", "framerate", GST_TYPE_FRACTION, 25, 1, nullptr);
    g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (size_t i = 0; i < pictures.size(); ++i) {
        GstBuffer* buffer = gst_buffer_new_memdup(pictures[i].data(), pictures[i].size());
        // Frames are 40 ms apart, matching the 25/1 frame rate in the caps.
        GST_BUFFER_PTS(buffer) = i * GST_SECOND / 25;
        // The push takes ownership of the buffer, so it is not unreferenced here.
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    TDecoded decoded;
    // A null sample means the end of the stream or 10 seconds without a frame, so a stalled
    // decoder ends the loop instead of hanging the test.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
        if (AppendSampleRows(sample, decoded.rows, format)) {
            EXPECT_EQ(format, GST_VIDEO_FORMAT_RGB);
        }
        gst_sample_unref(sample);
    }
    // The bus must be read before the pipeline goes to the NULL state, which flushes the messages
    // still waiting on it.
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* error = nullptr;
        gst_message_parse_error(m, &error, nullptr);
        decoded.error = error->message;
        g_error_free(error);
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return decoded;
}

class BatchPngDecoder : public testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(BatchPngDecoder, SameFramesAsGStreamersDecoder) {
    const std::vector<std::vector<uint8_t>> pictures = {PngBytes(PNG_COLOR_TYPE_RGB, false),
                                                        PngBytes(PNG_COLOR_TYPE_RGB, true)};
    const TDecoded ours = Decode(mattecast::MakePngDecoder(), pictures);
    const TDecoded theirs = Decode(gst_element_factory_make("pngdec", nullptr), pictures);
    // Two frames of 37 * 11 * 3 = 1221 bytes make 2442. Without this check two decoders that both
    // gave nothing would compare as equal.
    EXPECT_EQ(ours.rows.size(), 2u * kW * kH * 3);
    EXPECT_EQ(ours.rows, theirs.rows);
    EXPECT_EQ(ours.error, "");
}

TEST_F(BatchPngDecoder, UnreadablePictureEndsTheStream) {
    std::vector<uint8_t> cut = PngBytes(PNG_COLOR_TYPE_RGB, false);
    // Half the file keeps the signature and header but loses the end of the picture data, so the
    // fault appears while decoding. No part of a frame may come out before the error.
    cut.resize(cut.size() / 2);
    const TDecoded decoded = Decode(mattecast::MakePngDecoder(), {cut});
    EXPECT_TRUE(decoded.rows.empty());
    EXPECT_EQ(decoded.error, "not a readable picture");
}

TEST_F(BatchPngDecoder, TakesFoldersOfEightBitRgbOnly) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("mattecast-png-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto file = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = (dir / name).string();
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    };
    const std::string rgb = file("rgb.png", PngBytes(PNG_COLOR_TYPE_RGB, false));
    const std::string interlaced = file("interlaced.png", PngBytes(PNG_COLOR_TYPE_RGB, true));
    struct TCase {
        const char* name;
        std::string other;
        bool taken;
    };
    // Each case pairs the good rgb.png with one other file, so the answer depends on that file
    // alone. An interlaced picture still counts as plain RGB, and none.png is never written.
    const TCase cases[] = {
        {"all RGB", interlaced, true},
        {"grey", file("grey.png", PngBytes(PNG_COLOR_TYPE_GRAY, false)), false},
        {"RGBA", file("rgba.png", PngBytes(PNG_COLOR_TYPE_RGBA, false)), false},
        {"16-bit RGB", file("rgb16.png", PngBytes(PNG_COLOR_TYPE_RGB, false, 16)), false},
        {"palette", file("palette.png", PngBytes(PNG_COLOR_TYPE_PALETTE, false)), false},
        {"not a PNG", file("text.png", {'h', 'e', 'l', 'l', 'o'}), false},
        {"missing", (dir / "none.png").string(), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mattecast::AllPlainRgbPng({rgb, c.other}), c.taken);
    }
    fs::remove_all(dir);
}

} // namespace
