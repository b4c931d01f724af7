// What a page's colours allow: the smallest depth that keeps every pixel, and its palette.
#pragma once

#include <cstdint>
#include <vector>

#include "pcxfilter/records.h"

namespace pcxtool {

// Up to 256 colours (fourth byte 0). scan_colours lists them in order of first appearance,
// which keeps the indexes of neighbouring pixels alike and compresses well.
using Palette = std::vector<glib::RGB32>;

// A page's own palette, kept from its input or given by --palette: the entries in their order
// (a colour may repeat) and the index of every pixel, width x height bytes from the top row,
// each naming an entry of the pixel's colour. A palette that repeats no colour may leave the
// indices empty: each pixel's index is then the entry of its colour.
struct PagePalette {
  Palette entries;  // 1 to 256
  std::vector<uint8_t> indices;
  int transparent = -1;  // the entry of transparent pixels, or -1
};

struct ColourScan {
  bool bilevel = false;  // only black (0,0,0) and white (255,255,255), at least one of them
  bool grey = false;     // red = green = blue in every pixel
  uint32_t colours = 0;  // distinct colours, counted up to 257 (257 means more than 256)
  Palette palette;       // the colours when there are at most 256, else empty
};

// Whether an entry of the palette has the colour of an earlier one.
bool repeats_colour(const Palette& palette);

// One pass over the page through libpcx; the fourth byte of each pixel is ignored.
ColourScan scan_colours(const glib::ImageDesc& page);

// The smallest PCX depth that keeps every pixel of a scanned page: only black and white, 1
// bit; up to 16 colours, 4; up to 256, 8 (as grey levels when every pixel is grey); else 24.
struct PcxDepth {
  uint32_t bits = 24;
  bool grey = false;
};
PcxDepth smallest_pcx_depth(const ColourScan& scan);

// Looks colours up in a palette of at most 256 entries: a small open-addressing table.
class PaletteIndex {
 public:
  explicit PaletteIndex(const Palette& palette);
  // The index of the colour, or -1 when it is not in the palette.
  int find(glib::RGB32 colour) const;

 private:
  static constexpr uint32_t kSlots = 1024;
  uint32_t keys_[kSlots];  // colour + 1 (0 marks an empty slot)
  uint8_t values_[kSlots];
};

}  // namespace pcxtool
