// Rotating and mirroring a bitmap by an EXIF orientation code.
#pragma once

namespace vistrel {

class TVXBitmap;

// Turns the stored picture upright for EXIF orientation 1 to 8 (2 mirror left-right,
// 3 rotate 180, 4 mirror top-bottom, 5 transpose, 6 rotate 90 clockwise, 7 transverse,
// 8 rotate 90 counter-clockwise). Other codes, empty bitmaps and formats narrower than a
// byte per pixel are left alone; returns whether the bitmap was changed.
bool ApplyExifOrientation(TVXBitmap& bitmap, int orientation);

} // namespace vistrel
