// The GStreamer plug-in module "ombrix" (libgstombrix.so): the element ombrixbgsub.
#include "gst/ombrix_bgsub.h"

// The source module GStreamer records for the plug-in.
#define PACKAGE "mattecast"

namespace {

gboolean PluginInit(GstPlugin* plugin) {
    return gst_ombrix_bgsub_register(plugin);
}

} // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ombrix,
                  "Mattecast background subtraction with the Ombrix vision plug-in", PluginInit,
                  MATTECAST_VERSION, "Proprietary", "mattecast", "Mattecast")
