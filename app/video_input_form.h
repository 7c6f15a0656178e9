// TVideoInputForm: the modal dialog in which the user chooses the capture device, its
// instance, output size and pixel format, the video input and the tuner channel, and opens
// the device's own settings dialogs. It keeps no state of its own: every choice is read from
// its controls when the capture engine of the main window's source view is opened.
// GUI thread only.
#pragma once

#include <QDialog>

#include "capture/direct_show.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace vistrel {

class TMainForm;
class TUpDown;

class TVideoInputForm : public QDialog {
public:
    // Builds the dialog for `mainForm`'s source view and runs FormCreate, which opens and
    // closes the first device once to learn its formats and inputs.
    explicit TVideoInputForm(TMainForm& mainForm);

    // Opens the capture engine with the device and settings chosen here, when a device is
    // selected and the engine is closed. OpenGraph's exceptions reach the caller.
    void ApplyDeviceChoice();
    void CloseCapture();

    QLabel* Label1;
    QComboBox* cmbInputs;
    QLineEdit* edtInput;
    QLabel* Label5;
    QListWidget* lbxFormats;
    QLabel* Label6;
    QLineEdit* edtWidth;
    QLabel* Label7;
    QLineEdit* edtHeight;
    QLabel* Label11;
    QLineEdit* edtPixelFormat;
    QLabel* Label8;
    QComboBox* cmbSource;
    QLabel* Label9;
    QLineEdit* edtChannel;
    TUpDown* UpDown1; // the up-down arrows of edtChannel
    QLabel* Label10;
    QPushButton* btnVideoDlg;
    QPushButton* btnInputSource;
    QPushButton* btnFormat;
    QPushButton* btnTuner;
    QPushButton* btnOK;

    // Handlers.
    void cmbInputsChange();
    void lbxFormatsClick();
    void cmbSourceChange();
    void edtChannelChange();
    void btnVideoDlgClick();
    void btnInputSourceClick();
    void btnFormatClick();
    void btnTunerClick();

private:
    void BuildComponents();
    void FormCreate();
    void RefreshDeviceDetails();
    // The dialog buttons: the chosen device is opened, then its dialog shown.
    void ShowDeviceDialog(TVXDeviceDialogKind kind, TVXDialogTarget target);
    TVXDirectShow& Engine();

    TMainForm& mainForm_;
};

// A control's text as an integer; 0 when it is not one.
int TextToInt(const QString& text);

} // namespace vistrel
