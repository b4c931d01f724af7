// The distinct colours of an image with their pixel counts, in an open-addressing hash table.
// After the palette is chosen, each entry's value is turned into the palette index of its
// colour, so that mapping the image is one look-up per run of equal pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/kestra/internal.h"
#include "plugin/pixel.h"

namespace glib {
namespace kestra {

class ColourTable {
 public:
  ColourTable();

  // Counts `n` pixels (the fourth byte is ignored). Counts saturate at 2^32 - 1.
  void add(const RGB32* pixels, size_t n);

  size_t size() const { return used_; }

  // The distinct colours with their counts, in table order.
  std::vector<WeightedColour> colours() const;

  // Calls f(key, value&) for every distinct colour; used to store palette indices.
  template <typename F>
  void for_each(F f) {
    for (Slot& s : slots_)
      if (s.key != kEmpty) f(s.key, s.value);
  }

  // Writes the value stored for each pixel's colour (a palette index) to out[0..n).
  // Every pixel's colour must have been added.
  void map(const RGB32* pixels, size_t n, uint8_t* out) const;

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    uint32_t key;
    uint32_t value;
  };

  size_t slot_of(uint32_t key) const { return size_t((key * 0x9E3779B1u) >> shift_); }
  void grow();

  std::vector<Slot> slots_;
  size_t used_ = 0;
  size_t limit_ = 0;  // grow once used_ reaches it (half the slots)
  unsigned shift_ = 0;
};

}  // namespace kestra
}  // namespace glib
