/*
 * Collects distinct colours in an open-addressed hash table and derives a bit depth from their
 * count. Once a 257th colour turns up the table is left alone, and only greyness is still tracked.
 */
#include "codec/colour_scan.h"

#include <cstring>

namespace pcx {

namespace {

uint32_t key_of(glib::RGB32 p) noexcept {
  return uint32_t{p.red} << 16 | uint32_t{p.green} << 8 | p.blue;
}

// Keeps the top bits of the product: 512 slots give a shift of 23, so 0 to 511. The slot count
// must be a power of two above 1.
uint32_t slot_of(uint32_t key, uint32_t slots) noexcept {
  return (key * 0x9E3779B1u) >> (32 - __builtin_ctz(slots));
}

}  // namespace

ColourScan::ColourScan() noexcept { std::memset(keys_, 0, sizeof keys_); }

void ColourScan::add(const glib::RGB32* pixels, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) {
    const glib::RGB32 p = pixels[i];
    const uint32_t key = key_of(p);
    if (key == last_) continue;  // runs of one colour are common
    last_ = key;
    grey_ = grey_ && p.red == p.green && p.green == p.blue;
    if (colours_ > 256) {
      if (settled()) return;  // nothing more to learn
      continue;
    }
    uint32_t s = slot_of(key, kSlots);
    while (keys_[s] != 0 && keys_[s] != key + 1) s = (s + 1) & (kSlots - 1);
    if (keys_[s] == 0) {
      // The added 1 keeps black, whose key is 0, apart from an empty slot.
      keys_[s] = key + 1;
      if (colours_ < 256) order_[colours_] = key;
      ++colours_;
    }
  }
}

bool ColourScan::bilevel() const noexcept {
  if (colours_ == 0 || colours_ > 256) return false;
  for (uint32_t i = 0; i < colours_; ++i) {
    if (order_[i] != 0 && order_[i] != 0xFFFFFF) return false;
  }
  return true;
}

ChosenDepth smallest_depth(uint32_t colours, bool bilevel, bool grey) noexcept {
  if (colours == 0) return {};
  // Decided by the colours themselves: a page of just red and blue gets 4 bits, not 1.
  if (bilevel) return {1, false};
  if (colours <= 16) return {4, false};
  if (colours <= 256) return {8, grey};
  return {24, false};
}

}  // namespace pcx
