/*
 * Holds one I/O settings object, built on first use and shared by reference.
 */
#include "io/io_settings.h"

namespace vistrel {

TVXIOSettings& IOSettings() {
    static TVXIOSettings settings;
    return settings;
}

} // namespace vistrel
