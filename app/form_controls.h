// Small helpers the program's forms share for their controls.
#pragma once

#include <QFont>

class QLabel;
class QWidget;

namespace vistrel {

// The forms' font: Tahoma at 8 points (height -11 at 96 pixels per inch), or as given.
QFont FormFont(bool bold = false, int pointSize = 8);

// A label at (left, top) in the form's font that sizes itself to its text.
QLabel* MakeLabel(QWidget* parent, const char* text, int left, int top, bool bold = false);

} // namespace vistrel
