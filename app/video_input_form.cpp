// The video source dialog: controls as laid out on the form and their handlers.
#include "app/video_input_form.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

#include "app/application_errors.h"
#include "app/form_controls.h"
#include "app/main_form.h"
#include "capture/direct_show.h"
#include "io/vistrel_io.h"
#include "view/vistrel_view.h"

namespace vistrel {

namespace {

// Builds the dialog's controls at fixed positions and passes the user's choices to the capture
// engine owned by the main window. The constructor first creates and connects the controls, then
// FormCreate lists the devices and RefreshDeviceDetails opens the selected one briefly to copy its
// formats and inputs into the lists. A click on a format just fills the edit fields; they take
// effect when ApplyDeviceChoice next opens a closed engine. The device dialogs go through the same
// opening step, while the input and channel handlers talk to the engine directly.
QLineEdit* MakeEdit(QWidget* parent, const char* text, int left, int top, int width) {
    auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
    edit->setGeometry(left, top, width, 21);
    return edit;
}

// Qt makes push buttons in a dialog auto-default, so Enter would press whichever has the focus.
// Turning that off leaves Enter to the default button, "Close".
QPushButton* MakeButton(QWidget* parent, const char* text, int left, int top) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setGeometry(left, top, 129, 25);
    button->setAutoDefault(false);
    return button;
}

// Signals are blocked while the list is rebuilt. Qt selects the first item added to an empty combo
// box, so the index is set back to -1 and the caller decides what is selected.
void FillCombo(QComboBox* combo, const std::vector<std::string>& items) {
    const QSignalBlocker quiet(combo);
    combo->clear();
    for (const std::string& item : items) combo->addItem(QString::fromStdString(item));
    combo->setCurrentIndex(-1);
}

} // namespace

// Surrounding blanks are allowed, but the rest must be a whole number that fits an int: " 640 "
// gives 640, while "640px", an empty text and "99999999999" give 0.
int TextToInt(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : 0;
}

// FormCreate fills controls and uses the engine, so BuildComponents has to run first and
// `mainForm` must already be able to supply its engine.
TVideoInputForm::TVideoInputForm(TMainForm& mainForm)
    : QDialog(&mainForm)
    , mainForm_(mainForm) {
    BuildComponents();
    FormCreate();
}

TVXDirectShow& TVideoInputForm::Engine() {
    return mainForm_.Engine();
}

