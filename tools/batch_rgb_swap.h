// A video filter of the batch tool's own, put after a picture decoder: RGB frames (what PNG
// pictures decode to) leave it as BGR, the first and third byte of each pixel swapped in one
// pass over the rows, cheaper than the general converter's; frames of any other format pass
// through untouched, to the converter after it.
#pragma once

#include <gst/gst.h>

namespace mattecast {

// A new element of it, floating (as an element factory makes them).
GstElement* MakeRgbSwap();

} // namespace mattecast
