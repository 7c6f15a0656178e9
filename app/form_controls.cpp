// Helpers the program's forms share for their controls.
#include "app/form_controls.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>

namespace vistrel {

namespace {

// Debian's fonts-wine keeps its Tahoma outside the folders the font configuration searches.
constexpr const char* kDebianTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf",
                                              "/usr/share/wine/fonts/tahomabd.ttf"};

// The lookup runs once, on the first call, and the chosen family is kept for the rest of the run.
// It queries the font database, so the application object must exist by then.
QString FormFontFamily() {
    static const QString family = [] {
        const QString tahoma = QStringLiteral("Tahoma");
        if (QFontDatabase::hasFamily(tahoma)) return tahoma;
        for (const char* file : kDebianTahomaFiles)
            (void)QFontDatabase::addApplicationFont(QString::fromUtf8(file));
        // Asked again because loading the files may fail; the family check decides, not the ids
        // addApplicationFont returns.
        if (QFontDatabase::hasFamily(tahoma)) return tahoma;
        // A font of other widths would run labels into the controls beside them.
        return QStringLiteral("DejaVu Sans Condensed");
    }();
    return family;
}

} // namespace

QFont FormFont(bool bold, int pointSize) {
    QFont font(FormFontFamily());
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

// The font is set before adjustSize, which measures the text in the current font. The parent owns
// the label.
QLabel* MakeLabel(QWidget* parent, const char* text, int left, int top, bool bold) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setFont(FormFont(bold));
    label->move(left, top);
    label->adjustSize();
    return label;
}

TUpDown::TUpDown(QWidget* parent)
    : QWidget(parent)
    , up_(new QToolButton(this))
    , down_(new QToolButton(this)) {
    setFocusPolicy(Qt::StrongFocus);
    // Without focus of their own the buttons leave it to the control, so the arrow keys reach
    // keyPressEvent; auto-repeat makes a held button keep stepping.
    for (QToolButton* button : {up_, down_}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
    }
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    connect(up_, &QToolButton::clicked, this, [this] { Step(1); });
    connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
}

void TUpDown::setValue(int value) {
    value = std::clamp(value, minimum_, maximum_);
    if (value == value_) return;
    // Stored before the callback, so a handler that reads value() sees the new position, and one
    // that sets the same value again returns at the check above.
    value_ = value;
    if (OnValueChanged && !signalsBlocked()) OnValueChanged(value_);
}

void TUpDown::setRange(int minimum, int maximum) {
    minimum_ = minimum;
    // A maximum below the minimum is raised to it, as std::clamp needs ordered bounds. Position 80
    // under a new range of 0 to 50 then moves to 50 and is reported.
    maximum_ = std::max(minimum, maximum);
    setValue(value_);
}

void TUpDown::Step(int steps) {
    // Added in 64 bits and clamped before narrowing, so a step near the limits of int cannot
    // overflow.
    setValue(static_cast<int>(std::clamp<int64_t>(int64_t{value_} + steps, minimum_, maximum_)));
}

void TUpDown::resizeEvent(QResizeEvent*) {
    // The lower button takes the odd pixel: a height of 21 gives 10 and 11.
    const int upper = height() / 2;
    up_->setGeometry(0, 0, width(), upper);
    down_->setGeometry(0, upper, width(), height() - upper);
}

void TUpDown::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up: Step(1); break;
    case Qt::Key_Down: Step(-1); break;
    default: QWidget::keyPressEvent(event); return;
    }
}

void TUpDown::wheelEvent(QWheelEvent* event) {
    // Fine-grained wheels send parts of a notch: they add up to whole steps.
    wheelDelta_ += event->angleDelta().y();
    // Division truncates towards zero, so both directions keep their remainder: 150 gives one step
    // and leaves 30, -150 gives one step down and leaves -30.
    const int notches = wheelDelta_ / 120;
    wheelDelta_ -= notches * 120;
    if (notches != 0) Step(notches);
    event->accept();
}

} // namespace vistrel
