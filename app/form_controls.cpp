// Helpers the program's forms share for their controls.
#include "app/form_controls.h"

#include <QLabel>

namespace vistrel {

QFont FormFont(bool bold, int pointSize) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

QLabel* MakeLabel(QWidget* parent, const char* text, int left, int top, bool bold) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setFont(FormFont(bold));
    label->move(left, top);
    label->adjustSize();
    return label;
}

} // namespace vistrel
