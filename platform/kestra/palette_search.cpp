#include "platform/kestra/palette_search.h"

#include <algorithm>
#include <cmath>

namespace glib {
namespace kestra {
namespace {

// Least and greatest squared distance along one axis from v to the interval [lo, hi].
inline void axis_range(float v, float lo, float hi, float& least, float& greatest) {
  const float below = v - lo, above = hi - v;
  least = v < lo ? -below : (v > hi ? -above : 0.0f);
  least *= least;
  const float far = std::max(std::abs(below), std::abs(above));
  greatest = far * far;
}

}  // namespace

void PaletteSearch::reset(const std::vector<Centre>& palette) {
  palette_ = palette;
  start_.assign(kCells, -1);
  candidates_.clear();
}

int32_t PaletteSearch::build(unsigned cell) {
  const float lo[3] = {float((cell >> 10) << 3), float(((cell >> 5) & 31) << 3),
                       float((cell & 31) << 3)};
  scratch_.clear();
  float bound = 3.0e38f;
  for (unsigned i = 0; i < palette_.size(); ++i) {
    const float v[3] = {palette_[i].r, palette_[i].g, palette_[i].b};
    float least = 0.0f, greatest = 0.0f;
    for (int a = 0; a < 3; ++a) {
      float l, g;
      axis_range(v[a], lo[a], lo[a] + 8.0f, l, g);  // floats up to lo + 8
      least += l;
      greatest += g;
    }
    bound = std::min(bound, greatest);
    scratch_.push_back(Candidate{i, least});
  }
  std::erase_if(scratch_, [bound](const Candidate& c) { return c.least > bound; });
  std::stable_sort(scratch_.begin(), scratch_.end(),
                   [](const Candidate& a, const Candidate& b) { return a.least < b.least; });
  const int32_t start = int32_t(candidates_.size());
  candidates_.insert(candidates_.end(), scratch_.begin(), scratch_.end());
  candidates_.push_back(Candidate{kEnd, bound});
  start_[cell] = start;
  return start;
}

}  // namespace kestra
}  // namespace glib
