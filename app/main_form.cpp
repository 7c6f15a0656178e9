// The main window: its components as laid out on the form, and its creation handler.
#include "app/main_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>

#include "app/application_errors.h"
#include "app/form_controls.h"
#include "app/ombrix_path.h"
#include "app/video_input_form.h"
#include "capture/direct_show.h"
#include "io/vistrel_io.h"
#include "proc/refine_mask.h"
#include "proc/vistrel_proc.h"
#include "settings/errors.h"
#include "settings/global_settings.h"
#include "settings/plugin_loaders.h"
#include "view/vistrel_view.h"
#include "virtualcam/camera_publisher.h"

namespace vistrel {

namespace {

// Builds the main window in code and brings the program to a state where capture can start. The
// constructor first creates the controls at fixed positions, then runs the start-up handler, which
// relies on those controls: it loads the vision plug-in, restores the background, obtains the
// subtractor and turns a remembered virtual camera back on. Without the plug-in it asks the
// application to quit and leaves the rest undone. Control handlers go through RunHandler, so their
// exceptions end in a message box, and remembered options are read from and written to
// ProgramSettings.
TVistrelView* MakeView(QWidget* parent, int left, int top, int width, int height) {
    auto* view = new TVistrelView(parent);
    view->setGeometry(left, top, width, height);
    view->SetAutoStretch(true);
    view->SetAutoShrink(true);
    return view;
}

} // namespace

// The macro has to expand to a string literal, because QStringLiteral builds the string at compile
// time.
QString ProjectPage() {
    return QStringLiteral(MATTECAST_PROJECT_PAGE);
}

TMainForm::TMainForm(const TPluginPlaces& places)
    : refiner_(std::make_unique<TVXMaskRefiner>()) {
    // Set before the other two steps, so the refiner is ready before any handler can use it.
    refiner_->Options = DefaultRefineOptions();
    BuildComponents();
    FormCreate(places);
}

TMainForm::~TMainForm() {
    // The node goes first; the subtractor before the views; the plug-in module outlives the
    // window.
    camera_.reset();
    subtractor_.Reset();
}

// Looks the engine up through the source view, so it can be called only after BuildComponents has
// created VXNSource.
TVXDirectShow& TMainForm::Engine() {
    return CaptureEngine(VXNSource->IO());
}

void TMainForm::BuildComponents() {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The controls have absolute positions and no layout, so the size is fixed to match them.
    setFixedSize(748, 550);
    setFont(FormFont());
    setWindowTitle(QString::fromUtf8(kMainCaption) + " - " + ProjectPage());

    Label1 = MakeLabel(this, "Original image", 12, 8, true);
    VXNSource = MakeView(this, 12, 28, 269, 197);
    VXNSource->MouseInteractGeneral = miSelect;
    VXNSource->SelectionBase = vxsbBitmap;
    VXNSource->OnDShowNewFrame = [this](TVistrelView&) { VXNSourceDShowNewFrame(); };
    VXNSource->OnDShowEvent = [this](TVistrelView&) { VXNSourceDShowEvent(); };

    Button1 = new QPushButton(QStringLiteral("Video Input"), this);
    Button1->setGeometry(296, 28, 129, 25);
    // Each handler runs under the application's exception display.
    auto handle = [this](void (TMainForm::*handler)()) {
        // Two lambdas: the outer one is what the signal calls, the inner one is what RunHandler
        // guards. The member pointer is captured by value, as `handler` is gone once the
        // connection is made.
        return [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); };
    };
    connect(Button1, &QPushButton::clicked, this, handle(&TMainForm::Button1Click));

    CaptureButton = new QPushButton(QStringLiteral("Capture"), this);
    CaptureButton->setGeometry(296, 64, 129, 25);
    CaptureButton->setCheckable(true);
    connect(CaptureButton, &QPushButton::clicked, this, handle(&TMainForm::CaptureButtonClick));

    Label4 = MakeLabel(this, "-------------", 296, 96);

