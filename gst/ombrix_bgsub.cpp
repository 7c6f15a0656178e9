/*
 * Implements a GStreamer video filter that sends each buffer through the matting object and puts
 * out a mask, a composite or a matte. Properties are written into the instance under the object
 * lock; the streaming thread copies them out at the start of each frame, so the lock is not held
 * while the frame is computed. Start creates the matting object, SetInfo restarts its model for a
 * new size or format, and Stop deletes it. The output property fixes the source pad's format, and
 * from the negotiated format each frame derives what to compute. Exceptions from loading and
 * processing become messages on the bus.
 */
#include "gst/ombrix_bgsub.h"

#include "gst/frame_matting.h"
#include "settings/thread_handover.h"

#include <gst/video/video.h>

#include <exception>
#include <string>

GST_DEBUG_CATEGORY_STATIC(ombrix_bgsub_debug);
#define GST_CAT_DEFAULT ombrix_bgsub_debug

using vistrel::HandOver;
using vistrel::TakeOver;
using vistrel::TTakeOverScope;
using vistrel::TVXFrameMatting;
using vistrel::TVXFrameRows;
using vistrel::TVXMattingMethod;
using vistrel::TVXMattingOutput;

namespace {

enum {
    // GObject reserves property id 0, so this entry takes it and the real ids start at 1.
    PROP_0,
    PROP_METHOD,
    PROP_LEARNING_FRAMES,
    PROP_OUTPUT,
    PROP_BACKGROUND,
    PROP_LEARNING,
    PROP_LIGHT_COMPENSATION,
    PROP_REFINE,
    PROP_MIN_AREA,
    PROP_FILL_HOLES,
    PROP_SHADOWS,
    PROP_FEATHER,
    PROP_STEADY
};

// These defaults are used twice, in the property descriptions and in the instance's init function.
// Both must agree, because GObject reports the described default without looking at an instance.
constexpr int kDefaultMethod = static_cast<int>(TVXMattingMethod::Mog2);
constexpr int kDefaultLearningFrames = 200;
constexpr int kDefaultOutput = static_cast<int>(TVXMattingOutput::Mask);

// Raw formats in, and each output's format out, with the library's pixel formats.
struct TFormatRow {
    GstVideoFormat format;
    vistrel::TVXPixelLayout layout;
};
// TransformCaps offers the formats upstream in this order, BGRx first.
constexpr TFormatRow kInputFormats[] = {{GST_VIDEO_FORMAT_BGRx, vistrel::vx32RGB},
                                        {GST_VIDEO_FORMAT_BGR, vistrel::vx24RGB},
                                        {GST_VIDEO_FORMAT_GRAY8, vistrel::vx8g}};
// Indexed by TVXMattingOutput: 0 (mask) is GRAY8, 1 (composite) BGR, 2 (matte) BGRA.
// OutputFormatOf and TransformFrame both convert by position, so the order must follow the
// enumeration.
constexpr GstVideoFormat kOutputFormats[] = {GST_VIDEO_FORMAT_GRAY8, GST_VIDEO_FORMAT_BGR,
                                             GST_VIDEO_FORMAT_BGRA};

vistrel::TVXPixelLayout InputLayout(GstVideoFormat format) {
    for (const TFormatRow& row : kInputFormats)
        if (row.format == format) return row.layout;
    // SetInfo reads vxNull as a format the element cannot take and refuses the caps.
    return vistrel::vxNull;
}

GType RegisteredEnum(gsize& type, const char* name, const GEnumValue* values) {
    // One thread registers while others wait. `type` has to be a static that starts at 0, since 0
    // is how GLib knows that registration is still to come.
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static(name, values));
    return type;
}

GType MethodType() {
    static gsize type = 0;
    // GLib keeps a pointer to this table instead of copying it, so it must be static. The row of
    // nulls marks its end, and the third column is the name used in pipeline text, as in
    // method=mog2.
    static const GEnumValue values[] = {
        {static_cast<int>(TVXMattingMethod::Mog), "Gaussian mixture (MOG)", "mog"},
        {static_cast<int>(TVXMattingMethod::Mog2), "Adaptive Gaussian mixture (MOG2)", "mog2"},
        {static_cast<int>(TVXMattingMethod::Knn), "K nearest neighbours (KNN)", "knn"},
        {static_cast<int>(TVXMattingMethod::Gmg), "Per-pixel Bayesian segmentation (GMG)", "gmg"},
        {0, nullptr, nullptr}};
    return RegisteredEnum(type, "GstOmbrixBgsubMethod", values);
}

