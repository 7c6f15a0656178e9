// How a bitmap's samples are mapped to screen colours when it is drawn (DrawBitmapInto):
// the display window of gray and float samples, and the contrast and per-channel offsets
// of colour pixels. Drawing reads them; the pixels themselves never change.
#pragma once

namespace vistrel {

struct TVXDisplaySettings {
    // Display window in sample units (vx8g 0..255, vx16g 0..65535, vx32f as stored). It
    // applies when high and low differ: v <= low is black, v > high white, linear between.
    double windowLow = 0, windowHigh = 0;
    // Colour pixels: v' = (v - 128) x contrast + 128 + offset of the channel, clamped.
    double contrast = 1.0;
    int offsetRed = 0, offsetGreen = 0, offsetBlue = 0;

    bool Windowed() const { return windowHigh != windowLow; }
    bool AdjustsColour() const {
        return contrast != 1.0 || offsetRed != 0 || offsetGreen != 0 || offsetBlue != 0;
    }
};

} // namespace vistrel
