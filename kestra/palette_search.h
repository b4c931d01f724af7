// Exact nearest-palette-entry search in RGB (squared Euclidean distance).
//
// The colour cube is cut into 32 x 32 x 32 cells of 8 levels a side. For each cell that a
// query falls into, a candidate list is built on first use: the entries that can be nearest to
// some point of the cell (their least distance to the cell is not above the smallest greatest
// distance of any entry), sorted by that least distance so that a scan stops early. A query
// then tests a handful of entries instead of the whole palette.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestra/internal.h"

namespace glib {
namespace kestra {

class PaletteSearch {
 public:
  // Replaces the palette; forgets every candidate list.
  void reset(const std::vector<Centre>& palette);

  // Index of the entry nearest to (r, g, b), each 0 to 255.
  // `distance`, when not null, receives the squared distance.
  unsigned nearest(int r, int g, int b, float* distance = nullptr) {
    return nearest_in<false>(cell_of(unsigned(r), unsigned(g), unsigned(b)), float(r), float(g),
                             float(b), distance, nullptr);
  }
  unsigned nearest(float r, float g, float b, float* distance = nullptr) {
    return nearest_in<false>(cell_of(unsigned(r), unsigned(g), unsigned(b)), r, g, b, distance,
                             nullptr);
  }

  // The same, and *second receives a lower bound of the squared distance from (r, g, b) to
  // every other entry.
  unsigned nearest_two(float r, float g, float b, float* distance, float* second) {
    return nearest_in<true>(cell_of(unsigned(r), unsigned(g), unsigned(b)), r, g, b, distance,
                            second);
  }

 private:
  static constexpr unsigned kEnd = 0xFFFFFFFFu;
  static constexpr unsigned kCells = 32 * 32 * 32;
  struct Candidate {
    unsigned index;
    float least;  // least squared distance from the entry to the cell; in the end marker,
                  // a bound below the least distance of every entry left out
  };

  static unsigned cell_of(unsigned r, unsigned g, unsigned b) {
    return (r >> 3 << 10) | (g >> 3 << 5) | (b >> 3);
  }

  // With `Second`, *second receives a lower bound of the squared distance to every entry but
  // the nearest: the second best seen, or the least distance of the first entry not tested
  // (the list is sorted by it), or the bound of the entries left out of the list.
  template <bool Second>
  unsigned nearest_in(unsigned cell, float fr, float fg, float fb, float* distance, float* second) {
    int32_t start = start_[cell];
    if (start < 0) start = build(cell);
    const Candidate* c = &candidates_[size_t(start)];
    float best = 3.0e38f, next = 3.0e38f;
    unsigned best_index = 0;
    for (; c->index != kEnd; ++c) {
      if (c->least >= (Second ? next : best)) break;
      const Centre& p = palette_[c->index];
      const float dr = p.r - fr, dg = p.g - fg, db = p.b - fb;
      const float d = dr * dr + dg * dg + db * db;
      if (d < best) {
        next = best;
        best = d;
        best_index = c->index;
      } else if (Second && d < next) {
        next = d;
      }
    }
    if (distance != nullptr) *distance = best;
    if (Second) *second = std::min(next, c->least);
    return best_index;
  }

  int32_t build(unsigned cell);

  std::vector<Centre> palette_;
  std::vector<int32_t> start_;  // per cell: offset of its list in candidates_, or -1
  std::vector<Candidate> candidates_;
  size_t stride_ = 0;            // entries rounded up to whole vectors of four
  std::vector<float> channels_;  // the entries' red, then green, then blue values
  std::vector<float> least_, greatest_;
};

}  // namespace kestra
}  // namespace glib