GType OutputType() {
    static gsize type = 0;
    static const GEnumValue values[] = {
        {static_cast<int>(TVXMattingOutput::Mask),
         "GRAY8 mask: 0 background, 127 shadow, 255 foreground", "mask"},
        {static_cast<int>(TVXMattingOutput::Composite),
         "BGR: the frame over the background picture through the mask", "composite"},
        {static_cast<int>(TVXMattingOutput::Matte), "BGRA: the frame with the mask as alpha",
         "matte"},
        {0, nullptr, nullptr}};
    return RegisteredEnum(type, "GstOmbrixBgsubOutput", values);
}

// What happens to the method's shadow mark when the mask is refined.
enum { kShadowsBackground = 0, kShadowsKeep = 1 };

GType ShadowsType() {
    static gsize type = 0;
    static const GEnumValue values[] = {
        {kShadowsBackground, "Shadows count as background", "background"},
        {kShadowsKeep, "Shadows are kept (127, half weight in the composite)", "keep"},
        {0, nullptr, nullptr}};
    return RegisteredEnum(type, "GstOmbrixBgsubShadows", values);
}

} // namespace

// GObject allocates this struct as zeroed memory and runs no C++ constructors or destructors.
// Members therefore have to be plain C types or raw pointers that the callbacks create and free; a
// std::string here would never be constructed.
struct _GstOmbrixBgsub {
    // Must stay the first member, because GObject casts the instance pointer to its parent type.
    GstVideoFilter parent;

    // Properties, guarded by the object lock.
    int method;
    int learningFrames;
    int output;
    // Owned by the instance and null when no background is set. It is replaced in SetProperty and
    // freed there and in Finalize, so readers copy it while they hold the lock.
    gchar* background;
    // Set by SetProperty; whoever copies the text for loading, Start or TransformFrame, clears it
    // under the same lock.
    gboolean backgroundChanged;
    gboolean learning; // the last frame trained the model
    gboolean lightCompensation;
    gboolean refine;
    double minArea, fillHoles;
    int shadows, feather, steady;

    // Streaming state: created in start, used on the streaming thread, freed in stop.
    TVXFrameMatting* matting;
    // The input last accepted by SetInfo, kept to tell a real change from a mere renegotiation.
    GstVideoFormat inFormat;
    int inWidth, inHeight;
};

// Also defines gst_ombrix_bgsub_parent_class, through which Transform and Finalize reach the
// parent, and expects the class_init and init functions further down under exactly these names.
G_DEFINE_TYPE(GstOmbrixBgsub, gst_ombrix_bgsub, GST_TYPE_VIDEO_FILTER)