    // Font height -16: 12 points at 96 pixels per inch.
    lblLearning = new QLabel(QStringLiteral("Still Learning - Background only!"), this);
    lblLearning->setFont(FormFont(true, 12));
    lblLearning->setStyleSheet(QStringLiteral("color: red"));
    lblLearning->move(296, 136);
    lblLearning->adjustSize();
    lblLearning->hide();

    Label7 = MakeLabel(this, "Algorithm", 296, 184);
    cmbAlgorithm = new QComboBox(this);
    cmbAlgorithm->setGeometry(350, 180, 145, 21);
    cmbAlgorithm->addItems({"MOG", "MOG2", "KNN", "GMG"});
    // Nothing is selected until FormCreate has a subtractor; SetUpAlgorithm ignores the index -1.
    cmbAlgorithm->setCurrentIndex(-1);
    // `activated` comes from the user only; selections made by code raise nothing.
    connect(cmbAlgorithm, &QComboBox::activated, this, handle(&TMainForm::cmbAlgorithmChange));

    chkRefineMask = new QCheckBox(QStringLiteral("Refine mask"), this);
    chkRefineMask->move(296, 206);
    chkRefineMask->adjustSize();
    // Restores the saved choice, off when none was saved. The handler is connected to `clicked`,
    // which setChecked does not emit, so restoring writes nothing back.
    chkRefineMask->setChecked(ProgramSettings().value(kRefineMaskKey, false).toBool());
    connect(chkRefineMask, &QCheckBox::clicked, this, handle(&TMainForm::chkRefineMaskClick));

    // Between "Video Input" and the background choice, clear of both columns.
    chkVirtualCamera = new QCheckBox(QStringLiteral("Virtual camera"), this);
    chkVirtualCamera->move(440, 30);
    chkVirtualCamera->adjustSize();
    chkVirtualCamera->setToolTip(
        QStringLiteral("Publish the composite as a camera that call programs can pick"));
    cmbCameraTarget = new QComboBox(this);
    cmbCameraTarget->setGeometry(440, 56, 115, 21);
    cmbCameraTarget->setToolTip(
        QStringLiteral("Where the camera appears: PipeWire's node \"Mattecast\", or a "
                       "v4l2loopback device"));
    FillCameraTargets();
    connect(chkVirtualCamera, &QCheckBox::clicked, this, handle(&TMainForm::chkVirtualCameraClick));
    connect(cmbCameraTarget, &QComboBox::activated, this,
            handle(&TMainForm::cmbCameraTargetChange));

    Label5 = MakeLabel(this, "Replacement background", 567, 72, true);
    VXNBackground = MakeView(this, 567, 92, 162, 133);
    VXNBackground->SetZoomFilter(rfFastLinear);

    Label3 = MakeLabel(this, "Foreground Mask", 15, 232, true);
    VXNMask = MakeView(this, 15, 252, 350, 285);
    Label2 = MakeLabel(this, "Background replaced", 383, 232, true);
    VXNOutput = MakeView(this, 383, 252, 350, 285);

    cmbBackground = new QComboBox(this);
    cmbBackground->setGeometry(567, 44, 162, 21);
    cmbBackground->addItems({"Picture", "Blur", "Video", "Colour"});
    cmbBackground->setToolTip(
        QStringLiteral("What shows behind the foreground; drop a picture or a video on the "
                       "view below, or double-click it to choose one"));
    connect(cmbBackground, &QComboBox::activated, this, handle(&TMainForm::cmbBackgroundChange));
    VXNBackground->setAcceptDrops(true);
    // Lets this window's eventFilter see the view's events before the view handles them.
    VXNBackground->installEventFilter(this);

