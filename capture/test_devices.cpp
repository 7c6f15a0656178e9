// The test and demo devices of VISTREL_TEST_DEVICES ("Test Camera;Test Camera;Demo
// clip=/path/vtest.avi"): GstDevice objects of their own class, listed, bound and opened
// like the monitor's devices. An entry `Name` is a still videotestsrc picture repeated live
// behind a videobalance (so it has brightness, contrast, hue and saturation controls)
// offering several raw formats and sizes; the n-th such entry shows the pattern smpte, red,
// green, blue (cycling), so two devices of one name can be told apart. An entry `Name=PATH`
// decodes that video file and plays it in a loop, offering the file's own size and decoded
// format.
#include "capture/graph.h"
#include "capture/own_camera.h"

#include <cstdlib>
#include <cstring>

namespace vistrel {

namespace {

struct VxTestDevice {
    GstDevice parent;
    gchar* path; // a demo device's file, else null
    int pattern; // videotestsrc pattern of a test device
};
struct VxTestDeviceClass {
    GstDeviceClass parent_class;
};

GType vx_test_device_get_type();
G_DEFINE_TYPE(VxTestDevice, vx_test_device, GST_TYPE_DEVICE)

void OnDecodedPad(GstElement*, GstPad* pad, gpointer ghost) {
    if (!IsRawVideoPad(pad)) return;
    GstGhostPad* target = GST_GHOST_PAD(ghost);
    TGstPtr<GstPad> current(gst_ghost_pad_get_target(target));
    if (!current) gst_ghost_pad_set_target(target, pad);
}

// filesrc ! decodebin inside a bin whose "src" pad becomes the decoded video.
GstElement* MakeFileBin(const char* name, const char* path) {
    GstElement* bin = gst_bin_new(name);
    GstElement* src = gst_element_factory_make("filesrc", nullptr);
    GstElement* decoder = gst_element_factory_make("decodebin", nullptr);
    if (!src || !decoder) {
        if (src) gst_object_unref(src);
        if (decoder) gst_object_unref(decoder);
        gst_object_unref(bin);
        return nullptr;
    }
    g_object_set(src, "location", path, nullptr);
    gst_bin_add_many(GST_BIN(bin), src, decoder, nullptr);
    gst_element_link(src, decoder);
    GstPad* ghost = gst_ghost_pad_new_no_target("src", GST_PAD_SRC);
    gst_element_add_pad(bin, ghost);
    g_signal_connect(decoder, "pad-added", G_CALLBACK(OnDecodedPad), ghost);
    return bin;
}

// The test patterns are still pictures: videotestsrc draws one frame and imagefreeze repeats
// it live at the negotiated rate, so, like a real camera, the device costs the process
// nothing per frame (a fresh 1080p drawing would take milliseconds of every frame). The
// source has ended after its one frame, so an end of stream sent to the device (as to a
// camera, to stop a recording) enters behind the freeze instead.
struct VxStillBin {
    GstBin parent;
};
struct VxStillBinClass {
    GstBinClass parent_class;
};

GType vx_still_bin_get_type();
G_DEFINE_TYPE(VxStillBin, vx_still_bin, GST_TYPE_BIN)

gboolean vx_still_bin_send_event(GstElement* element, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
        TGstPtr<GstElement> balance(gst_bin_get_by_name(GST_BIN(element), "balance"));
        TGstPtr<GstPad> pad(gst_element_get_static_pad(balance.get(), "sink"));
        return gst_pad_send_event(pad.get(), event); // serialised with the frames
    }
    return GST_ELEMENT_CLASS(vx_still_bin_parent_class)->send_event(element, event);
}

void vx_still_bin_class_init(VxStillBinClass* klass) {
    GST_ELEMENT_CLASS(klass)->send_event = vx_still_bin_send_event;
}

void vx_still_bin_init(VxStillBin*) {}

GstElement* MakeTestBin(const char* name, int pattern) {
    auto* bin = GST_ELEMENT(g_object_new(vx_still_bin_get_type(), "name", name, nullptr));
    GstElement* src = gst_element_factory_make("videotestsrc", "source");
    GstElement* freeze = gst_element_factory_make("imagefreeze", "freeze");
    GstElement* balance = gst_element_factory_make("videobalance", "balance");
    if (!src || !freeze || !balance) {
        for (GstElement* e : {src, freeze, balance})
            if (e) gst_object_unref(e);
        gst_object_unref(bin);
        return nullptr;
    }
    g_object_set(src, "num-buffers", 1, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "pattern", std::to_string(pattern).c_str());
    g_object_set(freeze, "is-live", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(bin), src, freeze, balance, nullptr);
    gst_element_link_many(src, freeze, balance, nullptr);
    TGstPtr<GstPad> out(gst_element_get_static_pad(balance, "src"));
    gst_element_add_pad(bin, gst_ghost_pad_new("src", out.get()));
    return bin;
}

GstElement* vx_test_device_create_element(GstDevice* device, const gchar* name) {
    auto* self = reinterpret_cast<VxTestDevice*>(device);
    return self->path ? MakeFileBin(name, self->path) : MakeTestBin(name, self->pattern);
}

void vx_test_device_finalize(GObject* object) {
    g_free(reinterpret_cast<VxTestDevice*>(object)->path);
    G_OBJECT_CLASS(vx_test_device_parent_class)->finalize(object);
}

void vx_test_device_class_init(VxTestDeviceClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = vx_test_device_create_element;
    G_OBJECT_CLASS(klass)->finalize = vx_test_device_finalize;
}

void vx_test_device_init(VxTestDevice* self) {
    self->path = nullptr;
    self->pattern = 0;
}

// Several formats at several sizes, 30 frames per second, and one format of any size in
// steps of 8.
GstCaps* TestDeviceCaps() {
    GstCaps* caps = gst_caps_new_empty();
    for (const char* format : {"YUY2", "BGRx", "BGR", "NV12", "I420"})
        for (auto [w, h] : {std::pair{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}})
            gst_caps_append_structure(
                caps, gst_structure_new("video/x-raw", "format", G_TYPE_STRING, format, "width",
                                        G_TYPE_INT, w, "height", G_TYPE_INT, h, "framerate",
                                        GST_TYPE_FRACTION, 30, 1, nullptr));
    GstStructure* any = gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "UYVY",
                                          "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    GValue range = G_VALUE_INIT;
    g_value_init(&range, GST_TYPE_INT_RANGE);
    gst_value_set_int_range_step(&range, 160, 1920, 8);
    gst_structure_set_value(any, "width", &range);
    gst_value_set_int_range_step(&range, 120, 1080, 8);
    gst_structure_set_value(any, "height", &range);
    g_value_unset(&range);
    gst_caps_append_structure(caps, any);
    return caps;
}

// The decoded video caps of a file (width, height, format, frame rate); empty caps when the
// file holds no video that decodes within a few seconds.
GstCaps* FileDeviceCaps(const char* path) {
    GstCaps* result = gst_caps_new_empty();
    TGstPtr<GstElement> probe(gst_pipeline_new("probe"));
    GstElement* bin = MakeFileBin("file", path);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!bin || !sink) {
        if (bin) gst_object_unref(bin);
        if (sink) gst_object_unref(sink);
        return result;
    }
    gst_bin_add_many(GST_BIN(probe.get()), bin, sink, nullptr);
    gst_element_link(bin, sink);
    gst_element_set_state(probe.get(), GST_STATE_PAUSED);
    if (gst_element_get_state(probe.get(), nullptr, nullptr, 5 * GST_SECOND) ==
        GST_STATE_CHANGE_SUCCESS) {
        TGstPtr<GstPad> pad(gst_element_get_static_pad(sink, "sink"));
        TGstCapsPtr caps(gst_pad_get_current_caps(pad.get()));
        if (caps && gst_caps_get_size(caps.get()) > 0) {
            const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
            GstStructure* kept = gst_structure_new_empty(gst_structure_get_name(s));
            for (const char* field : {"format", "width", "height", "framerate"})
                if (const GValue* v = gst_structure_get_value(s, field))
                    gst_structure_set_value(kept, field, v);
            gst_caps_append_structure(result, kept);
        }
    }
    gst_element_set_state(probe.get(), GST_STATE_NULL);
    return result;
}

