// Device controls: the device's V4L2 video inputs stand for the crossbar, the tuner of a
// tuner input for the TV tuner (through the ioctls on the file descriptor v4l2src opened),
// and the controls of GstColorBalance (brightness, contrast, hue, saturation and what else
// the driver offers) for the property pages, which the capture dialogs library shows.
#include "capture/graph.h"

#include <gst/video/colorbalance.h>

#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace vistrel {

namespace {

std::atomic<TVXDeviceDialogPresenter> gPresenter{nullptr};

// The element of `iface` in the device's element (itself, or one inside its bin).
TGstPtr<GstElement> FindInterface(GstElement* element, GType iface) {
    if (!element) return nullptr;
    if (G_TYPE_CHECK_INSTANCE_TYPE(element, iface))
        return TGstPtr<GstElement>(GST_ELEMENT(gst_object_ref(element)));
    if (GST_IS_BIN(element))
        return TGstPtr<GstElement>(gst_bin_get_by_interface(GST_BIN(element), iface));
    return nullptr;
}

int Ioctl(int fd, unsigned long request, void* arg) {
    int result;
    do result = ioctl(fd, request, arg);
    while (result == -1 && errno == EINTR);
    return result;
}

// The V4L2 file descriptor of the graph's source (-1 when it is no open V4L2 device).
int DeviceFd(const TVXGraph* graph) {
    if (!graph || !graph->Source) return -1;
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(graph->Source), "device-fd")) return -1;
    int fd = -1;
    g_object_get(graph->Source, "device-fd", &fd, nullptr);
    return fd;
}

// The tuner of the current input, or -1.
int CurrentTuner(int fd) {
    v4l2_input input{};
    if (fd < 0 || Ioctl(fd, VIDIOC_G_INPUT, &input.index) != 0) return -1;
    if (Ioctl(fd, VIDIOC_ENUMINPUT, &input) != 0) return -1;
    return input.type == V4L2_INPUT_TYPE_TUNER ? static_cast<int>(input.tuner) : -1;
}

// A TV tuner's sound: the last audio input named as the tuner's becomes the current one.
void RouteTunerAudio(int fd) {
    v4l2_audio chosen{};
    bool found = false;
    for (v4l2_audio audio{}; Ioctl(fd, VIDIOC_ENUMAUDIO, &audio) == 0; ++audio.index) {
        std::string name(reinterpret_cast<const char*>(audio.name));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name.find("tuner") != std::string::npos) {
            chosen = audio;
            found = true;
        }
    }
    if (found) Ioctl(fd, VIDIOC_S_AUDIO, &chosen);
}

} // namespace

void SetDeviceDialogPresenter(TVXDeviceDialogPresenter presenter) {
    gPresenter = presenter;
}

void TVXDirectShow::RefillCrossbarInputs() {
    crossbarInputs_.clear();
    const int fd = DeviceFd(graph_.get());
    if (fd < 0) return;
    for (v4l2_input input{}; Ioctl(fd, VIDIOC_ENUMINPUT, &input) == 0; ++input.index)
        crossbarInputs_.emplace_back(reinterpret_cast<const char*>(input.name));
    if (CurrentTuner(fd) >= 0) RouteTunerAudio(fd);
}

int TVXDirectShow::CrossbarInput() {
    TVXFPExceptionsDisabler guard;
    const int fd = DeviceFd(graph_.get());
    if (fd < 0) return 0;
    int index = -1;
    return Ioctl(fd, VIDIOC_G_INPUT, &index) == 0 ? index : -1;
}

void TVXDirectShow::SetCrossbarInput(int index) {
    TVXFPExceptionsDisabler guard;
    const int fd = DeviceFd(graph_.get());
    if (fd >= 0) Ioctl(fd, VIDIOC_S_INPUT, &index);
}

