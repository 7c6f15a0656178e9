#include "tools/batch_rgb_swap.h"

#include "settings/thread_handover.h"

#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct TRgbSwap {
    GstVideoFilter parent;
};
struct TRgbSwapClass {
    GstVideoFilterClass parent;
};

// `caps` of one side with the formats the other side may have: an RGB frame leaves as BGR and
// any other as it came, so a BGR frame may have come as either.
GstCaps* OtherSide(GstCaps* caps, GstPadDirection side) {
    GstCaps* result = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
        GstCapsFeatures* features = gst_caps_features_copy(gst_caps_get_features(caps, i));
        if (const GValue* given = gst_structure_get_value(s, "format")) {
            GValue formats = G_VALUE_INIT;
            gst_value_list_init(&formats, 2);
            auto add = [&formats](const char* name) {
                for (guint k = 0; k < gst_value_list_get_size(&formats); ++k)
                    if (std::strcmp(g_value_get_string(gst_value_list_get_value(&formats, k)),
                                    name) == 0)
                        return;
                GValue one = G_VALUE_INIT;
                g_value_init(&one, G_TYPE_STRING);
                g_value_set_string(&one, name);
                gst_value_list_append_and_take_value(&formats, &one);
            };
            auto map = [&](const GValue* value) {
                if (!G_VALUE_HOLDS_STRING(value)) return;
                const char* name = g_value_get_string(value);
                const bool rgb = std::strcmp(name, "RGB") == 0;
                if (side == GST_PAD_SINK) {
                    add(rgb ? "BGR" : name);
                } else if (!rgb) {
                    add(name);
                    if (std::strcmp(name, "BGR") == 0) add("RGB");
                }
            };
            if (GST_VALUE_HOLDS_LIST(given))
                for (guint k = 0; k < gst_value_list_get_size(given); ++k)
                    map(gst_value_list_get_value(given, k));
            else
                map(given);
            const guint count = gst_value_list_get_size(&formats);
            if (count == 0) {
                g_value_unset(&formats);
                gst_structure_free(s);
                gst_caps_features_free(features);
                continue;
            }
            if (count == 1)
                gst_structure_set_value(s, "format", gst_value_list_get_value(&formats, 0));
            else
                gst_structure_set_value(s, "format", &formats);
            g_value_unset(&formats);
        }
        result = gst_caps_merge_structure_full(result, s, features);
    }
    return result;
}

GstCaps* TransformCaps(GstBaseTransform*, GstPadDirection side, GstCaps* caps, GstCaps* filter) {
    GstCaps* result = OtherSide(caps, side);
    if (filter == nullptr) return result;
    GstCaps* both = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    return both;
}

#if defined(__x86_64__)
// Sixteen bytes a step through SSSE3's byte shuffle, five pixels of them swapped (the sixteenth
// is written as it was and redone by the next step); the bytes done.
__attribute__((target("ssse3"))) int SwapShuffled(const uint8_t* from, uint8_t* to, int bytes) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    int x = 0;
    for (; x + 16 <= bytes; x += 15)
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(to + x),
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x)), order));
    return x;
}
#endif

// One row of RGB pixels into BGR.
void SwapRow(const uint8_t* from, uint8_t* to, int bytes) {
    int x = 0;
#if defined(__x86_64__)
    static const bool shuffle = __builtin_cpu_supports("ssse3");
    if (shuffle) x = SwapShuffled(from, to, bytes);
#endif
    for (; x < bytes; x += 3) {
        to[x] = from[x + 2];
        to[x + 1] = from[x + 1];
        to[x + 2] = from[x];
    }
}

// Called only when the two sides differ: RGB in, BGR out. (In the decoder's own buffer the
// swap would leave its pool's description of the buffer, RGB, wrong for the decoder's next use.)
GstFlowReturn SwapFrame(GstVideoFilter*, GstVideoFrame* in, GstVideoFrame* out) {
    // Both buffers come from other streaming threads, the output one back from downstream.
    vistrel::TTakeOverScope from(GST_VIDEO_FRAME_PLANE_DATA(in, 0));
    vistrel::TTakeOverScope to(GST_VIDEO_FRAME_PLANE_DATA(out, 0));
    const int bytes = 3 * GST_VIDEO_FRAME_WIDTH(in);
    for (int y = 0; y < GST_VIDEO_FRAME_HEIGHT(in); ++y)
        SwapRow(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0)) +
                    static_cast<ptrdiff_t>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(in, 0),
                static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0)) +
                    static_cast<ptrdiff_t>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(out, 0),
                bytes);
    return GST_FLOW_OK;
}

} // namespace

G_DEFINE_TYPE(TRgbSwap, mattecast_rgb_swap, GST_TYPE_VIDEO_FILTER)

static GstStaticPadTemplate kSinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
static GstStaticPadTemplate kSourceTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

static void mattecast_rgb_swap_class_init(TRgbSwapClass* klass) {
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &kSinkTemplate);
    gst_element_class_add_static_pad_template(element, &kSourceTemplate);
    gst_element_class_set_static_metadata(element, "RGB to BGR", "Filter/Converter/Video",
                                          "Swaps the red and blue bytes of RGB frames in place",
                                          "Mattecast");
    GstBaseTransformClass* transform = GST_BASE_TRANSFORM_CLASS(klass);
    transform->transform_caps = TransformCaps;
    transform->passthrough_on_same_caps = TRUE;
    GST_VIDEO_FILTER_CLASS(klass)->transform_frame = SwapFrame;
}

static void mattecast_rgb_swap_init(TRgbSwap*) {}

namespace mattecast {

GstElement* MakeRgbSwap() {
    return GST_ELEMENT(g_object_new(mattecast_rgb_swap_get_type(), nullptr));
}

} // namespace mattecast
