// Palettes a host hands the quantizer (pcxfilter/kestra_palette.h): the state of each thread,
// and the mapping of an image onto such a palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kestra/internal.h"
#include "pcxfilter/pixel.h"

namespace glib {
namespace kestra {

// One page's palette, as the host set it.
struct GivenPage {
  std::vector<RGB24> entries;
  int transparent = -1;              // an index below entries.size(), or -1
  const uint8_t* indices = nullptr;  // the host's, or null
  unsigned width = 0, height = 0;    // of `indices`
};

// The palette for the next Execute call on this thread, or null when the host set none; each
// call moves on to the next page (the last one stays).
const GivenPage* next_given_page();

// The index of each colour of a palette of at most 256 entries: a small open-addressing table.
class ExactColours {
 public:
  // Marks `key` as the colour of `index`, unless it already has one.
  void add(uint32_t key, uint8_t index);
  // Gives `key` the index, replacing any other.
  void set(uint32_t key, uint8_t index);
  // The index of the colour, or -1.
  int find(uint32_t key) const {
    for (uint32_t s = slot_of(key);; s = (s + 1) & (kSlots - 1)) {
      if (keys_[s] == key + 1) return values_[s];
      if (keys_[s] == 0) return -1;
    }
  }

 private:
  static constexpr uint32_t kSlots = 1024;
  static uint32_t slot_of(uint32_t key) { return (key * 0x9E3779B1u) >> 22; }
  uint32_t keys_[kSlots] = {};  // colour + 1 (0 marks an empty slot)
  uint8_t values_[kSlots] = {};
};

inline uint32_t key_of(const RGB32& p) { return pack(p.red, p.green, p.blue); }
inline uint32_t key_of(const RGB24& p) { return pack(p.red, p.green, p.blue); }

// Maps width x height pixels onto the first min(entries, colours) entries of the page (see
// kestra_set_palettes): writes the indices to `out` and the palette (black past the entries
// used) to `palette`, `colours` entries. Returns the entries used. after_row() follows each row
// of the mapping. Throws std::bad_alloc.
unsigned map_onto_given(const GivenPage& page, const RGB32* pixels, unsigned width, unsigned height,
                        unsigned colours, bool dither, uint8_t* out, RGB24* palette,
                        const std::function<void()>& after_row);

}  // namespace kestra
}  // namespace glib
