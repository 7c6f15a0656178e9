// Small picture files for the batch tool's tests, written through Qt.
#pragma once

#include <QImage>
#include <QString>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace mattecast::test {

// A w x h picture whose pixel (x, y) has the grey value(x, y): 8-bit grey, or the same grey
// in 24-bit colour.
inline void SavePicture(const std::filesystem::path& path, int w, int h,
                        const std::function<uint8_t(int, int)>& value, bool colour = false) {
    QImage image(w, h, colour ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t v = value(x, y);
            if (colour)
                image.setPixel(x, y, qRgb(v, v, v));
            else
                image.scanLine(y)[x] = v;
        }
    ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
}

} // namespace mattecast::test