void TVideoInputForm::BuildComponents() {
    // The custom hints leave a title bar without a close button, so the "Close" button is the
    // visible way out.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(QStringLiteral("Video Source"));
    setFont(FormFont());
    setFixedSize(381, 408);
    setModal(true);

    Label1 = MakeLabel(this, "Video Input:", 16, 18);
    cmbInputs = new QComboBox(this);
    cmbInputs->setGeometry(94, 15, 240, 21);
    edtInput = MakeEdit(this, "0", 338, 15, 32);
    Label5 = MakeLabel(this, "Supported Formats:", 15, 50);
    lbxFormats = new QListWidget(this);
    lbxFormats->setGeometry(117, 47, 253, 63);
    Label6 = MakeLabel(this, "Width:", 16, 122);
    edtWidth = MakeEdit(this, "", 94, 118, 121);
    Label7 = MakeLabel(this, "Height:", 16, 148);
    edtHeight = MakeEdit(this, "", 94, 144, 121);
    Label11 = MakeLabel(this, "Pixel Format:", 15, 174);
    edtPixelFormat = MakeEdit(this, "", 94, 170, 121);
    Label8 = MakeLabel(this, "Video Source:", 15, 205);
    cmbSource = new QComboBox(this);
    cmbSource->setGeometry(94, 202, 145, 21);
    Label9 = MakeLabel(this, "Tuner Channel:", 15, 237);
    edtChannel = MakeEdit(this, "0", 94, 234, 41);
    UpDown1 = new TUpDown(this);
    UpDown1->setGeometry(135, 234, 16, 21);
    UpDown1->setRange(0, 1000);
    Label10 = MakeLabel(this, "-", 159, 237);
    btnVideoDlg = MakeButton(this, "Video Dialog", 59, 283);
    btnInputSource = MakeButton(this, "Video Input Source Dlg", 194, 283);
    btnFormat = MakeButton(this, "Format Dialog", 59, 314);
    btnTuner = MakeButton(this, "Tuner Dialog", 194, 314);
    btnOK = new QPushButton(QStringLiteral("Close"), this);
    btnOK->setGeometry(253, 370, 117, 25);
    btnOK->setDefault(true);

    QWidget* order[] = {cmbInputs,      edtInput,  lbxFormats, edtWidth, edtHeight,
                        edtPixelFormat, cmbSource, edtChannel, UpDown1,  btnVideoDlg,
                        btnInputSource, btnFormat, btnTuner,   btnOK};
    // Each pair of neighbours is linked, which makes the Tab key follow the array. A new control
    // has to be entered there at its place.
    for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

    // Each handler runs under the application's exception display. `activated` is the
    // user's choice; lists filled by code raise nothing.
    auto handle = [this](void (TVideoInputForm::*handler)()) {
        return [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); };
    };
    connect(cmbInputs, &QComboBox::activated, this, handle(&TVideoInputForm::cmbInputsChange));
    // A click, or the keyboard moving the selection. Not the current row as such: focus
    // entering the list makes its first line current without selecting it.
    connect(lbxFormats, &QListWidget::itemClicked, this, handle(&TVideoInputForm::lbxFormatsClick));
    // Clicking a new line raises both signals and runs the handler twice, which does no harm
    // because it writes the same texts again. The click signal is still needed for a line already
    // selected, to restore edited fields.
    connect(lbxFormats, &QListWidget::itemSelectionChanged, this,
            handle(&TVideoInputForm::lbxFormatsClick));
    connect(cmbSource, &QComboBox::activated, this, handle(&TVideoInputForm::cmbSourceChange));
    connect(edtChannel, &QLineEdit::textChanged, this, handle(&TVideoInputForm::edtChannelChange));
    // The arrows just change the text; its textChanged signal then runs edtChannelChange, so
    // typing and arrows tune along one path.
    UpDown1->OnValueChanged = [this](int value) { edtChannel->setText(QString::number(value)); };
    connect(btnVideoDlg, &QPushButton::clicked, this, handle(&TVideoInputForm::btnVideoDlgClick));
    connect(btnInputSource, &QPushButton::clicked, this,
            handle(&TVideoInputForm::btnInputSourceClick));
    connect(btnFormat, &QPushButton::clicked, this, handle(&TVideoInputForm::btnFormatClick));
    connect(btnTuner, &QPushButton::clicked, this, handle(&TVideoInputForm::btnTunerClick));
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
}

// The first device is selected with signals blocked and its details are then read explicitly.
// RunHandler keeps a device that cannot be opened from breaking off the construction of the
// dialog.
void TVideoInputForm::FormCreate() {
    FillCombo(cmbInputs, Engine().ListVideoDevices());
    if (cmbInputs->count() > 0) {
        const QSignalBlocker quiet(cmbInputs);
        cmbInputs->setCurrentIndex(0);
    }
    RunHandler([this] { RefreshDeviceDetails(); });
}

// Does nothing when no device is selected or the engine is already connected, so changed fields
// have no effect on an open graph until it is closed.
void TVideoInputForm::ApplyDeviceChoice() {
    TVXDirectShow& engine = Engine();
    if (cmbInputs->currentIndex() < 0 || engine.IsConnected()) return;
    const int width = TextToInt(edtWidth->text());
    const int height = TextToInt(edtHeight->text());
    const std::string subtype = edtPixelFormat->text().toStdString();
    const int instance = TextToInt(edtInput->text());
    // The list's index is passed as the device number, so cmbInputs must keep the order of
    // ListVideoDevices and must not be sorted. Fields left empty go in as 0 or as an empty
    // subtype. Device and frame grabbing are set before OpenGraph, which builds on them.
    engine.SelectVideoDevice(cmbInputs->currentIndex(), instance, width, height, subtype, 0);
    engine.GrabFrames = true;
    engine.OpenGraph();
}

void TVideoInputForm::CloseCapture() {
    Engine().CloseGraph();
}

