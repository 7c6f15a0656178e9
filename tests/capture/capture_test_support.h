// Shared pieces of the capture tests: the application object, the test devices, a headless
// notify receiver that handles frame and graph events as a view does, and waiting helpers.
#pragma once

#include "capture/capture_events.h"
#include "capture/direct_show.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QObject>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vistrel::capture_test {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "capture_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app =
        QCoreApplication::instance() ? nullptr : new QApplication(argc, argv);
    (void)app;
    return *static_cast<QApplication*>(QCoreApplication::instance());
}

// Lists `devices` as the test devices of engines created afterwards.
inline void UseTestDevices(const std::string& devices) {
    setenv("VISTREL_TEST_DEVICES", devices.c_str(), 1);
}

// Processes events until `done` or `ms` milliseconds passed.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Handles the engine's events as the view does: a frame event disarms the engine, runs
// OnFrame and re-arms; a graph event runs OnGraphEvent, else takes and drops one event.
class TReceiver : public QObject {
public:
    int Frames = 0;
    int GraphEvents = 0;
    std::function<void(TVXDirectShow&)> OnFrame;
    std::function<void(TVXDirectShow&)> OnGraphEvent;

    bool event(QEvent* e) override {
        if (e->type() == QEvent::User + VM_CAPTURE_FRAME) {
            auto* engine = static_cast<TVXCaptureEvent*>(e)->Engine;
            engine->FrameNotifyArmed = false;
            ++Frames;
            if (engine->IsConnected() && OnFrame) OnFrame(*engine);
            engine->FrameNotifyArmed = true;
            return true;
        }
        if (e->type() == QEvent::User + VM_CAPTURE_EVENT) {
            auto* engine = static_cast<TVXCaptureEvent*>(e)->Engine;
            ++GraphEvents;
            if (!engine->IsConnected()) return true;
            int code = 0;
            if (OnGraphEvent)
                OnGraphEvent(*engine);
            else
                engine->TakeGraphEvent(code);
            return true;
        }
        return QObject::event(e);
    }
};

// The demo clip of the test data, or "" when it was not fetched.
inline std::string DemoClip() {
    const std::string path =
        std::string(MATTECAST_TESTDATA) + "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    return std::filesystem::exists(path) ? path : std::string();
}

} // namespace vistrel::capture_test
