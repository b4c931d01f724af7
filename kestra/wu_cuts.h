// Wu's colour quantizer: the colour cube, on a grid of 32 levels a side, is cut into boxes
// one at a time, always cutting the box of largest variance at the plane that leaves the
// smallest summed variance; cumulative moment tables make each box sum a constant-time look-up.
#pragma once

#include <cstdint>
#include <vector>

#include "kestra/internal.h"

namespace glib {
namespace kestra {

// Up to `count` boxes over the weighted colours; returns the mean colour of each non-empty box.
std::vector<Centre> wu_cuts(const std::vector<WeightedColour>& colours, unsigned count);

// The same cuts at full precision, on the colours themselves rather than a grid: a box can be
// cut between any two levels, so colours that differ by one level can still be told apart,
// and the work follows the number of colours (no grid of 33^3 cells to fill and scan). Up to
// `count` boxes (fewer only when there are fewer colours); returns the mean colour of each.
std::vector<Centre> variance_cuts(const std::vector<WeightedColour>& colours, unsigned count);

}  // namespace kestra
}  // namespace glib
