/*
 * Tests whether a target can take frames and builds the GStreamer bin that delivers them. An empty
 * loopback path selects PipeWire in both steps, so check and bin take the same branch. The check
 * hands nothing to the bin, so a passed check reserves nothing. Either branch ends in one ghost
 * pad, with the query probe on the pad behind it.
 */
#include "virtualcam/camera_sink.h"

#include "virtualcam/loopback_devices.h"
#include "virtualcam/pipewire_daemon.h"

namespace vistrel {

namespace {

// The probe is installed for downstream queries only, so `info` holds a query here. A dropped
// query counts as unanswered upstream, and the producer then allocates its own buffers.
GstPadProbeReturn DropAllocationQuery(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    return GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

} // namespace

// "props" is just the structure's name. The description is quoted because it contains spaces; the
// other values go in bare, so they must stay free of spaces and commas.
std::string CameraStreamProperties() {
    return std::string("props,media.class=") + kCameraMediaClass +
           ",media.role=" + kCameraMediaRole + ",node.name=" + kCameraNodeName +
           ",node.description=\"" + kCameraNodeDescription +
           "\",media.icon-name=" + kCameraIconName;
}

std::string CheckCameraTarget(const TCameraTarget& target) {
    if (!target.IsPipeWire()) return CheckLoopbackDevice(target.loopbackDevice);
    TPipeWireWatch watch;
    return watch.Connect();
}

GstElement* MakeCameraSink(const TCameraTarget& target, std::string& why) {
    const char* factory = target.IsPipeWire() ? "pipewiresink" : "v4l2sink";
    GstElement* sink = gst_element_factory_make(factory, nullptr);
    if (!sink) {
        why = std::string("The GStreamer element ") + factory + " is not installed (" +
              (target.IsPipeWire() ? "gstreamer1.0-pipewire" : "gstreamer1.0-plugins-good") + ")";
        return nullptr;
    }
    GstElement* bin = gst_bin_new("camera-sink");
    GstElement* first = sink;
    if (target.IsPipeWire()) {
        GstStructure* properties =
            gst_structure_from_string(CameraStreamProperties().c_str(), nullptr);
        gst_util_set_object_arg(G_OBJECT(sink), "mode", "provide");
        g_object_set(sink, "client-name", kCameraNodeName, "stream-properties", properties,
                     nullptr);
        // g_object_set does not take over the structure, so it is freed here, as the caps are in
        // the other branch.
        gst_structure_free(properties);
        gst_bin_add(GST_BIN(bin), sink);
    } else {
        // Browsers read loopback cameras in YUY2 most reliably.
        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        GstCaps* caps = gst_caps_from_string("video/x-raw,format=YUY2");
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        g_object_set(sink, "device", target.loopbackDevice.c_str(), nullptr);
        gst_bin_add_many(GST_BIN(bin), convert, filter, sink, nullptr);
        gst_element_link_many(convert, filter, sink, nullptr);
        first = convert;
    }
    g_object_set(sink, "sync", FALSE, nullptr);
    GstPad* input = gst_element_get_static_pad(first, "sink");
    gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, DropAllocationQuery, nullptr,
                      nullptr);
    // The ghost pad holds its own reference to `input`, so the one from gst_element_get_static_pad
    // is released afterwards.
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", input));
    gst_object_unref(input);
    return bin;
}

} // namespace vistrel
