// The application's default exception display.
#include "app/application_errors.h"

#include <QApplication>
#include <QMessageBox>

#include "app/main_form.h"

namespace vistrel {

// Puts an exception's text in a critical message box, modal to the active window; both strings are
// read as UTF-8.
void ShowException(const std::exception& error) {
    QMessageBox::critical(QApplication::activeWindow(), QString::fromUtf8(kApplicationTitle),
                          QString::fromUtf8(error.what()));
}

} // namespace vistrel