void TVXDirectShow::TuneChannel(int channel) {
    TVXFPExceptionsDisabler guard;
    const int fd = DeviceFd(graph_.get());
    const int tuner = CurrentTuner(fd);
    if (tuner < 0) return;
    // The channel number is the frequency in the tuner's own units (62.5 kHz steps).
    v4l2_frequency frequency{};
    frequency.tuner = static_cast<uint32_t>(tuner);
    frequency.type = V4L2_TUNER_ANALOG_TV;
    frequency.frequency = static_cast<uint32_t>(channel);
    Ioctl(fd, VIDIOC_S_FREQUENCY, &frequency);
}

bool TVXDirectShow::HasSignal() {
    TVXFPExceptionsDisabler guard;
    const int fd = DeviceFd(graph_.get());
    const int tuner = CurrentTuner(fd);
    if (tuner < 0) return false;
    v4l2_tuner info{};
    info.index = static_cast<uint32_t>(tuner);
    return Ioctl(fd, VIDIOC_G_TUNER, &info) == 0 && info.signal > 0;
}

std::vector<TVXDirectShow::TVXControl> TVXDirectShow::DeviceControls(TVXDeviceDialogKind kind) {
    std::vector<TVXControl> controls;
    if (!graph_ || kind != ddVideoSource) return controls;
    TVXFPExceptionsDisabler guard;
    auto balance = FindInterface(graph_->Source, GST_TYPE_COLOR_BALANCE);
    if (!balance) return controls;
    GstColorBalance* cb = GST_COLOR_BALANCE(balance.get());
    for (const GList* c = gst_color_balance_list_channels(cb); c; c = c->next) {
        auto* channel = GST_COLOR_BALANCE_CHANNEL(c->data);
        controls.push_back({channel->label ? channel->label : "", channel->min_value,
                            channel->max_value, gst_color_balance_get_value(cb, channel)});
    }
    return controls;
}

void TVXDirectShow::SetDeviceControl(TVXDeviceDialogKind kind, const std::string& name, int value) {
    if (!graph_ || kind != ddVideoSource) return;
    TVXFPExceptionsDisabler guard;
    auto balance = FindInterface(graph_->Source, GST_TYPE_COLOR_BALANCE);
    if (!balance) return;
    GstColorBalance* cb = GST_COLOR_BALANCE(balance.get());
    for (const GList* c = gst_color_balance_list_channels(cb); c; c = c->next) {
        auto* channel = GST_COLOR_BALANCE_CHANNEL(c->data);
        if (channel->label && name == channel->label)
            gst_color_balance_set_value(cb, channel,
                                        std::clamp(value, channel->min_value, channel->max_value));
    }
}

bool TVXDirectShow::ShowDeviceDialog(TVXDeviceDialogKind kind, TVXDialogTarget target,
                                     bool queryOnly) {
    TVXFPExceptionsDisabler guard;
    if (!IsConnected()) OpenGraph();
    // The object whose pages are asked for.
    GstElement* object = nullptr;
    switch (kind) {
    case ddVideoSource: object = graph_->Source ? graph_->Source : graph_->FileSource; break;
    case ddFileSource: object = graph_->FileSource; break;
    case ddCrossbar: object = crossbarInputs_.empty() ? nullptr : graph_->Source; break;
    case ddTuner:
        object = CurrentTuner(DeviceFd(graph_.get())) >= 0 ? graph_->Source : nullptr;
        break;
    }
    if (!object) return false;
    bool offers = false;
    if (target == dtFilter)
        offers = kind == ddVideoSource ? FindInterface(object, GST_TYPE_COLOR_BALANCE) != nullptr
                                       : kind != ddFileSource;
    else if (target == dtOutputPin)
        offers = object == graph_->Source && graph_->StreamConfig; // the stream format
    if (!offers) return false;
    if (queryOnly) return true;
    const TVXDeviceDialogPresenter presenter = gPresenter.load();
    return presenter && presenter(*this, kind, target);
}

} // namespace vistrel
