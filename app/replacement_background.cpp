// The main window's choice of replacement background, beyond the described window: the kind
// list above the background view, files dropped on the view or chosen by double-clicking it,
// and the choice remembered in the program's settings for the next start. Without a
// remembered choice the window starts as described, from "torre.jpg".
#include <QColorDialog>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QSettings>
#include <QUrl>

#include "app/application_errors.h"
#include "app/main_form.h"
#include "bitmaps/bitmap.h"
#include "settings/errors.h"
#include "view/vistrel_view.h"

namespace vistrel {

namespace {

// Three routes lead to a new background: the kind list, a dropped file and a double click. Each
// builds a TVXBackgroundChoice and hands it to ApplyBackground, which brings background_, the
// view's bitmap, backgroundKind_ and the list into step and, when asked, writes the settings.
// RememberedBackground turns the same settings keys back into a choice. During capture
// FrameBackground goes by backgroundKind_: a frame gets either the fitted picture or whatever
// background_ supplies for it.
constexpr const char* kKindKey = "Background/Kind";
constexpr const char* kPictureKey = "Background/Picture";
constexpr const char* kVideoKey = "Background/Video";
constexpr const char* kBlurKey = "Background/Blur";
constexpr const char* kColourKey = "Background/Colour";

// The colour kind's colour until one is picked: the green of studio backdrops.
constexpr TVXColor kDefaultColour = 0x40B100; // #00b140

// The picture kind without a remembered picture: the described one.
constexpr const char* kDescribedPicture = "torre.jpg";

std::string Text(const QVariant& value) {
    return value.toString().toStdString();
}

} // namespace

// On false `choice` is left untouched, so a default the caller put there survives. On true it is
// reset first, so the fields the stored kind does not use hold their initial values.
bool TMainForm::RememberedBackground(TVXBackgroundChoice& choice) const {
    const QSettings settings = ProgramSettings();
    if (!settings.contains(kKindKey)) return false;
    const int kind = settings.value(kKindKey).toInt();
    // The settings can hold any number, so it is checked before the cast. Colour has to remain the
    // highest kind that can be remembered, or a kind added after it would be refused here.
    if (kind < 0 || kind > static_cast<int>(TVXBackgroundKind::Colour)) return false;
    choice = {};
    choice.Kind = static_cast<TVXBackgroundKind>(kind);
    switch (choice.Kind) {
    case TVXBackgroundKind::Picture:
        choice.Path = Text(settings.value(kPictureKey, QString::fromUtf8(kDescribedPicture)));
        break;
    case TVXBackgroundKind::Video: choice.Path = Text(settings.value(kVideoKey)); break;
    case TVXBackgroundKind::Blur:
        choice.Strength = settings.value(kBlurKey, TVXBackgroundBlur::kDefaultStrength).toInt();
        break;
    case TVXBackgroundKind::Colour: {
        // The colour is stored as text and the parser returns a whole choice. Just its colour is
        // taken over, since the kind is already set.
        const TVXBackgroundChoice colour =
            ParseBackgroundChoice(Text(settings.value(kColourKey, QStringLiteral("#00b140"))));
        choice.Colour = colour.Colour;
        break;
    }
    case TVXBackgroundKind::None: break;
    }
    return true;
}

// Reading the picture or opening the video comes before backgroundKind_, the list and the settings
// change, so an exception from either leaves those three describing the previous background. With
// `remember` false the settings stay as they are.
void TMainForm::ApplyBackground(const TVXBackgroundChoice& choice, bool remember) {
    TVXBitmap& shown = *VXNBackground->VXBitmap();
    if (choice.Kind == TVXBackgroundKind::Picture) {
        TVXBitmap picture;
        // The file is read into a local bitmap before anything else is touched: if reading throws,
        // the present background keeps running and the view keeps its picture.
        ReadBackgroundPicture(choice.Path, picture);
        background_.Apply({}); // the moving kinds let go of their video
        picture.TakeOver(shown);
    } else {
        background_.Apply(choice);
        // The view shows a still of the background: the video's first frame, a patch of
        // the colour; the blurred frame shows there while capturing.
        if (choice.Kind == TVXBackgroundKind::Colour)
            (void)shown.PrepareRGB(VXNBackground->width(), VXNBackground->height(), choice.Colour);
        else if (!background_.Still().IsEmpty())
            shown.AssignFrom(&background_.Still());
        else
            shown.FreeImage();
    }
    shown.NotifyChanged();
    VXNBackground->Update();
    backgroundKind_ = choice.Kind;
    // The list's entries must stand in the order of TVXBackgroundKind, because index and kind are
    // cast into each other here and in cmbBackgroundChange.
    cmbBackground->setCurrentIndex(static_cast<int>(choice.Kind));
    if (!remember) return;
    QSettings settings = ProgramSettings();
    settings.setValue(kKindKey, static_cast<int>(choice.Kind));
    // Just the value belonging to the chosen kind is written, so those of the other kinds survive.
    // After a video and then blur, for instance, the video's path is still stored and picking
    // Video in the list uses it again.
    switch (choice.Kind) {
    case TVXBackgroundKind::Picture:
        settings.setValue(kPictureKey, QString::fromStdString(choice.Path));
        break;
    case TVXBackgroundKind::Video:
        settings.setValue(kVideoKey, QString::fromStdString(choice.Path));
        break;
    case TVXBackgroundKind::Blur: settings.setValue(kBlurKey, choice.Strength); break;
    case TVXBackgroundKind::Colour:
        // Written in the text form that ParseBackgroundChoice reads back in RememberedBackground
        // and cmbBackgroundChange.
        settings.setValue(kColourKey, QString::fromStdString(BackgroundChoiceText(choice)));
        break;
    case TVXBackgroundKind::None: break;
    }
}

// The list gives just a kind; the path, strength or colour that goes with it comes from the value
// last remembered for that kind, or from a default. ApplyBackground moves the list to the new kind
// once it has succeeded.
void TMainForm::cmbBackgroundChange() {
    const auto kind = static_cast<TVXBackgroundKind>(cmbBackground->currentIndex());
    // The list shows the kind in force until the new one is applied.
    cmbBackground->setCurrentIndex(static_cast<int>(backgroundKind_));
    const QSettings settings = ProgramSettings();
    TVXBackgroundChoice choice;
    choice.Kind = kind;
    switch (kind) {
    case TVXBackgroundKind::Picture:
        choice.Path = Text(settings.value(kPictureKey, QString::fromUtf8(kDescribedPicture)));
        break;
    case TVXBackgroundKind::Video:
        choice.Path = Text(settings.value(kVideoKey));
        if (choice.Path.empty()) {
            BackgroundDoubleClick(); // asks for the video
            return;
        }
        break;
    case TVXBackgroundKind::Blur:
        choice.Strength = settings.value(kBlurKey, TVXBackgroundBlur::kDefaultStrength).toInt();
        break;
    case TVXBackgroundKind::Colour:
        choice.Colour = settings.contains(kColourKey)
                            ? ParseBackgroundChoice(Text(settings.value(kColourKey))).Colour
                            : kDefaultColour;
        break;
    case TVXBackgroundKind::None: return;
    }
    ApplyBackground(choice, true);
}

// Shared by dropping and by the file dialog. The parser also understands texts that are not files,
// such as a colour, so those kinds are refused here with an exception for the caller's RunHandler.
void TMainForm::UseBackgroundFile(const std::string& path) {
    const TVXBackgroundChoice choice = ParseBackgroundChoice(path);
    if (choice.Kind != TVXBackgroundKind::Picture && choice.Kind != TVXBackgroundKind::Video)
        throw EVXException(Format("\"%s\" is not a picture or a video file", path.c_str()));
    ApplyBackground(choice, true);
}

void TMainForm::BackgroundDoubleClick() {
    if (backgroundKind_ == TVXBackgroundKind::Colour) {
        // Red is in the lowest byte, then green, then blue: 0x40B100 gives red 0x00, green 0xB1
        // and blue 0x40. The picked colour is packed below in the same order.
        const TVXColor c = background_.Choice().Colour;
        const QColor picked = QColorDialog::getColor(
            QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                   static_cast<int>((c >> 16) & 0xFF)),
            this, QStringLiteral("Replacement background"));
        // A cancelled colour dialog returns an invalid colour, and the background stays as it is.
        if (!picked.isValid()) return;
        TVXBackgroundChoice choice;
        choice.Kind = TVXBackgroundKind::Colour;
        choice.Colour = static_cast<TVXColor>(picked.red()) |
                        static_cast<TVXColor>(picked.green()) << 8 |
                        static_cast<TVXColor>(picked.blue()) << 16;
        ApplyBackground(choice, true);
        return;
    }
    const QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("Replacement background"), QString(),
        QStringLiteral("Pictures and videos (*.jpg *.jpeg *.png *.webp *.bmp *.tif *.tiff *.gif "
                       "*.avi *.mp4 *.mkv *.webm *.mov *.ogv *.mpg *.mpeg);;All files (*)"));
    // The text is empty when the dialog was cancelled. The "All files" filter lets through names
    // of any type, so UseBackgroundFile makes the decision.
    if (!file.isEmpty()) UseBackgroundFile(file.toStdString());
}

