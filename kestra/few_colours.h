// The colours of an image that has only a few: one pass that numbers each pixel's colour in the
// order of first appearance and gives up as soon as there are more than a set number of them.
// Fax pages and drawings are long runs of one colour or edges between two, so the pass tests
// whole blocks of pixels against the last two colours seen and looks a colour up only where
// another appears.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "pcxfilter/pixel.h"

namespace glib {
namespace kestra {

class FewColours {
 public:
  static constexpr unsigned kMaxColours = 256;  // a colour number is one byte

  // `limit`: the most colours accepted, 1 to kMaxColours.
  explicit FewColours(unsigned limit) noexcept;

  // Writes each pixel's colour number to out[0..n) (the fourth byte is ignored). Returns false
  // as soon as a colour beyond the limit appears; `out` is then only partly written.
  bool add(const RGB32* pixels, size_t n, uint8_t* out) noexcept;

  // The colours seen (0x00RRGGBB), indexed by their numbers.
  const uint32_t* keys() const { return keys_.data(); }
  unsigned size() const { return count_; }

 private:
  static constexpr unsigned kBits = 9;  // twice the most colours: short probe sequences
  static constexpr unsigned kSlots = 1u << kBits;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // no colour key has a top byte
  // The colour bytes of a pixel loaded as one word, in the machine's byte order.
  static constexpr uint32_t kColourBits = std::bit_cast<uint32_t>(RGB32{0xFF, 0xFF, 0xFF, 0});

  static constexpr size_t kBlock = 16;  // pixels tested at once

  // Writes the numbers of whole blocks of pixels of the last two colours, up to the first
  // block with another colour or the end; returns how many pixels that was.
  size_t recent_blocks(const RGB32* pixels, size_t n, uint8_t* out) const noexcept;

  // The number of a colour, numbering it when new; -1 when it would be one too many.
  int number_of(uint32_t key) noexcept;

  std::array<uint32_t, kSlots> slot_key_;
  std::array<uint8_t, kSlots> slot_number_;
  std::array<uint32_t, kMaxColours> keys_;
  unsigned count_ = 0;
  unsigned limit_;
  // The last two colours seen, the last first, as colour bytes (kEmpty before there are any: it
  // never equals them) and numbers.
  uint32_t recent_word_[2] = {kEmpty, kEmpty};
  uint8_t recent_number_[2] = {0, 0};
};

}  // namespace kestra
}  // namespace glib