namespace {

// GLib's object lock and GStreamer's start, streaming and stop order are invisible to the
// thread sanitizer; the hand-overs they make are stated beside them.
void LockProperties(GstOmbrixBgsub* self) {
    // The lock is not recursive. Code between LockProperties and UnlockProperties must not call
    // anything that takes the object lock itself, such as posting a message.
    GST_OBJECT_LOCK(self);
    TakeOver(&self->method);
}

void UnlockProperties(GstOmbrixBgsub* self) {
    // Stated before the unlock, while this thread still owns the fields; LockProperties states its
    // counterpart after locking.
    HandOver(&self->method);
    GST_OBJECT_UNLOCK(self);
}

#define OMBRIX_SINK_CAPS GST_VIDEO_CAPS_MAKE("{ BGRx, BGR, GRAY8 }")
#define OMBRIX_SRC_CAPS GST_VIDEO_CAPS_MAKE("{ GRAY8, BGR, BGRA }")

GstVideoFormat OutputFormatOf(GstOmbrixBgsub* self) {
    LockProperties(self);
    const int output = self->output;
    UnlockProperties(self);
    // The index stays in range because GObject validates an enum property against its registered
    // values before SetProperty sees it.
    return kOutputFormats[output];
}

bool CanCarry(const GstStructure* s, GstVideoFormat format) {
    const GValue* formats = gst_structure_get_value(s, "format");
    // Caps without a format field do not restrict it. Otherwise the field may be one string or a
    // list, and the intersection test covers both: { BGR, GRAY8 } can carry BGR.
    if (formats == nullptr) return true;
    GValue wanted = G_VALUE_INIT;
    g_value_init(&wanted, G_TYPE_STRING);
    g_value_set_string(&wanted, gst_video_format_to_string(format));
    const bool can = gst_value_can_intersect(formats, &wanted);
    g_value_unset(&wanted);
    return can;
}

// Size, rate and aspect pass through; the format is the output's on the source side and any
// input format on the sink side.
GstCaps* TransformCaps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                       GstCaps* filter) {
    // `direction` names the pad the given caps belong to; the result describes the other pad. With
    // output=mask, BGRx at 640x480 on the sink side becomes GRAY8 at 640x480.
    const GstVideoFormat outFormat = OutputFormatOf(GST_OMBRIX_BGSUB(trans));
    GstCaps* result = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        // Source caps that exclude the output's format have no matching input, so they add nothing
        // to the result.
        if (direction == GST_PAD_SRC && !CanCarry(s, outFormat)) continue;
        GstStructure* t = gst_structure_copy(s);
        // Colorimetry and chroma site describe the format being replaced; left in, they could make
        // caps for the new format fail to match.
        gst_structure_remove_fields(t, "format", "colorimetry", "chroma-site", nullptr);
        GValue formats = G_VALUE_INIT;
        if (direction == GST_PAD_SINK) {
            g_value_init(&formats, G_TYPE_STRING);
            g_value_set_string(&formats, gst_video_format_to_string(outFormat));
        } else {
            g_value_init(&formats, GST_TYPE_LIST);
            for (const TFormatRow& row : kInputFormats) {
                GValue one = G_VALUE_INIT;
                g_value_init(&one, G_TYPE_STRING);
                g_value_set_string(&one, gst_video_format_to_string(row.format));
                // The list takes over the contents of `one`, so it must not be unset here. The
                // same goes for `formats` when the structure takes it below.
                gst_value_list_append_and_take_value(&formats, &one);
            }
        }
        gst_structure_take_value(t, "format", &formats);
        GstCapsFeatures* features = gst_caps_get_features(caps, i);
        // Takes ownership of the result, the structure and the features, and drops a structure
        // that is already covered. BGRx and BGR inputs of one size both turn into the same GRAY8
        // structure, which is then listed once.
        result = gst_caps_merge_structure_full(
            result, t, features ? gst_caps_features_copy(features) : nullptr);
    }
    if (filter != nullptr) {
        // With the filter as first operand the result keeps the filter's order of preference. The
        // intersection is a new object, so the old one is released.
        GstCaps* both = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(result);
        result = both;
    }
    GST_DEBUG_OBJECT(trans, "transformed %" GST_PTR_FORMAT " into %" GST_PTR_FORMAT, caps, result);
    return result;
}

// Text up to the first line break for the user, the rest for the debug details.
void PostMessage(GstOmbrixBgsub* self, GstMessageType type, GQuark domain, int code,
                 const std::string& what) {
    // Without a line break `split` is npos, and the first substr returns the whole text.
    // EnsureMattingPlugin joins its message and the plug-in log with a line break, so the log
    // lands in the debug details.
    const size_t split = what.find('\n');
    const std::string text = what.substr(0, split);
    const std::string debug = split == std::string::npos ? "" : what.substr(split + 1);
    // The call takes ownership of both strings and frees them with g_free, hence the copies made
    // by g_strdup.
    gst_element_message_full(GST_ELEMENT(self), type, domain, code, g_strdup(text.c_str()),
                             debug.empty() ? nullptr : g_strdup(debug.c_str()), __FILE__,
                             GST_FUNCTION, __LINE__);
}

