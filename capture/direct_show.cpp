// The engine's life, device listing and binding, the format choice and the format queries.
#include "capture/direct_show.h"

#include "capture/capture_events.h"
#include "capture/graph.h"
#include "settings/errors.h"

#include <mutex>

namespace vistrel {

// Every engine's constructor calls this. The first call initialises the library, and a call made
// meanwhile on another thread waits until that is done.
void EnsureGStreamer() {
    static std::once_flag once;
    std::call_once(once, [] {
        TVXFPExceptionsDisabler guard;
        gst_init_check(nullptr, nullptr, nullptr);
    });
}

// The code is printed as eight hexadecimal digits, padded with zeros: E_FAIL appears as $80004005.
void RaiseConnectionFailed(const std::string& message, uint32_t code) {
    throw EVXException(
        Format("DirectShow connection failed: %s (HRESULT $%.8X)", message.c_str(), code));
}

TVXDirectShow::TVXDirectShow()
    : receiver_(std::make_unique<TVXReceiver>(*this)) {
    EnsureGStreamer();
}

TVXDirectShow::~TVXDirectShow() {
    // The graph's threads end here; the events still waiting go with the receiver object.
    CloseGraph();
    TVXFPExceptionsDisabler guard;
    // Released here rather than with the other members, so that letting go of the device still
    // happens under the guard.
    binding_.reset();
}

// --- devices and formats ---

const std::vector<std::string>& TVXDirectShow::ListVideoDevices() {
    // An empty result is not remembered: the next call enumerates again. Once names are found the
    // list stays fixed, so positions such as boundIndex_ keep their meaning.
    if (deviceNames_.empty()) {
        TVXFPExceptionsDisabler guard;
        for (const auto& device : EnumerateVideoDevices())
            deviceNames_.push_back(DeviceName(device.get()));
    }
    return deviceNames_;
}

// The index only selects a name; the devices are then enumerated afresh and those with that name
// are counted. With the list "Cam", "Cam", "Tuner", index 1 and instance 0 bind the first "Cam",
// and instance 1 the second.
void TVXDirectShow::SelectVideoDevice(int index, int instance, int width, int height,
                                      const std::string& subtypeName, uint32_t bitRate) {
    TVXFPExceptionsDisabler guard;
    if (index < 0) {
        binding_.reset();
        boundIndex_ = boundInstance_ = -1;
        return;
    }
    const std::vector<std::string>& names = ListVideoDevices();
    if (index >= static_cast<int>(names.size())) return;
    const std::string& name = names[index];
    // Binding the bound device again reaches the same camera, which keeps the format chosen
    // for it.
    TGstStructurePtr kept;
    // The format has to be moved out before the reset below, which destroys the binding that owns
    // it.
    if (binding_ && boundIndex_ == index && boundInstance_ == instance)
        kept = std::move(binding_->Chosen);
    // From here the old device is let go. If the search finds no match, the engine stays unbound
    // with both positions at -1.
    binding_.reset();
    boundIndex_ = boundInstance_ = -1;
    int matches = 0;
    for (auto& device : EnumerateVideoDevices()) {
        if (DeviceName(device.get()) != name) continue;
        if (matches++ == instance) {
            binding_ = std::make_unique<TVXBinding>();
            binding_->Device = std::move(device);
            binding_->Chosen = std::move(kept);
            boundIndex_ = index;
            boundInstance_ = instance;
            break;
        }
    }
    // An unknown subtype name raises from here, after the binding is complete, so the device stays
    // bound with the format it had.
    if (binding_) ApplyFormat(width, height, subtypeName, bitRate);
}

bool TVXDirectShow::HasVideoDevice() const {
    return binding_ != nullptr;
}

namespace {

// A size a capability of granularity `step` can deliver (a size off the steps would fail to
// negotiate when the stream starts).
bool OnStep(int size, int smallest, int step) {
    // With smallest 160 and step 16, 176 is accepted and 170 is not. A step of 0 or 1 accepts any
    // size and keeps the remainder from dividing by zero.
    return step <= 1 || (size - smallest) % step == 0;
}

} // namespace

// Returns the position of the best capability for the size, or -1. One pass keeps two rankings,
// and a winner of the preferred subtype beats the overall winner even at a lower bit rate. A
// requested subtype switches the preference off.
int ChooseCapability(const std::vector<TVXCapability>& caps, int width, int height,
                     const TVXGuid* requested, const TVXGuid* preferred, uint32_t bitRate) {
    // The bit rate ranks candidates: a requested rate must match (the last match wins);
    // otherwise the first with the strictly highest rate wins.
    struct TRanking {
        int winner = -1;
        uint32_t best = 0;
        // With no rate wanted, rates 100, 300, 300 make the second win, as an equal rate does not
        // displace it. With 200 wanted none of them matches and the winner stays -1.
        void Offer(int i, uint32_t rate, uint32_t wanted) {
            if (wanted > 0) {
                if (rate == wanted) winner = i;
            } else if (winner < 0 || rate > best) {
                winner = i;
                best = rate;
            }
        }
    } overall, preferredRank;

    // RefillFormats cuts its list at the same number, so a capability beyond the listed ones is
    // not chosen.
    const int count = std::min(static_cast<int>(caps.size()), 4096);
    for (int i = 0; i < count; ++i) {
        const TVXVideoFormat& f = caps[i].Format;
        // A default size pins the capability to that size: with default 640 x 480 it is no
        // candidate for 320 x 240, even if its range covers it.
        const bool candidate = f.SmallestWidth <= width && width <= f.LargestWidth &&
                               f.SmallestHeight <= height && height <= f.LargestHeight &&
                               (f.DefaultWidth == 0 || f.DefaultWidth == width) &&
                               (f.DefaultHeight == 0 || f.DefaultHeight == height) &&
                               OnStep(width, f.SmallestWidth, f.WidthStep) &&
                               OnStep(height, f.SmallestHeight, f.HeightStep) &&
                               (!requested || SameSubtype(caps[i].Subtype, *requested));
        if (!candidate) continue;
        overall.Offer(i, f.BitsPerSecond, bitRate);
        if (!requested && preferred && caps[i].Subtype == *preferred)
            preferredRank.Offer(i, f.BitsPerSecond, bitRate);
    }
    return preferredRank.winner >= 0 ? preferredRank.winner : overall.winner;
}

void TVXDirectShow::ApplyFormat(int width, int height, const std::string& subtypeName,
                                uint32_t bitRate) {
    // This comes before the name is looked at, so without a size even an unknown subtype name
    // raises nothing.
    if (width == 0 || height == 0) return;
    TGstCapsPtr caps(gst_device_get_caps(binding_->Device.get()));
    if (!caps) return; // no output
    std::vector<TVXCapability> caps_list = CapabilitiesOf(caps.get());
    if (caps_list.empty()) return; // no format interface

    TVXGuid requested;
    const bool named = !subtypeName.empty();
    if (named && !NameToSubtype(subtypeName, requested))
        throw EVXException(Format("Unknown video format: \"%s\"", subtypeName.c_str()));
    // Without a name, the subtype of the format the device has now is preferred.
    std::vector<TVXCapability> current;
    if (!named)
        current =
            CapabilitiesOf(StreamCapsFor(binding_->Device.get(), binding_->Chosen.get()).get());
    // Points into `current`, which therefore has to live until the choice is made.
    const TVXGuid* preferred = current.empty() ? nullptr : &current.front().Subtype;

    const int winner = ChooseCapability(caps_list, width, height, named ? &requested : nullptr,
                                        preferred, bitRate);
    // Without a match the binding keeps the format it had, and the caller is not told.
    if (winner < 0) return;
    // The chosen capability becomes the stream's caps, its size fixed to the request.
    GstStructure* chosen = gst_structure_copy(caps_list[winner].Structure.get());
    gst_structure_set(chosen, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
    binding_->Chosen.reset(chosen);
}

const TVXVideoFormat& TVXDirectShow::FormatEntry(int index) const {
    if (index < 0 || index >= FormatCount()) throw EVXException(vxmIndexOutOfBounds, index);
    return formats_[index];
}

void TVXDirectShow::RefillFormats() {
    // Cleared before the checks, so a graph without a stream format, or no graph, leaves an empty
    // list instead of the previous device's. References from FormatEntry end here.
    formats_.clear();
    if (!graph_ || !graph_->StreamConfig || !binding_) return;
    TGstCapsPtr caps(gst_device_get_caps(binding_->Device.get()));
    std::vector<TVXCapability> caps_list = CapabilitiesOf(caps.get());
    if (caps_list.size() > 4096) caps_list.resize(4096);
    for (TVXCapability& cap : caps_list) formats_.push_back(std::move(cap.Format));
}

bool TVXDirectShow::QueryActiveFormat(int& width, int& height, std::string& formatName) {
    width = height = 0;
    formatName.clear();
    if (!graph_) return false;
    TVXFPExceptionsDisabler guard;
    int64_t frameTime = 0;
    TGstCapsPtr caps = ActiveCaps(*graph_);
    // The size is filled in first and the name only for a graph with StreamConfig; otherwise the
    // result can be true with an empty name.
    if (VideoCapsGeometry(caps.get(), width, height, frameTime) && graph_->StreamConfig)
        formatName = SubtypeNameOf(gst_caps_get_structure(caps.get(), 0));
    return width > 0 && height > 0;
}

// --- the I/O component's engine ---

TVXDirectShow& CaptureEngine(TVistrelIO& io) {
    // The component owns the engine. The cast below is unchecked, so this slot must hold nothing
    // but a TVXDirectShow.
    if (!io.CaptureEngine) io.CaptureEngine = std::make_unique<TVXDirectShow>();
    auto& engine = static_cast<TVXDirectShow&>(*io.CaptureEngine);
    // A receiver already attached is left in place. Because a destroyed one reads as none, the
    // next access after that attaches the current view's.
    if (!engine.NotifyWindow() && io.AttachedVistrel())
        if (QObject* receiver = io.AttachedVistrel()->IOViewReceiver())
            engine.AttachNotifyWindow(receiver, VM_CAPTURE_FRAME, VM_CAPTURE_EVENT);
    return engine;
}

} // namespace vistrel
