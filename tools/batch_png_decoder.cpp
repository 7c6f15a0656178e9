/*
 * Turns each PNG buffer into one RGB video frame, as a GStreamer video decoder element built on
 * libpng. The base class calls SetFormat with the input's format, then HandleFrame for each
 * buffer, which maps the bytes, has Decode read them and finishes or drops the frame. Decode
 * reports in two ways: false for a picture it cannot read, or true with a flow value for how the
 * output side went. The input state kept by SetFormat is what Decode builds the output format
 * from.
 */
#include "tools/batch_png_decoder.h"

#include "settings/thread_handover.h"

#include <gst/video/gstvideodecoder.h>
#include <gst/video/video.h>
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// parent has to come first: GObject treats a pointer to this struct as one to its parent, and the
// casts below rely on it. input is a reference owned here, null until SetFormat and again after
// Stop.
struct TPngDecoder {
    GstVideoDecoder parent;
    GstVideoCodecState* input;
};
struct TPngDecoderClass {
    GstVideoDecoderClass parent;
};

// One picture's bytes as libpng reads them.
struct TPngBytes {
    const uint8_t* data;
    size_t size, at;
};

void ReadBytes(png_structp png, png_bytep to, size_t count) {
    auto* bytes = static_cast<TPngBytes*>(png_get_io_ptr(png));
    // at never passes size, so the subtraction cannot wrap: with size 100 and at 90, asking for 12
    // is more than the 10 left. png_error does not return, so nothing is copied then.
    if (count > bytes->size - bytes->at) png_error(png, "the picture ends early");
    std::memcpy(to, bytes->data + bytes->at, count);
    bytes->at += count;
}

// The picture's size, read from its header; false when it is not an 8-bit RGB PNG picture.
bool ReadHeader(png_structp png, png_infop info, int& width, int& height) {
    png_read_info(png, info);
    if (png_get_bit_depth(png, info) != 8 || png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB)
        return false;
    width = static_cast<int>(png_get_image_width(png, info));
    height = static_cast<int>(png_get_image_height(png, info));
    return true;
}

// Decodes `bytes` into the frame's rows, setting the output's size at the first picture and
// at a change; false when the picture cannot be read, else `flow` says how it went. libpng's
// errors jump back here: nothing in this function has a destructor.
bool Decode(TPngBytes& bytes, TPngDecoder* self, GstVideoCodecFrame* frame, GstFlowReturn& flow) {
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    GstVideoFrame rows;
    // Changed after setjmp and read after a jump back, where an ordinary local could have lost its
    // value; it tells whether rows needs unmapping.
    volatile bool mapped = false;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        if (mapped) gst_video_frame_unmap(&rows);
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        return false;
    }
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_set_read_fn(png, &bytes, ReadBytes);
    int width = 0, height = 0;
    if (!ReadHeader(png, info, width, height)) png_error(png, "not an 8-bit RGB picture");
    // Gives 7 passes for an interlaced picture and 1 for any other, and must come before
    // png_read_update_info, which fixes the row layout.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    GstVideoDecoder* decoder = GST_VIDEO_DECODER(self);
    GstVideoCodecState* output = gst_video_decoder_get_output_state(decoder);
    const bool sameSize = output != nullptr && GST_VIDEO_INFO_WIDTH(&output->info) == width &&
                          GST_VIDEO_INFO_HEIGHT(&output->info) == height;
    if (output != nullptr) gst_video_codec_state_unref(output);
    if (!sameSize) {
        // The input state passes on what the picture does not tell, such as the frame rate. The
        // call returns a reference, dropped at once as the decoder keeps its own.
        gst_video_codec_state_unref(gst_video_decoder_set_output_state(
            decoder, GST_VIDEO_FORMAT_RGB, width, height, self->input));
        if (!gst_video_decoder_negotiate(decoder)) {
            // The header was readable, so true goes back and flow carries the failure; the same
            // holds for a failed allocation below.
            flow = GST_FLOW_NOT_NEGOTIATED;
            png_destroy_read_struct(&png, &info, nullptr);
            return true;
        }
    }
    flow = gst_video_decoder_allocate_output_frame(decoder, frame);
    if (flow != GST_FLOW_OK) {
        png_destroy_read_struct(&png, &info, nullptr);
        return true;
    }
    output = gst_video_decoder_get_output_state(decoder);
    mapped = gst_video_frame_map(&rows, &output->info, frame->output_buffer, GST_MAP_WRITE);
    gst_video_codec_state_unref(output);
    if (!mapped) png_error(png, "cannot write the frame");
    auto* first = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&rows, 0));
    const ptrdiff_t stride = GST_VIDEO_FRAME_PLANE_STRIDE(&rows, 0);
    // A pooled buffer: back from downstream, and on to it when written.
    vistrel::TakeOver(first);
    // Each pass goes over the same rows, adding its pixels to those of the passes before; a plain
    // picture takes one round.
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < height; ++y) png_read_row(png, first + y * stride, nullptr);
    vistrel::HandOver(first);
    gst_video_frame_unmap(&rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

gboolean SetFormat(GstVideoDecoder* decoder, GstVideoCodecState* state) {
    auto* self = reinterpret_cast<TPngDecoder*>(decoder);
    vistrel::TTakeOverScope call(self); // GStreamer orders its calls across threads
    if (self->input != nullptr) gst_video_codec_state_unref(self->input);
    self->input = gst_video_codec_state_ref(state);
    return TRUE;
}

gboolean Stop(GstVideoDecoder* decoder) {
    auto* self = reinterpret_cast<TPngDecoder*>(decoder);
    vistrel::TTakeOverScope call(self); // GStreamer orders its calls across threads
    if (self->input != nullptr) gst_video_codec_state_unref(self->input);
    // Cleared so that a SetFormat after a restart does not release it a second time.
    self->input = nullptr;
    return TRUE;
}

// Each path gives the frame up exactly once, through drop_frame or finish_frame, and must not use
// it afterwards.
GstFlowReturn HandleFrame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame) {
    auto* self = reinterpret_cast<TPngDecoder*>(decoder);
    vistrel::TTakeOverScope call(self); // GStreamer orders its calls across threads
    GstMapInfo map;
    if (!gst_buffer_map(frame->input_buffer, &map, GST_MAP_READ)) {
        gst_video_decoder_drop_frame(decoder, frame);
        return GST_FLOW_ERROR;
    }
    TPngBytes bytes{map.data, map.size, 0};
    GstFlowReturn flow = GST_FLOW_OK;
    const bool read = Decode(bytes, self, frame, flow);
    gst_buffer_unmap(frame->input_buffer, &map);
    if (!read) {
        gst_video_decoder_drop_frame(decoder, frame);
        GST_ELEMENT_ERROR(decoder, STREAM, FAILED, ("not a readable picture"), (nullptr));
        return GST_FLOW_ERROR;
    }
    // No error is posted here, since a flow such as flushing is part of normal running; the value
    // is passed up as it is.
    if (flow != GST_FLOW_OK) {
        gst_video_decoder_drop_frame(decoder, frame);
        return flow;
    }
    return gst_video_decoder_finish_frame(decoder, frame);
}

} // namespace