GstDevice* NewTestDevice(const std::string& name, const char* path, int pattern) {
    GstCaps* caps = path ? FileDeviceCaps(path) : TestDeviceCaps();
    auto* device = static_cast<VxTestDevice*>(
        g_object_new(vx_test_device_get_type(), "display-name", name.c_str(), "device-class",
                     "Video/Source", "caps", caps, nullptr));
    gst_caps_unref(caps);
    device->path = path ? g_strdup(path) : nullptr;
    device->pattern = pattern;
    return GST_DEVICE(gst_object_ref_sink(device));
}

} // namespace

std::vector<TGstPtr<GstDevice>> EnumerateVideoDevices() {
    EnsureGStreamer();
    std::vector<TGstPtr<GstDevice>> devices;
    if (const char* list = std::getenv("VISTREL_TEST_DEVICES")) {
        static const int kPatterns[] = {0, 4, 5, 6}; // smpte, red, green, blue
        int tests = 0;
        std::string entries = list;
        size_t start = 0;
        while (start <= entries.size()) {
            size_t end = entries.find(';', start);
            if (end == std::string::npos) end = entries.size();
            const std::string entry = entries.substr(start, end - start);
            start = end + 1;
            if (entry.empty()) continue;
            const size_t eq = entry.find('=');
            if (eq == std::string::npos)
                devices.emplace_back(NewTestDevice(entry, nullptr, kPatterns[tests++ % 4]));
            else
                devices.emplace_back(
                    NewTestDevice(entry.substr(0, eq), entry.substr(eq + 1).c_str(), 0));
        }
    }
    // PipeWire's provider is left out: while this process publishes a node its probe can
    // hang, and it would list that node as a camera. The cameras it would list come from the
    // V4L2 provider it otherwise hides.
    GList* factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_MARGINAL);
    for (GList* f = factories; f; f = f->next) {
        auto* factory = GST_DEVICE_PROVIDER_FACTORY(f->data);
        if (std::strstr(GST_OBJECT_NAME(factory), "pipewire") ||
            !gst_device_provider_factory_has_classes(factory, "Video/Source"))
            continue;
        TGstPtr<GstDeviceProvider> provider(gst_device_provider_factory_get(factory));
        if (!provider) continue;
        GList* found = gst_device_provider_get_devices(provider.get());
        for (GList* item = found; item; item = item->next) {
            TGstPtr<GstDevice> device(GST_DEVICE(item->data)); // takes the list's reference
            if (gst_device_has_classes(device.get(), "Video/Source") &&
                DeviceName(device.get()) != kOwnVirtualCameraName)
                devices.push_back(std::move(device));
        }
        g_list_free(found);
    }
    gst_plugin_feature_list_free(factories);
    return devices;
}

std::string DeviceName(GstDevice* device) {
    gchar* name = gst_device_get_display_name(device);
    std::string result = name ? name : "";
    g_free(name);
    return result;
}

bool DeviceLoops(GstDevice* device) {
    return G_TYPE_CHECK_INSTANCE_TYPE(device, vx_test_device_get_type()) &&
           reinterpret_cast<VxTestDevice*>(device)->path != nullptr;
}

} // namespace vistrel
