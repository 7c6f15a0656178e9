// Small helpers the program's forms share for their controls.
#pragma once

#include <QFont>
#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;

namespace vistrel {

// The forms' font: Tahoma at 8 points (height -11 at 96 pixels per inch), or as given. Where
// the system has no Tahoma, the metric-compatible one Debian ships in fonts-wine is used, and
// without that DejaVu Sans Condensed, the nearest in width; the forms' fixed control positions
// leave room for Tahoma's text widths.
QFont FormFont(bool bold = false, int pointSize = 8);

// A label at (left, top) in the form's font that sizes itself to its text.
QLabel* MakeLabel(QWidget* parent, const char* text, int left, int top, bool bold = false);

// An up-down control: two arrow buttons, one above the other, that step an integer position
// within a range; the upper arrow counts up. The Up and Down keys and the mouse wheel step
// it too. Setting the position from code calls OnValueChanged as well,
// unless the control's signals are blocked (QSignalBlocker), as with Qt's own controls.
class TUpDown : public QWidget {
public:
    explicit TUpDown(QWidget* parent = nullptr);

    int value() const { return value_; }
    // Clamped into the range; OnValueChanged runs when the position changed.
    void setValue(int value);
    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    void setRange(int minimum, int maximum);
    QToolButton* UpButton() const { return up_; }
    QToolButton* DownButton() const { return down_; }

    std::function<void(int value)> OnValueChanged;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void Step(int steps);

    QToolButton* up_;
    QToolButton* down_;
    int value_ = 0, minimum_ = 0, maximum_ = 100;
    int wheelDelta_ = 0; // eighths of a degree not yet stepped
};

} // namespace vistrel