G_DEFINE_TYPE(TPngDecoder, mattecast_png_decoder, GST_TYPE_VIDEO_DECODER)

static GstStaticPadTemplate kPngSinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("image/png"));
static GstStaticPadTemplate kPngSourceTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("RGB")));

static void mattecast_png_decoder_class_init(TPngDecoderClass* klass) {
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &kPngSinkTemplate);
    gst_element_class_add_static_pad_template(element, &kPngSourceTemplate);
    gst_element_class_set_static_metadata(
        element, "PNG pictures of 8-bit RGB", "Codec/Decoder/Image",
        "Decodes one 8-bit RGB PNG picture a buffer", "Mattecast");
    GstVideoDecoderClass* decoder = GST_VIDEO_DECODER_CLASS(klass);
    decoder->set_format = SetFormat;
    decoder->stop = Stop;
    decoder->handle_frame = HandleFrame;
}

static void mattecast_png_decoder_init(TPngDecoder* self) {
    self->input = nullptr;
    // Each buffer already holds a whole picture, so the base class passes it straight to
    // HandleFrame; without this it would need a parse function.
    gst_video_decoder_set_packetized(GST_VIDEO_DECODER(self), TRUE);
}

namespace mattecast {

bool AllPlainRgbPng(const std::vector<std::string>& paths) {
    // The signature, the IHDR chunk's length and type, width, height, depth and colour type.
    static const uint8_t kHead[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                    0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    for (const std::string& path : paths) {
        // Bytes 0 to 15 are compared with kHead, 16 to 23 are the width and height, not checked,
        // 24 is the depth and 25 the colour type. A file shorter than 26 bytes gives false, and an
        // empty list gives true.
        uint8_t head[26];
        FILE* file = std::fopen(path.c_str(), "rb");
        const bool read = file != nullptr && std::fread(head, 1, sizeof head, file) == sizeof head;
        if (file != nullptr) std::fclose(file);
        if (!read || std::memcmp(head, kHead, sizeof kHead) != 0 || head[24] != 8 ||
            head[25] != PNG_COLOR_TYPE_RGB)
            return false;
    }
    return true;
}

GstElement* MakePngDecoder() {
    return GST_ELEMENT(g_object_new(mattecast_png_decoder_get_type(), nullptr));
}

} // namespace mattecast