void PostError(GstOmbrixBgsub* self, GQuark domain, int code, const std::string& what) {
    PostMessage(self, GST_MESSAGE_ERROR, domain, code, what);
}

void PostWarning(GstOmbrixBgsub* self, GQuark domain, int code, const std::string& what) {
    PostMessage(self, GST_MESSAGE_WARNING, domain, code, what);
}

void WarnAboutBackground(GstOmbrixBgsub* self) {
    if (const std::string& warning = self->matting->BackgroundWarning(); !warning.empty())
        PostWarning(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, warning);
}

gboolean Start(GstBaseTransform* trans) {
    GstOmbrixBgsub* self = GST_OMBRIX_BGSUB(trans);
    try {
        // The constructor loads the vision plug-in if need be, so a missing or unusable one shows
        // up here, before any data flows.
        self->matting = new TVXFrameMatting();
    } catch (const std::exception& e) {
        PostError(self, GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_INIT, e.what());
        return FALSE;
    }
    LockProperties(self);
    const std::string background = self->background ? self->background : "";
    // Cleared under the lock that covers reading the text. A background set just after this raises
    // the flag again and is loaded at the next frame.
    self->backgroundChanged = FALSE;
    UnlockProperties(self);
    try {
        self->matting->LoadBackground(background);
    } catch (const std::exception& e) {
        // Before the stream runs there is no earlier background to fall back on, so an unusable
        // one fails the start and the half-prepared object is removed.
        delete self->matting;
        self->matting = nullptr;
        PostError(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, e.what());
        return FALSE;
    }
    WarnAboutBackground(self);
    // No real input has this format, so the first SetInfo after a start counts as a change.
    self->inFormat = GST_VIDEO_FORMAT_UNKNOWN;
    self->inWidth = self->inHeight = 0;
    // States that the finished object passes to the streaming thread; SetInfo and TransformFrame
    // take it over from there.
    HandOver(&self->matting);
    return TRUE;
}

gboolean Stop(GstBaseTransform* trans) {
    GstOmbrixBgsub* self = GST_OMBRIX_BGSUB(trans);
    // GStreamer calls this when streaming has ended, so no frame is using the object. Deleting
    // null is harmless.
    TakeOver(&self->matting);
    delete self->matting;
    self->matting = nullptr;
    return TRUE;
}

// Buffers too small for a frame (an empty gap buffer, a short read) are dropped rather than
// failing the stream.
GstFlowReturn Transform(GstBaseTransform* trans, GstBuffer* in, GstBuffer* out) {
    // Runs ahead of GstVideoFilter's own transform, which maps the buffers and calls
    // TransformFrame. The input is mapped here once as a trial, so that a buffer too small for the
    // negotiated size never gets that far.
    GstVideoFilter* filter = GST_VIDEO_FILTER(trans);
    // Before negotiation in_info describes no frame to test against, and the parent deals with
    // that case itself.
    if (filter->negotiated) {
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, &filter->in_info, in, GST_MAP_READ)) {
            GST_DEBUG_OBJECT(trans, "dropping a buffer of %" G_GSIZE_FORMAT " bytes: no frame",
                             gst_buffer_get_size(in));
            // This result tells the base class to push nothing for this buffer and carry on with
            // the next.
            return GST_BASE_TRANSFORM_FLOW_DROPPED;
        }
        // The trial mapping has to be undone, because the parent maps the buffer again for itself.
        gst_video_frame_unmap(&frame);
    }
    return GST_BASE_TRANSFORM_CLASS(gst_ombrix_bgsub_parent_class)->transform(trans, in, out);
}

// A new size or format starts a fresh model.
gboolean SetInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo*) {
    GstOmbrixBgsub* self = GST_OMBRIX_BGSUB(filter);
    TTakeOverScope call(&self->matting);
    // New caps that change only something else, such as the frame rate, keep the learned model.
    if (GST_VIDEO_INFO_FORMAT(in) != self->inFormat || GST_VIDEO_INFO_WIDTH(in) != self->inWidth ||
        GST_VIDEO_INFO_HEIGHT(in) != self->inHeight) {
        if (self->matting != nullptr) self->matting->Restart();
        self->inFormat = GST_VIDEO_INFO_FORMAT(in);
        self->inWidth = GST_VIDEO_INFO_WIDTH(in);
        self->inHeight = GST_VIDEO_INFO_HEIGHT(in);
    }
    // Returning FALSE refuses the caps, so TransformFrame does not meet a format without a layout.
    return InputLayout(self->inFormat) != vistrel::vxNull;
}