// Returning true ends the event here, so the view itself does not see the drags, drops and double
// clicks handled below. Events of other objects and other types pass on.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched != VXNBackground) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        const QList<QUrl> urls = drag->mimeData()->urls();
        // Qt delivers the later drop only if the drag was accepted on entering. Just the first of
        // several files counts, here and in the drop, and it must be a local one.
        if (!urls.isEmpty() && urls.first().isLocalFile()) drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QList<QUrl> urls = drop->mimeData()->urls();
        if (urls.isEmpty() || !urls.first().isLocalFile()) return true;
        drop->acceptProposedAction();
        const std::string path = urls.first().toLocalFile().toStdString();
        // `path` is captured by reference, so the handler has to finish before this case returns.
        RunHandler([this, &path] { UseBackgroundFile(path); });
        return true;
    }
    case QEvent::MouseButtonDblClick: RunHandler([this] { BackgroundDoubleClick(); }); return true;
    default: return QWidget::eventFilter(watched, event);
    }
}

// Returns the background for one captured frame, or null when the moving background fails. The
// bitmap still belongs to the window or to background_, so the caller must not delete it.
TVXBitmap* TMainForm::FrameBackground(TVXBitmap& source) {
    if (backgroundKind_ == TVXBackgroundKind::Picture)
        return FittedBackground(source.Width(), source.Height());
    try {
        TVXBitmap& background = background_.For(source);
        // The background view follows a moving background about twice a second.
        if (backgroundKind_ != TVXBackgroundKind::Colour && frameCount_ % 15 == 1) {
            VXNBackground->VXBitmap()->AssignFrom(&background);
            VXNBackground->Update();
        }
        return &background;
    } catch (const std::exception& e) {
        // The failure is shown as text instead of being thrown on, so one bad background frame
        // does not break off the handling of the captured frame.
        Label4->setText(QString::fromUtf8(e.what()));
        Label4->adjustSize();
        return nullptr;
    }
}

} // namespace vistrel