    // Tab order: source, mask, output, "Video Input", background, algorithm.
    for (QWidget* w : {static_cast<QWidget*>(VXNSource), static_cast<QWidget*>(VXNMask),
                       static_cast<QWidget*>(VXNOutput), static_cast<QWidget*>(Button1),
                       static_cast<QWidget*>(VXNBackground), static_cast<QWidget*>(cmbAlgorithm)})
        w->setFocusPolicy(Qt::StrongFocus);
    // Each call places the second widget right after the first, so the chain has to be built from
    // front to back.
    setTabOrder(VXNSource, VXNMask);
    setTabOrder(VXNMask, VXNOutput);
    setTabOrder(VXNOutput, Button1);
    setTabOrder(Button1, VXNBackground);
    setTabOrder(VXNBackground, cmbAlgorithm);
    setTabOrder(cmbAlgorithm, chkRefineMask);

    // Centres the window in the area left free by panels. With 1920x1080 available at the origin,
    // the centre (959, 539) less the window's own (373, 274) puts the corner at (586, 265).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TMainForm::FormCreate(const TPluginPlaces& places) {
    TVXGlobalSettings& settings = VXGlobalSettings();
    // A file that was found is loaded by its path; otherwise the library searches beside the
    // program. Both results are ignored, since the check of the active plug-ins below decides.
    const std::string path = FindOmbrixLibraryFile(places);
    if (!path.empty())
        (void)settings.LoadPlugins(path, {vxpiOmbrix});
    else
        (void)settings.LoadPluginsBesideExe({vxpiOmbrix}, true);
    if (!settings.ActivePlugins().Contains(vxpiOmbrix)) {
        QMessageBox::information(this, QString::fromUtf8(kApplicationTitle),
                                 QString::fromUtf8(kPluginRequiredMessage) + ProjectPage());
        terminateRequested_ = true;
        // Queued because main creates this window before app.exec(), and a quit called before the
        // event loop runs has no effect. The queued call is delivered once the loop starts.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        return;
    }
    // An exception in here is shown and skips the remaining steps of the block, while the virtual
    // camera below is still handled. If no subtractor was obtained, the algorithm list stays
    // without a selection and frames are shown unprocessed.
    RunHandler([this] {
        setWindowTitle(windowTitle() + " - Ombrix v" + QString::fromStdString(OmbrixVersionText()));
        VXNOutput->Proc().AutoUndo = false;
        // A background chosen in an earlier run replaces the described picture; one that
        // cannot be applied any more is reported and start-up goes on without it.
        TVXBackgroundChoice remembered;
        // Becomes true before ApplyBackground runs, so a remembered choice that fails to apply
        // does not bring in torre.jpg. The picture is loaded only when no choice could be read.
        bool restored = false;
        RunHandler([&] {
            if (!RememberedBackground(remembered)) return;
            restored = true;
            ApplyBackground(remembered, false);
        });
        if (!restored) (void)VXNBackground->IO().OpenImageFile("torre.jpg", true);
        ombrix::TOmbrixLibrary* library = OmbrixLibrary();
        if (!library) throw EVXException(OmbrixNotReadyMessage());
        CheckPluginStatus(library->NewSubtractor(subtractor_.Put()), "NewSubtractor");
        // Selects MOG2. This does not raise `activated`, so the subtractor is configured when
        // CaptureButtonClick calls SetUpAlgorithm.
        cmbAlgorithm->setCurrentIndex(1);
    });
    // A camera left on in an earlier run comes back on, or says why it cannot.
    if (ProgramSettings().value(kVirtualCameraEnabledKey, false).toBool()) {
        // Checking the box from code does not emit `clicked`, so the camera has to be started
        // explicitly.
        chkVirtualCamera->setChecked(true);
        (void)StartVirtualCamera();
    }
}

void TMainForm::chkRefineMaskClick() {
    ProgramSettings().setValue(kRefineMaskKey, chkRefineMask->isChecked());
    // The refiner starts afresh here, as it does on a new capture or another algorithm.
    refiner_->Reset();
}

void TMainForm::Button1Click() {
    // Runs the dialog modally. The pointer is null until main attaches the dialog, which is
    // created after this window.
    if (videoInputForm_) videoInputForm_->exec();
}

} // namespace vistrel
