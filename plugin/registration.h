// Registering the PCX and DCX formats with the host.
#pragma once

#include <cstdint>

#include "plugin/filter_api.h"

namespace pcx {

// The body of GetFilterInfo.
uint32_t RegisterFormats(RegisterFormat reg, FormatFilterList* list);

}  // namespace pcx
