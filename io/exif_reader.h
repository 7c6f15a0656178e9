// The EXIF block of a JPEG APP1 marker: a TIFF structure read with every offset and count
// checked against the block. Fills the EXIF members of TIOParams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vistrel {

class TIOParams;

// EXIF tag numbers the reader looks at.
enum TVXExifTag : int {
    etImageDescription = 0x010E,
    etMake = 0x010F,
    etModel = 0x0110,
    etOrientation = 0x0112,
    etXResolution = 0x011A,
    etYResolution = 0x011B,
    etResolutionUnit = 0x0128,
    etSoftware = 0x0131,
    etDateTime = 0x0132,
    etArtist = 0x013B,
    etThumbnailOffset = 0x0201,
    etThumbnailLength = 0x0202,
    etCopyright = 0x8298,
    etExposureTime = 0x829A,
    etFNumber = 0x829D,
    etExifIfd = 0x8769,
    etExposureProgram = 0x8822,
    etGpsIfd = 0x8825,
    etISOSpeed = 0x8827,
    etExifVersion = 0x9000,
    etDateTimeOriginal = 0x9003,
    etDateTimeDigitized = 0x9004,
    etExposureBias = 0x9204,
    etSubjectDistance = 0x9206,
    etMeteringMode = 0x9207,
    etFlash = 0x9209,
    etFocalLength = 0x920A,
    etUserComment = 0x9286,
    etColorSpace = 0xA001,
    etPixelXDimension = 0xA002,
    etPixelYDimension = 0xA003,
    etInteropIfd = 0xA005,
    etWhiteBalance = 0xA403,
    etDigitalZoom = 0xA404,
    etFocalLength35mm = 0xA405,
};

// Reads `size` bytes of TIFF data (the APP1 data after "Exif\0\0") into `params`:
// resolution and unit, orientation, interoperability index and version, the descriptive
// and camera members, GPS position, and the thumbnail's JPEG bytes (returned through
// `thumbnail`, decoded by the caller). Returns false, leaving the EXIF members reset, when
// the data is not a readable TIFF structure.
bool ReadExifData(const uint8_t* data, size_t size, TIOParams& params,
                  std::vector<uint8_t>* thumbnail);

} // namespace vistrel
