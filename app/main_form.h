// TMainForm: the program's main window. Its creation handler locates, loads and checks the
// vision plug-in (refusing to run without it), labels the window with the plug-in's
// version, reads the replacement background "torre.jpg" from the working folder and
// obtains the subtractor; the frame pipeline (frame_pipeline.cpp) runs in its handlers.
// GUI thread only.
#pragma once

#include <cstdint>
#include <memory>

#include <QSettings>
#include <QString>
#include <QWidget>

#include "app/ombrix_path.h"
#include "gst/background_choice.h"
#include "settings/ombrix_interfaces.h"
#include "settings/ombrix_ptr.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace vistrel {

class TVXMaskRefiner;
class TVistrelView;
class TVXBitmap;
class TVXDirectShow;
class TVideoInputForm;
class TCameraPublisher;

// The application's title, shown on the task bar and in message boxes.
inline constexpr const char* kApplicationTitle = "Ombrix Background Subtraction Demo";
// The design-time caption before " - " and the project's page.
inline constexpr const char* kMainCaption = "Background Subtractor Demo";
// The refusal shown when no usable vision plug-in is found; the project's page follows.
inline constexpr const char* kPluginRequiredMessage =
    "This application requires the ombrix.dll plug-in, v10.0.0.0. Please download it from: ";
// The learning phase: frames 1 to 199 learn, from frame 200 on the model is frozen.
inline constexpr int kLearningFrames = 200;

// The project's own page (its README), for the caption and the refusal message.
QString ProjectPage();

// Where the program remembers its own choices (QSettings organisation and application), and
// the key of the "Refine mask" box.
inline constexpr const char* kSettingsOrganisation = "Mattecast";
inline constexpr const char* kSettingsApplication = "Mattecast";
inline constexpr const char* kRefineMaskKey = "RefineMask";
// The virtual camera's keys: whether it is on, and where it publishes ("PipeWire" or a
// loopback device's path).
inline constexpr const char* kVirtualCameraEnabledKey = "VirtualCamera/Enabled";
inline constexpr const char* kVirtualCameraTargetKey = "VirtualCamera/Target";

// The program's own settings (not the library's key of installation folders).
inline QSettings ProgramSettings() {
    return QSettings(kSettingsOrganisation, kSettingsApplication);
}

class TMainForm : public QWidget {
public:
    // Builds the window and runs FormCreate, which looks for the plug-in around the program
    // folder of `places`. The video source dialog is attached later (SetVideoInputForm), as
    // the program creates it after this window.
    explicit TMainForm(const TPluginPlaces& places = TPluginPlaces::Current());
    ~TMainForm() override;

    void SetVideoInputForm(TVideoInputForm* form) { videoInputForm_ = form; }
    TVideoInputForm* VideoInputForm() const { return videoInputForm_; }

    // FormCreate asked the application to terminate (no usable plug-in).
    bool TerminateRequested() const { return terminateRequested_; }
    // The capture engine of the source view.
    TVXDirectShow& Engine();

    // Components, named as on the form.
    QLabel* Label1;
    TVistrelView* VXNSource;
    QPushButton* Button1;
    QPushButton* CaptureButton;
    QLabel* Label4;
    QLabel* lblLearning;
    QLabel* Label7;
    QComboBox* cmbAlgorithm;
    QLabel* Label5;
    TVistrelView* VXNBackground;
    // Beyond the described window: the kind of replacement background (items in the order
    // of TVXBackgroundKind: picture, blur, video, colour), above the background's label.
    QComboBox* cmbBackground;
    QLabel* Label3;
    TVistrelView* VXNMask;
    QLabel* Label2;
    TVistrelView* VXNOutput;
    // Beyond the described window: "Refine mask", below the algorithm list, off unless the
    // user turned it on (remembered). On, the mask view shows the refined matte
    // (proc/refine_mask.h with DefaultRefineOptions) and the composite is merged through it.
    QCheckBox* chkRefineMask;
    // Beyond the described window: "Virtual camera", right of "Video Input", off unless the
    // user turned it on (remembered). On, every composite (VXNOutput's bitmap) is published
    // as a camera call programs can pick: the PipeWire node "Mattecast", or the loopback
    // device chosen in cmbCameraTarget below it.
    QCheckBox* chkVirtualCamera;
    QComboBox* cmbCameraTarget;