// One plane is enough because every format in and out is packed or grey. The stride is GStreamer's
// and may include padding: a BGR row of 5 pixels uses 15 bytes but usually has a stride of 16.
TVXFrameRows RowsOf(GstVideoFrame* frame, vistrel::TVXPixelLayout layout) {
    return {static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)),
            GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0), GST_VIDEO_FRAME_WIDTH(frame),
            GST_VIDEO_FRAME_HEIGHT(frame), layout};
}

GstFlowReturn TransformFrame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
    GstOmbrixBgsub* self = GST_OMBRIX_BGSUB(filter);
    TTakeOverScope call(&self->matting);
    // Without a started matting object there is nothing to compute with, and the flushing result
    // ends the call without posting an error.
    if (self->matting == nullptr) return GST_FLOW_FLUSHING;
    // Everything this frame needs is copied in one go, so its settings belong together even if an
    // application changes several properties meanwhile.
    LockProperties(self);
    const auto method = static_cast<TVXMattingMethod>(self->method);
    const int learningFrames = self->learningFrames;
    const bool lightCompensation = self->lightCompensation;
    const bool reloadBackground = self->backgroundChanged;
    const std::string background = self->background ? self->background : "";
    // Reset together with taking the text, so a change made while the picture loads is not lost
    // but handled at the next frame.
    self->backgroundChanged = FALSE;
    const bool refine = self->refine;
    // Options that have no property of their own keep the library's defaults.
    vistrel::TVXRefineOptions refinement = vistrel::DefaultRefineOptions();
    refinement.minArea = self->minArea;
    refinement.maxHoleArea = self->fillHoles;
    refinement.shadowsToBackground = self->shadows == kShadowsBackground;
    refinement.feather = self->feather;
    refinement.steadyFrames = self->steady;
    UnlockProperties(self);

    TVXFrameMatting& matting = *self->matting;
    matting.SetRefinement(refine, refinement);
    // A picture named while the stream runs that cannot be read must not stop the stream:
    // the one before it stays.
    if (reloadBackground) {
        try {
            matting.LoadBackground(background);
            WarnAboutBackground(self);
        } catch (const std::exception& e) {
            PostWarning(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
                        std::string(e.what()) + "; the previous background stays");
        }
    }
    // These setters run for every frame. Those for the method and light compensation return early
    // when nothing has changed, and that is what keeps the model alive from frame to frame.
    matting.SetMethod(method);
    matting.SetLearningFrames(learningFrames);
    matting.SetLightCompensation(lightCompensation);

    TVXMattingOutput kind = TVXMattingOutput::Mask;
    // The kind comes from the negotiated buffer format instead of the property, so it always fits
    // the memory about to be written: BGR is entry 1 and means a composite.
    for (int k = 0; k < 3; ++k)
        if (kOutputFormats[k] == GST_VIDEO_FRAME_FORMAT(out))
            kind = static_cast<TVXMattingOutput>(k);
    // A pooled buffer: back from downstream, and on to it when written; the input comes from
    // the streaming thread upstream.
    TTakeOverScope pixels(GST_VIDEO_FRAME_PLANE_DATA(out, 0));
    TTakeOverScope input(GST_VIDEO_FRAME_PLANE_DATA(in, 0));
    try {
        matting.Process(RowsOf(in, InputLayout(GST_VIDEO_FRAME_FORMAT(in))), kind,
                        RowsOf(out, vistrel::MattingOutputLayout(kind)));
    } catch (const std::exception& e) {
        PostError(self, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                  std::string("Background subtraction failed: ") + e.what());
        return GST_FLOW_ERROR;
    }
    LockProperties(self);
    // Learning frames use rate -1.0 and later ones 0.0, so any rate other than zero counts as
    // training.
    self->learning = matting.LastRate() != 0.0;
    UnlockProperties(self);
    GST_LOG_OBJECT(self, "frame %d, learning rate %g", matting.FrameCount(), matting.LastRate());
    return GST_FLOW_OK;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    GstOmbrixBgsub* self = GST_OMBRIX_BGSUB(object);
    // The refusal is only noted while the lock is held. Posting the message takes the object lock
    // itself and would deadlock inside the switch.
    bool refused = false;
    int output = 0;
    LockProperties(self);
    switch (id) {
    case PROP_METHOD: self->method = g_value_get_enum(value); break;
    case PROP_LEARNING_FRAMES: self->learningFrames = g_value_get_int(value); break;
    // Both states are tested, so the change is also refused while the element is still on its way
    // up to PAUSED. With no transition running the pending state is VOID_PENDING, which lies below
    // READY.
    case PROP_OUTPUT:
        // The output's format is negotiated when the stream starts; downstream would not
        // take another one mid-stream.
        refused = GST_STATE(self) > GST_STATE_READY || GST_STATE_PENDING(self) > GST_STATE_READY;
        if (!refused) self->output = g_value_get_enum(value);
        output = self->output;
        break;
    case PROP_LIGHT_COMPENSATION: self->lightCompensation = g_value_get_boolean(value); break;
    case PROP_BACKGROUND:
        // The old string may be freed here because readers copy it under this same lock.
        g_free(self->background);
        self->background = g_value_dup_string(value);
        // The file is not opened here. The next start or frame loads it, so an unusable name shows
        // up there, as an error or a warning. Setting the same text again reloads the file.
        self->backgroundChanged = TRUE;
        break;
    case PROP_REFINE: self->refine = g_value_get_boolean(value); break;
    case PROP_MIN_AREA: self->minArea = g_value_get_double(value); break;
    case PROP_FILL_HOLES: self->fillHoles = g_value_get_double(value); break;
    case PROP_SHADOWS: self->shadows = g_value_get_enum(value); break;
    case PROP_FEATHER: self->feather = g_value_get_int(value); break;
    case PROP_STEADY: self->steady = g_value_get_int(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    UnlockProperties(self);
    // An accepted output change needs new caps, because TransformCaps now yields another source
    // format; marking the pad makes the base class negotiate again.
    if (refused)
        PostWarning(self, GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE,
                    std::string("The output can only change while the element is stopped (up to "
                                "READY); it stays ") +
                        g_enum_get_value(G_PARAM_SPEC_ENUM(pspec)->enum_class, output)->value_nick);
    else if (id == PROP_OUTPUT)
        gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(self));
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GstOmbrixBgsub* self = GST_OMBRIX_BGSUB(object);
    LockProperties(self);
    switch (id) {
    case PROP_METHOD: g_value_set_enum(value, self->method); break;
    case PROP_LEARNING_FRAMES: g_value_set_int(value, self->learningFrames); break;
    case PROP_OUTPUT: g_value_set_enum(value, self->output); break;
    // g_value_set_string makes its own copy, and doing it under the lock keeps SetProperty from
    // freeing the text meanwhile.
    case PROP_BACKGROUND: g_value_set_string(value, self->background); break;
    case PROP_LEARNING: g_value_set_boolean(value, self->learning); break;
    case PROP_LIGHT_COMPENSATION: g_value_set_boolean(value, self->lightCompensation); break;
    case PROP_REFINE: g_value_set_boolean(value, self->refine); break;
    case PROP_MIN_AREA: g_value_set_double(value, self->minArea); break;
    case PROP_FILL_HOLES: g_value_set_double(value, self->fillHoles); break;
    case PROP_SHADOWS: g_value_set_enum(value, self->shadows); break;
    case PROP_FEATHER: g_value_set_int(value, self->feather); break;
    case PROP_STEADY: g_value_set_int(value, self->steady); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    UnlockProperties(self);
}

void Finalize(GObject* object) {
    GstOmbrixBgsub* self = GST_OMBRIX_BGSUB(object);
    // After a normal Stop this pointer is already null. The parent's finalize must come last, as
    // it releases the instance this function still reads.
    delete self->matting;
    g_free(self->background);
    G_OBJECT_CLASS(gst_ombrix_bgsub_parent_class)->finalize(object);
}

gboolean PluginInit(GstPlugin* plugin) {
    return gst_ombrix_bgsub_register(plugin);
}

} // namespace

