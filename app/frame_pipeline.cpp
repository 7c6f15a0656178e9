// The frame pipeline of the main window: the capture toggle, the algorithm set-up and the
// per-frame handler that subtracts, composites and shows the three live pictures.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "app/main_form.h"
#include "app/video_input_form.h"
#include "bitmaps/bitmap.h"
#include "bitmaps/ombrix_exchange.h"
#include "capture/direct_show.h"
#include "proc/refine_mask.h"
#include "proc/vistrel_proc.h"
#include "settings/plugin_loaders.h"
#include "view/vistrel_view.h"
#include "virtualcam/camera_publisher.h"

namespace vistrel {

void TMainForm::CaptureButtonClick() {
    TVXDirectShow& engine = Engine();
    if (CaptureButton->isChecked()) {
        if (videoInputForm_) videoInputForm_->ApplyDeviceChoice();
        if (!engine.IsConnected()) CaptureButton->setChecked(false);
    }
    if (CaptureButton->isChecked()) {
        int width = 0, height = 0;
        std::string formatName;
        (void)engine.QueryActiveFormat(width, height, formatName);
        Label4->setText(
            QString::asprintf("Capturing at %dx%d %s", width, height, formatName.c_str()));
        Label4->setToolTip({}); // a virtual camera's sentence no longer applies
        Label4->adjustSize();
        frameCount_ = 0;
        refiner_->Reset();
        if (camera_) ReadCameraRate();
        (void)engine.StartGraph();
        SetUpAlgorithm();
    } else if (videoInputForm_) {
        videoInputForm_->CloseCapture();
    }
}

void TMainForm::SetUpAlgorithm() {
    if (!subtractor_) return;
    ombrix::TOmbrixBackgroundSubtractor& s = *subtractor_.Get();
    switch (cmbAlgorithm->currentIndex()) {
    case 0: CheckPluginStatus(s.ConfigureMOG(200, 5, 0.7, 0.0), "ConfigureMOG"); break;
    case 1:
        CheckPluginStatus(s.ConfigureMOG2(500, 16.0, ombrix::kOmbrixTrue), "ConfigureMOG2");
        break;
    case 2:
        CheckPluginStatus(s.ConfigureKNN(500, 400.0, ombrix::kOmbrixTrue), "ConfigureKNN");
        break;
    case 3: CheckPluginStatus(s.ConfigureGMG(120, 0.8), "ConfigureGMG"); break;
    default: break; // nothing selected
    }
}

void TMainForm::cmbAlgorithmChange() {
    SetUpAlgorithm();
    frameCount_ = 0;
    refiner_->Reset();
}

void TMainForm::VXNSourceDShowNewFrame() {
    ++frameCount_;
    TVXBitmap* source = VXNSource->VXBitmap();
    Engine().CopyFrameTo(source, true);

    double rate = 0.0;
    if (frameCount_ < kLearningFrames) {
        rate = -1.0;
        lblLearning->setVisible((frameCount_ & 16) == 0);
    } else {
        lblLearning->setVisible(false);
    }
    lastRate_ = rate;

    // Without a subtractor (start-up stopped early) the frames are shown unprocessed.
    // The shared image and the mask are released on every way out of this handler.
    TOmbrixPtr<ombrix::TOmbrixImage> image;
    if (subtractor_) image = ShareAsOmbrixImage(*source, false);
    if (image) {
        TOmbrixPtr<ombrix::TOmbrixImage> mask;
        CheckPluginStatus(subtractor_->ProcessFrame(image.Get(), rate, mask.Put()), "ProcessFrame");
        CopyFromOmbrixImage(*VXNMask->VXBitmap(), mask.Get());
        if (chkRefineMask->isChecked()) refiner_->Refine(*VXNMask->VXBitmap(), source);
        // The output is rebuilt from the background and the frame merged over it in one
        // pass; without a background the frame is merged over the last output.
        const int width = source->Width(), height = source->Height();
        // The camera reads the last composite in place until it is taken back.
        if (camera_) camera_->Reclaim();
        TVXBitmap* background = FrameBackground(*source);
        if (background && !VXNOutput->VXBitmap()->PrepareForOverwrite(width, height, vx24RGB))
            background = nullptr;
        VXNOutput->Proc().MergeThroughMask(source, VXNMask->VXBitmap(), background);
        if (camera_) (void)camera_->Lend(*VXNOutput->VXBitmap(), cameraRateN_, cameraRateD_);
    }
    VXNSource->Update();
    if (!image) return;
    VXNMask->Update();
    VXNOutput->Update();
}

TVXBitmap* TMainForm::FittedBackground(int width, int height) {
    TVXBitmap& background = *VXNBackground->VXBitmap();
    if (!backgroundFit_) backgroundFit_ = std::make_unique<TVXBitmap>();
    if (backgroundFit_->Width() != width || backgroundFit_->Height() != height ||
        backgroundFitChange_ != background.ChangeCount()) {
        if (!VXNBackground->Proc().ResampleInto(backgroundFit_.get(), width, height, rfNone,
                                                false)) {
            backgroundFit_.reset(); // no background to show
            return nullptr;
        }
        backgroundFitChange_ = background.ChangeCount();
    }
    return backgroundFit_.get();
}

void TMainForm::VXNSourceDShowEvent() {
    int code = 0;
    if (!Engine().TakeGraphEvent(code)) return;
    const char* reason = nullptr;
    switch (code) {
    case vxdsEventDeviceLost: reason = "Capture stopped: the device was lost"; break;
    case vxdsEventErrorAbort: reason = "Capture stopped: the stream failed"; break;
    case vxdsEventComplete: reason = "Capture stopped: end of stream"; break;
    default: return;
    }
    StopCapture();
    Label4->setText(QString::fromUtf8(reason));
    Label4->adjustSize();
}

void TMainForm::StopCapture() {
    CaptureButton->setChecked(false);
    lblLearning->hide();
    if (videoInputForm_) videoInputForm_->CloseCapture();
}

} // namespace vistrel
