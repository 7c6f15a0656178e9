// A device's caps as the engine's capabilities: one entry per caps structure and subtype,
// named by the subtype table (raw formats by FOURCC, image/jpeg as MJPG, BGR as RGB24,
// BGRx as RGB32), with sizes, steps, default size and bit rate where the caps tell them.
#include "capture/graph.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vistrel {

namespace {

// Raw formats whose platform subtype is not a FOURCC.
struct TRawName {
    const char* Format;
    const char* Subtype;
};
constexpr TRawName kRawNames[] = {
    {"BGR", "RGB24"},    {"BGRx", "RGB32"},   {"BGRA", "ARGB32"},
    {"RGB16", "RGB565"}, {"RGB15", "RGB555"},
};

// Expects a single format in raw caps: a list yields no string and so no subtype, which is why
// CapabilitiesOf splits lists beforehand.
bool StructureSubtype(const GstStructure* s, TVXGuid& subtype) {
    const char* media = gst_structure_get_name(s);
    if (g_str_equal(media, "image/jpeg")) return NameToSubtype("MJPG", subtype);
    if (g_str_equal(media, "video/x-h264")) return NameToSubtype("H264", subtype);
    if (!g_str_equal(media, "video/x-raw")) return false;
    const char* format = gst_structure_get_string(s, "format");
    if (!format) return false;
    // The table is searched before the FOURCC conversion, so its RGB formats get their platform
    // names.
    for (const TRawName& row : kRawNames)
        if (g_str_equal(format, row.Format)) return NameToSubtype(row.Subtype, subtype);
    const uint32_t fourcc = gst_video_format_to_fourcc(gst_video_format_from_string(format));
    if (fourcc == 0) return false;
    subtype = FourCCSubtype(fourcc);
    return true;
}

// Smallest, largest and step of an int field (a value, a range or a list).
bool IntSpan(const GstStructure* s, const char* field, int& lo, int& hi, int& step, int& fixed) {
    const GValue* v = gst_structure_get_value(s, field);
    // Stays 0 for a range or a list, which tells the caller that there is no single default value.
    // A missing field leaves the other outputs untouched.
    fixed = 0;
    if (!v) return false;
    if (G_VALUE_HOLDS_INT(v)) {
        lo = hi = fixed = g_value_get_int(v);
        step = 1;
        return true;
    }
    if (GST_VALUE_HOLDS_INT_RANGE(v)) {
        lo = gst_value_get_int_range_min(v);
        hi = gst_value_get_int_range_max(v);
        step = gst_value_get_int_range_step(v);
        return true;
    }
    if (GST_VALUE_HOLDS_LIST(v) && gst_value_list_get_size(v) > 0) {
        // Starts from the opposite extremes so that the first item replaces both: the list 640,
        // 1280, 320 gives 320 to 1280 with step 1.
        lo = std::numeric_limits<int>::max();
        hi = 0;
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
            const GValue* item = gst_value_list_get_value(v, i);
            if (!G_VALUE_HOLDS_INT(item)) return false;
            lo = std::min(lo, g_value_get_int(item));
            hi = std::max(hi, g_value_get_int(item));
        }
        step = 1;
        return true;
    }
    return false;
}

// The highest frame rate a structure offers (0 when it names none).
double HighestFrameRate(const GstStructure* s) {
    const GValue* v = gst_structure_get_value(s, "framerate");
    if (!v) return 0;
    const auto rate = [](const GValue* f) {
        const int d = gst_value_get_fraction_denominator(f);
        // A denominator of 0 counts as rate 0 instead of dividing by it.
        return d > 0 ? static_cast<double>(gst_value_get_fraction_numerator(f)) / d : 0.0;
    };
    if (GST_VALUE_HOLDS_FRACTION(v)) return rate(v);
    if (GST_VALUE_HOLDS_FRACTION_RANGE(v)) return rate(gst_value_get_fraction_range_max(v));
    double best = 0;
    if (GST_VALUE_HOLDS_LIST(v))
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
            const GValue* item = gst_value_list_get_value(v, i);
            // Items that are not plain fractions are skipped; of 30/1 and 60000/1001 the second
            // wins with about 59.94.
            if (GST_VALUE_HOLDS_FRACTION(item)) best = std::max(best, rate(item));
        }
    return best;
}