static void gst_ombrix_bgsub_class_init(GstOmbrixBgsubClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass* filter_class = GST_VIDEO_FILTER_CLASS(klass);

    // The accessors have to be in place before any property is installed, because GObject refuses
    // a readable or writable property on a class without them.
    object_class->set_property = SetProperty;
    object_class->get_property = GetProperty;
    object_class->finalize = Finalize;

    // For properties that may change in any state; TransformFrame picks up their new values at the
    // next frame.
    const auto playing = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                  GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        object_class, PROP_METHOD,
        g_param_spec_enum("method", "Method",
                          "Background-subtraction method, with the program's parameters; a "
                          "change starts a fresh model",
                          MethodType(), kDefaultMethod, playing));
    g_object_class_install_property(
        object_class, PROP_LEARNING_FRAMES,
        g_param_spec_int("learning-frames", "Learning frames",
                         "Frames that train the model (learning rate -1) after a start, a new "
                         "method or a new size or format; later frames leave it unchanged "
                         "(rate 0). -1 keeps learning for ever",
                         -1, G_MAXINT, kDefaultLearningFrames, playing));
    // Flagged as changeable up to READY only, matching the refusal in SetProperty.
    g_object_class_install_property(
        object_class, PROP_OUTPUT,
        g_param_spec_enum("output", "Output", "What the element puts out", OutputType(),
                          kDefaultOutput,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));
    g_object_class_install_property(
        object_class, PROP_BACKGROUND,
        g_param_spec_string("background", "Background",
                            "What output=composite puts behind the foreground: a picture file "
                            "(resampled to the frame size, nearest neighbour), a video file "
                            "(one frame per frame, looping), \"blur\" or \"blur:N\" (the "
                            "frame itself blurred, strength 1 to 200, default 15), or "
                            "\"#rrggbb\" (a colour); none: black",
                            nullptr, playing));
    // Has no write flag, so GObject rejects attempts to set it and SetProperty needs no case for
    // it.
    g_object_class_install_property(
        object_class, PROP_LEARNING,
        g_param_spec_boolean("learning", "Learning",
                             "Whether the last frame trained the model (read only)", FALSE,
                             static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    g_object_class_install_property(
        object_class, PROP_LIGHT_COMPENSATION,
        g_param_spec_boolean("light-compensation", "Light compensation",
                             "Judge frames under the change of light (exposure, white balance, "
                             "flicker) estimated against the model; off for comparisons, a "
                             "change starts a fresh model",
                             TRUE, playing));
    // The init function takes its starting values from this same call, so the described defaults
    // and those of a new element match.
    const vistrel::TVXRefineOptions refinement = vistrel::DefaultRefineOptions();
    g_object_class_install_property(
        object_class, PROP_REFINE,
        g_param_spec_boolean("refine", "Refine",
                             "Clean the mask before it is put out or merged: specks, holes, "
                             "shadows and a soft edge that follows the frame",
                             TRUE, playing));
    g_object_class_install_property(
        object_class, PROP_MIN_AREA,
        g_param_spec_double("min-area", "Smallest object",
                            "With refine: foreground pieces smaller than this are removed; "
                            "below 1 a share of the picture, from 1 up pixels; 0: none",
                            0.0, G_MAXDOUBLE, refinement.minArea, playing));
    g_object_class_install_property(
        object_class, PROP_FILL_HOLES,
        g_param_spec_double("fill-holes", "Largest hole filled",
                            "With refine: holes inside the foreground smaller than this are "
                            "filled; below 1 a share of the picture, from 1 up pixels; 0: none",
                            0.0, G_MAXDOUBLE, refinement.maxHoleArea, playing));
    g_object_class_install_property(object_class, PROP_SHADOWS,
                                    g_param_spec_enum("shadows", "Shadows",
                                                      "With refine: what becomes of shadows",
                                                      ShadowsType(), kShadowsBackground, playing));
    g_object_class_install_property(
        object_class, PROP_FEATHER,
        g_param_spec_int("feather", "Feather",
                         "With refine: radius in pixels of the soft edge that follows the "
                         "frame's own edges; 0: a hard edge",
                         0, 4096, refinement.feather, playing));
    g_object_class_install_property(
        object_class, PROP_STEADY,
        g_param_spec_int("steady", "Steady frames",
                         "With refine: a foreground pixel turns to background only after its "
                         "input has been background for this many frames in a row (an object "
                         "still shows on its first frame); 0: at once",
                         0, 255, refinement.steadyFrames, playing));

    gst_element_class_set_static_metadata(
        element_class, "Ombrix background subtraction", "Filter/Effect/Video",
        "Learns the background of video and separates the moving foreground: a mask, the "
        "frame composited over a picture, or the frame with the mask as alpha",
        "Mattecast");
    // GstBaseTransform looks its pad templates up by the names "sink" and "src", so neither may be
    // renamed.
    gst_element_class_add_pad_template(
        element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                            gst_caps_from_string(OMBRIX_SINK_CAPS)));
    gst_element_class_add_pad_template(element_class,
                                       gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                            gst_caps_from_string(OMBRIX_SRC_CAPS)));
    gst_type_mark_as_plugin_api(MethodType(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(OutputType(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(ShadowsType(), static_cast<GstPluginAPIFlags>(0));

    trans_class->transform_caps = TransformCaps;
    trans_class->start = Start;
    trans_class->stop = Stop;
    // Replaces the function inherited from GstVideoFilter; Transform calls that one through the
    // parent class once the buffer has passed its test.
    trans_class->transform = Transform;
    // With output=composite, BGR goes in and BGR comes out, so the caps can be equal. Passthrough
    // would then forward the camera frame untouched.
    trans_class->passthrough_on_same_caps = FALSE;
    filter_class->set_info = SetInfo;
    filter_class->transform_frame = TransformFrame;

    GST_DEBUG_CATEGORY_INIT(ombrix_bgsub_debug, "ombrixbgsub", 0, "Ombrix background subtraction");
}

static void gst_ombrix_bgsub_init(GstOmbrixBgsub* self) {
    // Each value here has to equal the default its property describes, so that an element nobody
    // has configured behaves as documented.
    self->method = kDefaultMethod;
    self->learningFrames = kDefaultLearningFrames;
    self->output = kDefaultOutput;
    self->background = nullptr;
    self->backgroundChanged = FALSE;
    self->learning = FALSE;
    self->lightCompensation = TRUE;
    const vistrel::TVXRefineOptions refinement = vistrel::DefaultRefineOptions();
    self->refine = TRUE;
    self->minArea = refinement.minArea;
    self->fillHoles = refinement.maxHoleArea;
    self->shadows = kShadowsBackground;
    self->feather = refinement.feather;
    self->steady = refinement.steadyFrames;
    // Stays null until Start succeeds, and the other callbacks test for that.
    self->matting = nullptr;
    self->inFormat = GST_VIDEO_FORMAT_UNKNOWN;
    self->inWidth = self->inHeight = 0;
}

gboolean gst_ombrix_bgsub_register(GstPlugin* plugin) {
    // Rank NONE keeps automatic plugging from choosing this element; pipelines have to name it as
    // ombrixbgsub.
    return gst_element_register(plugin, "ombrixbgsub", GST_RANK_NONE, GST_TYPE_OMBRIX_BGSUB);
}

gboolean gst_ombrix_register_static(void) {
    // For programs that link the element in instead of loading it as a plug-in. The first call
    // registers, and later or concurrent calls return that first result.
    static gsize done = 0;
    static gboolean registered = FALSE;
    if (g_once_init_enter(&done)) {
        registered = gst_plugin_register_static(
            GST_VERSION_MAJOR, GST_VERSION_MINOR, "ombrix",
            "Mattecast background subtraction with the Ombrix vision plug-in", PluginInit,
            MATTECAST_VERSION, "Proprietary", "mattecast", "Mattecast", "Mattecast");
        // Marked as done even when registration failed, so a failure is not retried within the
        // process.
        g_once_init_leave(&done, 1);
    }
    return registered;
}
