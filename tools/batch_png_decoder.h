// The batch tool's decoder for folders of 8-bit RGB PNG pictures (what datasets and most
// programs write), one file a frame: the same RGB frames, timestamps and caps as GStreamer's
// own PNG decoder, without zlib's checksum over the inflated rows, which cost that decoder
// about as much as the rest of its work. The data stays guarded: every chunk's own checksum is
// checked, by the tool before the decoder and by libpng in it.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace mattecast {

// Whether every one of `paths` is a PNG picture of 8-bit RGB (from its header alone); folders
// of other kinds go to GStreamer's decoder, which takes every kind of PNG.
bool AllPlainRgbPng(const std::vector<std::string>& paths);

// A new decoder, floating (as an element factory makes them). A picture it cannot read ends
// the stream with a "not a readable picture" error.
GstElement* MakePngDecoder();

} // namespace mattecast
