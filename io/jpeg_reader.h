// The JPEG reader: decodes a JPEG stream into a TVXBitmap through a TVXGenericJPEG engine
// and fills the image's TIOParams (size, colour space, resolution, markers, EXIF, ICC
// profile, scale, warnings).
//
// Bad data never raises: the reader sets the progress record's abort flag (WorkAborted)
// and returns, leaving the rows decoded so far in the target. It raises only "Read Error"
// for a decoder that reports an empty output, the loader's message when the plug-in engine
// is chosen and the core plug-in is not usable, and what the stream itself raises.
#pragma once

#include <cstdint>

namespace vistrel {

class TVXBitmap;
class TIOParams;
class TVXStream;
struct TProgressRecord;

// Decodes `stream` (from its current position) into `target`. Returns the rows stored.
//  tablesStream      a stream holding only tables, read first (may be none)
//  headerOnly        fill the parameters only
//  keepYCbCr         leave YCbCr samples unconverted
//  readMetadata      hand EXIF, IPTC, XMP and annotation blocks to their readers
//  invertCmyk        the file's CMYK samples are not inverted (invert them)
//  applyColorProfile convert through the image's ICC profile when colour management is on
//  scanIccChunks     collect the APP2 ICC chunks into the input profile first
//  maxRows           rows to decode at most (negative: all)
//  nativeLayout      keep the file's layout (gray, CMYK) instead of 24-bit RGB
int ReadJpegStream(TVXStream& stream, TVXStream* tablesStream, TVXBitmap& target, TIOParams& params,
                   TProgressRecord& progress, bool headerOnly, bool keepYCbCr, bool readMetadata,
                   bool invertCmyk, bool applyColorProfile, bool scanIccChunks, int maxRows,
                   bool nativeLayout);

// Position of the first FF D8 FF within 150 bytes of the current position, or -1. The
// position is restored.
int64_t FindJpegStart(TVXStream& stream);

// Collects the ICC profile chunks of the APP2 markers before the first frame header and
// loads them, joined in sequence order, as the parameters' input profile. The position is
// restored. Returns whether a profile was loaded.
bool ReadIccChunks(TVXStream& stream, TIOParams& params);

// Whether a header's width x height stays within the largest picture area a JPEG may
// declare (IOSettings().MaxJpegPixels); the reader refuses larger ones before decoding.
bool JpegAreaAllowed(int width, int height);

// The largest decoder scale denominator (8, 4, 2 or 1) that still gives at least the size
// of a w x h picture fitted into a bw x bh box; 1 when any size is not positive.
int AutoCalcDenominator(int w, int h, int bw, int bh);

} // namespace vistrel
