// What a page's colours allow: the smallest depth that keeps every pixel, and the colours in
// order of first appearance. The writers of every host choose a page's depth by this rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcxfilter/pixel.h"

namespace pcx {

// Counts the distinct colours of the pixels it is given, row by row (the fourth byte of each
// pixel is ignored), up to 257: 257 means more than 256.
class ColourScan {
 public:
  ColourScan() noexcept;
  void add(const glib::RGB32* pixels, size_t count) noexcept;

  // Red = green = blue in every pixel so far.
  bool grey() const noexcept { return grey_; }
  uint32_t colours() const noexcept { return colours_; }
  // More than 256 colours and not grey: further pixels change nothing.
  bool settled() const noexcept { return colours_ > 256 && !grey_; }
  // Only black (0,0,0) and white (255,255,255), at least one of them.
  bool bilevel() const noexcept;
  // Colour i in order of first appearance (blue in bits 0-7, green 8-15, red 16-23), for i
  // below min(colours(), 256).
  uint32_t colour(uint32_t i) const noexcept { return order_[i]; }

 private:
  static constexpr uint32_t kSlots = 512;  // never fills: at most 257 keys
  uint32_t keys_[kSlots];                  // colour + 1; 0 marks an empty slot
  uint32_t order_[256];
  uint32_t colours_ = 0;
  uint32_t last_ = UINT32_MAX;
  bool grey_ = true;
};

// The smallest PCX depth that keeps every pixel: only black and white, 1 bit; up to 16
// colours, 4; up to 256, 8 (as grey levels when every pixel is grey); else 24.
struct ChosenDepth {
  uint32_t bits = 24;
  bool grey = false;
};
ChosenDepth smallest_depth(uint32_t colours, bool bilevel, bool grey) noexcept;
inline ChosenDepth smallest_depth(const ColourScan& scan) noexcept {
  return smallest_depth(scan.colours(), scan.bilevel(), scan.grey());
}

}  // namespace pcx
