// Shared helpers of the view tests: the application object, a shown view of a given
// outer size, and bitmaps filled with one colour.
#pragma once

#include "view/vistrel_view.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace vistrel::test {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "view_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A top-level view of `width` x `height` outer pixels, shown and laid out.
inline std::unique_ptr<TVistrelView> ShownView(int width, int height) {
    App();
    auto view = std::make_unique<TVistrelView>();
    view->resize(width, height);
    view->show();
    QCoreApplication::processEvents();
    return view;
}

// Fills every pixel of a vx24RGB bitmap with one colour.
inline void FillRgb(TVXBitmap& b, TRGB c) {
    for (int y = 0; y < b.Height(); ++y) {
        uint8_t* row = b.RowPointer(y);
        for (int x = 0; x < b.Width(); ++x)
            row[3 * x] = c.b, row[3 * x + 1] = c.g, row[3 * x + 2] = c.r;
    }
}

// The widget's pixels as painted now.
inline QImage Grab(TVistrelView& view) {
    return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace vistrel::test
