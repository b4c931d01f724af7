// Wu's colour quantizer: the colour cube, on a grid of 32 levels a side, is cut into boxes
// one at a time, always cutting the box of largest variance at the plane that leaves the
// smallest summed variance; cumulative moment tables make each box sum a constant-time look-up.
#pragma once

#include <vector>

#include "platform/kestra/internal.h"

namespace glib {
namespace kestra {

// Up to `count` boxes over the weighted colours; returns the mean colour of each non-empty box.
std::vector<Centre> wu_cuts(const std::vector<WeightedColour>& colours, unsigned count);

}  // namespace kestra
}  // namespace glib
