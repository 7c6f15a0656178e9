// The events the capture engine delivers to its notify target, the object that stands for
// the window of the view showing the frames. The streaming thread announces VM_CAPTURE_FRAME
// while the engine's FrameNotifyArmed is set; graph events (end of stream, device lost,
// errors) announce VM_CAPTURE_EVENT. Both are QEvents of type QEvent::User + the message
// number, queued at an object of the engine's own and sent from there to the target on the
// engine's thread; they carry only the engine, which is alive while they are handled.
#pragma once

#include <QEvent>

namespace vistrel {

class TVXDirectShow;

inline constexpr int VM_CAPTURE_FRAME = 8044;
inline constexpr int VM_CAPTURE_EVENT = 8045;

class TVXCaptureEvent : public QEvent {
public:
    TVXCaptureEvent(int message, TVXDirectShow* engine)
        : QEvent(static_cast<QEvent::Type>(QEvent::User + message))
        , Message(message)
        , Engine(engine) {}
    // The message number the engine was given for this kind (frame or event).
    const int Message;
    TVXDirectShow* const Engine;
};

} // namespace vistrel