// The formats and inputs are read from the opened device, so they are copied into the controls
// before CloseCapture. If opening throws, the lists have not been cleared yet and keep their
// former lines.
void TVideoInputForm::RefreshDeviceDetails() {
    ApplyDeviceChoice();
    TVXDirectShow& engine = Engine();
    lbxFormats->clear();
    // One line is added per format in the engine's order, because lbxFormatsClick uses the row as
    // the format's index.
    for (int i = 0; i < engine.FormatCount(); ++i) {
        const TVXVideoFormat& f = engine.FormatEntry(i);
        lbxFormats->addItem(QString::asprintf("%s %dx%d to %dx%d", f.SubtypeName.c_str(),
                                              f.SmallestWidth, f.SmallestHeight, f.LargestWidth,
                                              f.LargestHeight));
    }
    FillCombo(cmbSource, engine.CrossbarInputNames());
    {
        const QSignalBlocker quiet(cmbSource);
        // An input number outside the list selects nothing: for a device without inputs the count
        // is 0, so even input 0 gives -1.
        cmbSource->setCurrentIndex(
            engine.CrossbarInput() < cmbSource->count() ? engine.CrossbarInput() : -1);
    }
    CloseCapture();
}

void TVideoInputForm::cmbInputsChange() {
    RefreshDeviceDetails();
}

// Copies the smallest size of the range: a line reading "160x120 to 1280x720" puts 160 and 120
// into the fields, where the user can raise them. The engine is not reopened here.
void TVideoInputForm::lbxFormatsClick() {
    const QList<QListWidgetItem*> selected = lbxFormats->selectedItems();
    if (selected.isEmpty()) return;
    const int row = lbxFormats->row(selected.front());
    TVXDirectShow& engine = Engine();
    // The list is a copy made earlier, so the row is checked against the formats the engine has
    // now.
    if (row < 0 || row >= engine.FormatCount()) return;
    const TVXVideoFormat& f = engine.FormatEntry(row);
    edtWidth->setText(QString::number(f.SmallestWidth));
    edtHeight->setText(QString::number(f.SmallestHeight));
    edtPixelFormat->setText(QString::fromStdString(f.SubtypeName));
}

void TVideoInputForm::cmbSourceChange() {
    Engine().SetCrossbarInput(cmbSource->currentIndex());
}

// Runs on every change of the text, so each digit typed tunes at once and an emptied field counts
// as channel 0.
void TVideoInputForm::edtChannelChange() {
    const int channel = TextToInt(edtChannel->text());
    {
        const QSignalBlocker quiet(UpDown1);
        UpDown1->setValue(channel);
    }
    TVXDirectShow& engine = Engine();
    engine.TuneChannel(channel);
    // The signal is asked for after tuning, so the label speaks of the new channel.
    const bool signal = engine.HasSignal();
    Label10->setText(signal ? QStringLiteral("Signal") : QStringLiteral("No Signal"));
    Label10->setStyleSheet(signal ? QStringLiteral("color: #008000")
                                  : QStringLiteral("color: #FF0000"));
    Label10->adjustSize();
}

// The graph opened here stays open after the dialog, and ApplyDeviceChoice leaves it alone until
// something closes it.
void TVideoInputForm::ShowDeviceDialog(TVXDeviceDialogKind kind, TVXDialogTarget target) {
    ApplyDeviceChoice();
    // Without a chosen device the engine would open a graph with no source just to find no
    // dialog, and that graph, left open, would make "Capture" claim a capture that never
    // delivers a frame.
    TVXDirectShow& engine = Engine();
    if (engine.IsConnected()) (void)engine.ShowDeviceDialog(kind, target, false);
}

void TVideoInputForm::btnVideoDlgClick() {
    ShowDeviceDialog(ddVideoSource, dtFilter);
}

void TVideoInputForm::btnFormatClick() {
    // Uses the same device as "Video Dialog" but asks for the settings of its output pin instead
    // of the filter's.
    ShowDeviceDialog(ddVideoSource, dtOutputPin);
}

void TVideoInputForm::btnInputSourceClick() {
    ShowDeviceDialog(ddCrossbar, dtFilter);
}

void TVideoInputForm::btnTunerClick() {
    ShowDeviceDialog(ddTuner, dtFilter);
}

} // namespace vistrel
