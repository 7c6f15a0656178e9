// TVistrelView as the capture engine's notify target: frame and graph events posted by the
// engine's threads arrive here, on the GUI thread.
#include "view/vistrel_view.h"

#include "capture/capture_events.h"
#include "capture/direct_show.h"

#include <QtGlobal>

#include <exception>

namespace vistrel {

void TVistrelView::HandleCaptureEvent(TVXCaptureEvent& e) {
    TVXDirectShow* engine = e.Engine;
    // Events are posted only to an attached view, and the engine detaches before it goes.
    if (e.Message == VM_CAPTURE_FRAME) {
        if (engine) engine->FrameNotifyArmed = false;
        // The notification is armed again however the handler ends; its exception is
        // reported and goes no further, as Qt does with exceptions from event handlers. A
        // handler may let the engine go (a new device, a closed source): only the engine the
        // view still holds is re-armed; a new one starts armed.
        struct Rearm {
            TVistrelView& view;
            TVXDirectShow* engine;
            ~Rearm() {
                if (engine && view.io_ && view.io_->CaptureEngine.get() == engine)
                    engine->FrameNotifyArmed = true;
            }
        } rearm{*this, engine};
        try {
            if (engine && engine->IsConnected() && OnDShowNewFrame) OnDShowNewFrame(*this);
        } catch (const std::exception& ex) {
            qWarning("Frame handler failed: %s", ex.what());
        } catch (...) {
            qWarning("Frame handler failed");
        }
        return;
    }
    try {
        if (!engine || !engine->IsConnected()) return;
        if (OnDShowEvent) {
            OnDShowEvent(*this);
        } else {
            int code = 0;
            (void)engine->TakeGraphEvent(code);
        }
    } catch (const std::exception& ex) {
        qWarning("Graph event handler failed: %s", ex.what());
    } catch (...) {
        qWarning("Graph event handler failed");
    }
}

void TVistrelView::DetachCaptureEngine() {
    if (!io_) return;
    if (auto* engine = dynamic_cast<TVXDirectShow*>(io_->CaptureEngine.get()))
        engine->AttachNotifyWindow(nullptr, 0, 0);
}

} // namespace vistrel