// Bits per second of an uncompressed fixed-size format at its highest rate.
uint32_t RawBitRate(const GstStructure* s, int width, int height) {
    const char* format = gst_structure_get_string(s, "format");
    // A range or list of sizes arrives here as 0, because it has no fixed value, and gives no bit
    // rate.
    if (!format || width <= 0 || height <= 0) return 0;
    GstVideoInfo info;
    gst_video_info_init(&info);
    if (!gst_video_info_set_format(&info, gst_video_format_from_string(format), width, height))
        return 0;
    // info.size is the whole frame with its planes and row padding: YUY2 at 640 x 480 has 614400
    // bytes, which at 30 frames per second makes 147456000 bits.
    const double bits = static_cast<double>(info.size) * 8 * HighestFrameRate(s);
    // Large formats exceed 32 bits, and converting such a double would be undefined. BGRx at 3840
    // x 2160 and 60 frames per second needs 15925248000 and is held at 4294967295.
    return static_cast<uint32_t>(std::min(bits, 4294967295.0));
}

TVXCapability MakeCapability(GstStructure* s) {
    TVXCapability cap;
    // The capability takes ownership of `s` here, so callers pass a copy of their own; the pointer
    // stays usable below while `cap` holds it.
    cap.Structure.reset(s);
    cap.HasSubtype = StructureSubtype(s, cap.Subtype);
    TVXVideoFormat& f = cap.Format;
    f.SubtypeName = cap.HasSubtype ? SubtypeToName(cap.Subtype) : std::string();
    IntSpan(s, "width", f.SmallestWidth, f.LargestWidth, f.WidthStep, f.DefaultWidth);
    IntSpan(s, "height", f.SmallestHeight, f.LargestHeight, f.HeightStep, f.DefaultHeight);
    // Comes after both IntSpan calls, since it needs the default sizes they fill in. Compressed
    // formats get no bit rate here.
    if (g_str_equal(gst_structure_get_name(s), "video/x-raw"))
        f.BitsPerSecond = RawBitRate(s, f.DefaultWidth, f.DefaultHeight);
    return cap;
}

} // namespace

std::vector<TVXCapability> CapabilitiesOf(const GstCaps* caps) {
    std::vector<TVXCapability> out;
    // ANY caps hold no structures to list, so they give an empty result like null.
    if (!caps || gst_caps_is_any(caps)) return out;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        const GValue* formats = gst_structure_get_value(s, "format");
        if (formats && GST_VALUE_HOLDS_LIST(formats)) {
            for (guint k = 0; k < gst_value_list_get_size(formats); ++k) {
                // Each listed format gets its own copy with the list replaced by that one value,
                // so YUY2 and NV12 in one structure become two capabilities and the const caps
                // stay unchanged.
                GstStructure* one = gst_structure_copy(s);
                gst_structure_set_value(one, "format", gst_value_list_get_value(formats, k));
                out.push_back(MakeCapability(one));
            }
        } else {
            out.push_back(MakeCapability(gst_structure_copy(s)));
        }
    }
    // Structures of other media types or unknown raw formats are dropped, so each entry returned
    // has a subtype.
    std::erase_if(out, [](const TVXCapability& c) { return !c.HasSubtype; });
    return out;
}

std::string SubtypeNameOf(const GstStructure* structure) {
    TVXGuid subtype;
    return structure && StructureSubtype(structure, subtype) ? SubtypeToName(subtype)
                                                             : std::string();
}

bool IsRawVideoPad(GstPad* pad) {
    TGstCapsPtr caps(gst_pad_get_current_caps(pad));
    // Before negotiation a pad has no current caps, so it is asked what it could deliver. Only the
    // first structure is then judged.
    if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
    return caps && gst_caps_get_size(caps.get()) > 0 &&
           g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)),
                            "video/x-raw");
}

bool VideoCapsGeometry(const GstCaps* caps, int& width, int& height, int64_t& frameTime) {
    width = height = 0;
    frameTime = 0;
    if (!caps || gst_caps_get_size(caps) == 0) return false;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    // Only fixed integers are accepted: caps that still hold a range or list for the size give
    // false.
    if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height))
        return false;
    int n = 0, d = 0;
    if (gst_structure_get_fraction(s, "framerate", &n, &d) && n > 0 && d > 0)
        frameTime = std::llround(1e7 * d / n);
    return width > 0 && height > 0;
}

} // namespace vistrel
