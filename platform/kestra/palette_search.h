// Exact nearest-palette-entry search in RGB (squared Euclidean distance).
//
// The colour cube is cut into 32 x 32 x 32 cells of 8 levels a side. For each cell that a
// query falls into, a candidate list is built on first use: the entries that can be nearest to
// some point of the cell (their least distance to the cell is not above the smallest greatest
// distance of any entry), sorted by that least distance so that a scan stops early. A query
// then tests a handful of entries instead of the whole palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/kestra/internal.h"

namespace glib {
namespace kestra {

class PaletteSearch {
 public:
  // Replaces the palette; forgets every candidate list.
  void reset(const std::vector<Centre>& palette);

  // Index of the entry nearest to (r, g, b), each 0 to 255.
  // `distance`, when not null, receives the squared distance.
  unsigned nearest(int r, int g, int b, float* distance = nullptr) {
    const unsigned cell = (unsigned(r) >> 3 << 10) | (unsigned(g) >> 3 << 5) | (unsigned(b) >> 3);
    int32_t start = start_[cell];
    if (start < 0) start = build(cell);
    const float fr = float(r), fg = float(g), fb = float(b);
    const Candidate* c = &candidates_[size_t(start)];
    float best = 3.0e38f;
    unsigned best_index = 0;
    for (; c->index != kEnd; ++c) {
      if (c->least >= best) break;
      const Centre& p = palette_[c->index];
      const float dr = p.r - fr, dg = p.g - fg, db = p.b - fb;
      const float d = dr * dr + dg * dg + db * db;
      if (d < best) {
        best = d;
        best_index = c->index;
      }
    }
    if (distance != nullptr) *distance = best;
    return best_index;
  }

 private:
  static constexpr unsigned kEnd = 0xFFFFFFFFu;
  static constexpr unsigned kCells = 32 * 32 * 32;
  struct Candidate {
    unsigned index;
    float least;  // least squared distance from the entry to the cell
  };

  int32_t build(unsigned cell);

  std::vector<Centre> palette_;
  std::vector<int32_t> start_;  // per cell: offset of its list in candidates_, or -1
  std::vector<Candidate> candidates_;
  std::vector<Candidate> scratch_;
};

}  // namespace kestra
}  // namespace glib
