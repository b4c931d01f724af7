// The distinct colours of an image with their pixel counts. After the palette is chosen, each
// colour's value is turned into its palette index, so that mapping the image is one look-up
// per run of equal pixels.
//
// Small images use an open-addressing hash table. Large ones use a direct table of all 2^24
// colours, addressed by the bit-interleaved (Morton) order of red, green and blue so that
// similar colours share cache lines; its memory comes zeroed from the system and only the
// pages that colours fall on are ever touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "kestra/internal.h"
#include "pcxfilter/pixel.h"

namespace glib {
namespace kestra {

class ColourTable {
 public:
  // `pixels`: how many pixels will be added; chooses the kind of table.
  explicit ColourTable(uint64_t pixels);
  ~ColourTable();
  ColourTable(const ColourTable&) = delete;
  ColourTable& operator=(const ColourTable&) = delete;

  // Counts `n` pixels (the fourth byte is ignored). Counts saturate at 2^32 - 1.
  void add(const RGB32* pixels, size_t n);

  // The distinct colours with their counts.
  std::vector<WeightedColour> colours() const;

  // Puts the distinct colours of an image of `pixels` pixels, given in the order the image
  // first shows them, in the order colours() would list them.
  static void sort_as_listed(std::vector<uint32_t>& keys, uint64_t pixels);

  // Gives every distinct colour the palette index index_of(key), called for the colours in the
  // order colours() lists them; `colours` is what colours() returned. The counts are gone
  // after.
  template <typename F>
  void set_indices(const std::vector<WeightedColour>& colours, F index_of) {
    if (dense_ != nullptr) {
      // A byte per colour, in the first quarter of the count table (a count is no longer
      // needed once listed): a quarter of the memory traffic when mapping. Only the bytes of
      // the image's colours are ever read.
      uint8_t* index = reinterpret_cast<uint8_t*>(dense_);
      for (const WeightedColour& c : colours) index[morton(c.key)] = uint8_t(index_of(c.key));
      dense_index_ = index;
    } else {
      for (Slot& s : slots_)
        if (s.key != kEmpty) s.value = index_of(s.key);
    }
  }

  // The same with the index of every colour given in the order colours() listed them.
  template <typename Index>
  void set_listed_indices(const std::vector<WeightedColour>& colours, const Index* index) {
    size_t next = 0;
    set_indices(colours, [&](uint32_t) { return index[next++]; });
  }

  // Writes each pixel's palette index to out[0..n), after set_indices.
  // Every pixel's colour must have been added.
  void map(const RGB32* pixels, size_t n, uint8_t* out) const;

  // The colour's place in bit-interleaved (Morton) order: a run of codes that agree above
  // bit d is a box of colour space, halved in one channel per bit of d.
  static uint32_t morton(uint32_t key);

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr uint32_t kDenseSize = uint32_t(1) << 24;
  struct Slot {
    uint32_t key;
    uint32_t value;
  };

  static uint32_t morton(const RGB32& p);
  static uint32_t unmorton(uint32_t m);

  size_t slot_of(uint32_t key) const { return size_t((key * 0x9E3779B1u) >> shift_); }
  uint32_t& find_or_insert(uint32_t key);
  const uint32_t& find(uint32_t key) const;
  void grow();

  uint32_t* dense_ = nullptr;       // direct table of counts, or null
  uint8_t* dense_index_ = nullptr;  // direct table of indices (inside dense_), after set_indices
  std::vector<Slot> slots_;
  size_t used_ = 0;
  size_t limit_ = 0;  // grow once used_ reaches it (half the slots)
  unsigned shift_ = 0;
};

}  // namespace kestra
}  // namespace glib
