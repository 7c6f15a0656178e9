/*
 * Checks at compile time the format table's indexing and the row length arithmetic.
 */
#include "bitmaps/pixel_layout.h"

namespace vistrel {

static_assert(kPixelLayouts[vx32RGB].layout == vx32RGB, "the table is indexed by layout");
static_assert(RowBytesFor(13, 24) == 40 && RowBytesFor(13, 1) == 4 && RowBytesFor(13, 24, 8) == 39);

} // namespace vistrel
