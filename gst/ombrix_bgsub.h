// ombrixbgsub: a GStreamer video filter that separates the moving foreground of raw video
// (BGRx, BGR or GRAY8, any size and rate) with the vision plug-in and puts out the mask
// (GRAY8: 0 background, 127 shadow, 255 foreground), the frame composited over a
// background picture (BGR), or the frame with the mask as alpha (BGRA). The work is done by
// TVXFrameMatting (gst/frame_matting.h); this is the GStreamer glue around it.
//
// Properties: method (mog, mog2, knn, gmg), learning-frames, output (mask, composite,
// matte; changeable up to READY, a later change is refused with a warning), background (a
// picture or video file, blur, blur:N or #rrggbb, gst/background_choice.h; one that cannot be
// read fails the start, and, named while the stream runs,
// gives a warning and keeps the picture before it), light-compensation (on by default); the
// mask refinement before every output: refine (on by default), min-area, fill-holes, shadows
// (background, keep), feather, steady. A new size or format starts a fresh model; so does a new
// method.
#pragma once

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define GST_TYPE_OMBRIX_BGSUB (gst_ombrix_bgsub_get_type())
G_DECLARE_FINAL_TYPE(GstOmbrixBgsub, gst_ombrix_bgsub, GST, OMBRIX_BGSUB, GstVideoFilter)

// Registers the element "ombrixbgsub" with `plugin`.
gboolean gst_ombrix_bgsub_register(GstPlugin* plugin);

// Registers the plug-in "ombrix" with this process's registry, for programs that link the
// element rather than load it from a plug-in folder. Safe to call more than once.
gboolean gst_ombrix_register_static(void);

G_END_DECLS
