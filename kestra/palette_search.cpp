#include "kestra/palette_search.h"

#include <algorithm>

#include <emmintrin.h>

namespace glib {
namespace kestra {
void PaletteSearch::reset(const std::vector<Centre>& palette) {
  palette_ = palette;
  start_.assign(kCells, -1);
  candidates_.clear();
  // The entries by channel, each channel padded to whole vectors, for build().
  const size_t n = palette.size();
  stride_ = (n + 3) & ~size_t(3);
  channels_.assign(3 * stride_, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    channels_[i] = palette[i].r;
    channels_[stride_ + i] = palette[i].g;
    channels_[2 * stride_ + i] = palette[i].b;
  }
  least_.resize(stride_);
  greatest_.resize(stride_);
}

int32_t PaletteSearch::build(unsigned cell) {
  const size_t n = palette_.size();
  float* least = least_.data();
  float* greatest = greatest_.data();
  // Least and greatest squared distance from each entry to the cell, four entries at a time:
  // per axis the cell spans [lo, lo + 8] (floats up to lo + 8); below + above = 8, so the
  // larger of the two is the distance to the far side.
  const unsigned lows[3] = {(cell >> 10) << 3, ((cell >> 5) & 31) << 3, (cell & 31) << 3};
  const __m128i zero_bits = _mm_setzero_si128();
  const __m128 zero = _mm_castsi128_ps(zero_bits);
  for (size_t i = 0; i < stride_; i += 4) {
    __m128 l = zero, g = zero;
    for (int a = 0; a < 3; ++a) {
      const __m128 v = _mm_loadu_ps(channels_.data() + size_t(a) * stride_ + i);
      const __m128 below = _mm_sub_ps(v, _mm_set1_ps(float(lows[a])));
      const __m128 above = _mm_sub_ps(_mm_set1_ps(float(lows[a]) + 8.0f), v);
      const __m128 outside =
          _mm_max_ps(_mm_max_ps(_mm_sub_ps(zero, below), _mm_sub_ps(zero, above)), zero);
      const __m128 far = _mm_max_ps(below, above);
      l = _mm_add_ps(l, _mm_mul_ps(outside, outside));
      g = _mm_add_ps(g, _mm_mul_ps(far, far));
    }
    _mm_storeu_ps(least + i, l);
    _mm_storeu_ps(greatest + i, g);
  }
  float bound = 3.0e38f;
  for (size_t i = 0; i < n; ++i) bound = std::min(bound, greatest[i]);

  // The entries that can be nearest somewhere in the cell, by least distance, ties in index
  // order.
  const int32_t start = int32_t(candidates_.size());
  for (size_t i = 0; i < n; ++i)
    if (least[i] <= bound) candidates_.push_back(Candidate{unsigned(i), least[i]});
  const auto first = candidates_.begin() + start;
  if (candidates_.end() - first > 32) {
    std::stable_sort(first, candidates_.end(),
                     [](const Candidate& a, const Candidate& b) { return a.least < b.least; });
  } else {
    for (auto it = first; it != candidates_.end(); ++it) {  // short lists: insertion
      const Candidate c = *it;
      auto hole = it;
      for (; hole != first && (hole - 1)->least > c.least; --hole) *hole = *(hole - 1);
      *hole = c;
    }
  }
  candidates_.push_back(Candidate{kEnd, bound});
  start_[cell] = start;
  return start;
}

}  // namespace kestra
}  // namespace glib