    // Handlers; those of controls run under the application's exception display, the
    // frame and graph handlers under the view's.
    void Button1Click();
    void CaptureButtonClick();
    void cmbAlgorithmChange();
    void chkRefineMaskClick();
    // Turns the virtual camera on or off and remembers it; a target that cannot take frames
    // is named in the status line and the box unchecks itself.
    void chkVirtualCameraClick();
    // Another target: remembered, and the camera moves there while it is on.
    void cmbCameraTargetChange();
    // Refills cmbCameraTarget: "PipeWire", then the loopback devices found now, keeping the
    // current choice where it is still there.
    void FillCameraTargets();
    // The publisher while the virtual camera is on, else null.
    TCameraPublisher* VirtualCamera() const { return camera_.get(); }
    void VXNSourceDShowNewFrame();
    // Graph events of the source view's engine: a lost device or a stream that ended or
    // failed puts the toggle up and says so in the status line.
    void VXNSourceDShowEvent();
    // The kind chosen in cmbBackground: applied, and remembered when it could be applied
    // (a video without a remembered file asks for one first).
    void cmbBackgroundChange();
    // A file dropped on the background view or chosen in its file dialog: a picture or a
    // video by its content, applied and remembered. Raises with the reason for a file that
    // is neither; the previous background stays then.
    void UseBackgroundFile(const std::string& path);
    // The double-click on the background view: a file dialog, or for the colour kind a
    // colour dialog.
    void BackgroundDoubleClick();
    // The kind of background the pipeline puts behind the foreground.
    TVXBackgroundKind BackgroundKind() const { return backgroundKind_; }

    // Pipeline state, for tests and benchmarks.
    int32_t FrameCount() const { return frameCount_; }
    double LastLearningRate() const { return lastRate_; }
    ombrix::TOmbrixBackgroundSubtractor* Subtractor() const { return subtractor_.Get(); }

private:
    void BuildComponents();
    void FormCreate(const TPluginPlaces& places);
    void SetUpAlgorithm();
    // Puts the toggle up and closes the capture (a start that failed or a lost device).
    void StopCapture();
    // Starts publishing at the chosen target; false (with the reason in the status line and
    // the box unchecked) when it cannot.
    bool StartVirtualCamera();
    void StopVirtualCamera();
    // The stream's declared frame rate for the camera (30 when it declares none).
    void ReadCameraRate();
    // A failure the publisher's thread reported, handled on the GUI thread.
    void VirtualCameraFailed(const QString& message);
    // Shows a sentence in the status line (Label4), cut short with "..." where it would reach
    // the background's column, and whole in the line's tool tip.
    void ShowStatus(const QString& text);
    // The background at the frame's size (nearest neighbour), or null without one. The
    // resampled picture is kept while the background and the frame size stay the same.
    TVXBitmap* FittedBackground(int width, int height);
    // The background for the frame in `source`: the picture kind as described, the other
    // kinds from `background_`; null when there is none (a failure is shown in the status
    // line).
    TVXBitmap* FrameBackground(TVXBitmap& source);
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Applies a choice (the picture kind into VXNBackground's bitmap, the others through
    // `background_`) and shows it; with `remember` the settings keep it for the next start.
    // Raises with the reason; the previous background stays then.
    void ApplyBackground(const TVXBackgroundChoice& choice, bool remember);
    // The remembered choice, if one was saved; false when none was.
    bool RememberedBackground(TVXBackgroundChoice& choice) const;

    TVideoInputForm* videoInputForm_ = nullptr;
    TOmbrixPtr<ombrix::TOmbrixBackgroundSubtractor> subtractor_;
    int32_t frameCount_ = 0;
    double lastRate_ = 0.0;
    std::unique_ptr<TVXMaskRefiner> refiner_;
    std::unique_ptr<TVXBitmap> backgroundFit_;
    uint64_t backgroundFitChange_ = 0;
    bool terminateRequested_ = false;
    TVXBackgroundKind backgroundKind_ = TVXBackgroundKind::Picture;
    TVXBackground background_;
    std::unique_ptr<TCameraPublisher> camera_;
    // The stream's frames per second as a fraction, read when capture starts.
    int cameraRateN_ = 30, cameraRateD_ = 1;
};

} // namespace vistrel
