#include "host/formats/colours.h"

#include <algorithm>
#include <cstring>

#include "pcx/pcx.h"

namespace pcxtool {

namespace {

uint32_t key_of(glib::RGB32 p) { return uint32_t{p.red} << 16 | uint32_t{p.green} << 8 | p.blue; }

uint32_t slot_of(uint32_t key, uint32_t slots) {
  return (key * 0x9E3779B1u) >> (32 - __builtin_ctz(slots));
}

}  // namespace

bool repeats_colour(const Palette& palette) {
  const PaletteIndex index(palette);
  for (size_t i = 0; i < palette.size(); ++i) {
    if (index.find(palette[i]) != int(i)) return true;
  }
  return false;
}

ColourScan scan_colours(const glib::ImageDesc& page) {
  ColourScan scan;
  pcx_colours counted;
  pcx_colours_init(&counted);
  if (page.pixels == nullptr || page.width == 0 || page.height == 0 ||
      pcx_count_colours(page.width, page.height, PCX_FORMAT_BGRA32, page.pixels,
                        size_t{page.width} * 4, &counted) != PCX_OK) {
    return scan;
  }
  scan.grey = counted.grey != 0;
  scan.colours = counted.count;
  if (scan.colours <= 256) {
    scan.palette.reserve(scan.colours);
    for (uint32_t i = 0; i < scan.colours; ++i) {
      const uint8_t* c = counted.palette[i];
      scan.palette.push_back({c[2], c[1], c[0], 0});
    }
    scan.bilevel = counted.bilevel != 0;
  }
  return scan;
}

PcxDepth smallest_pcx_depth(const ColourScan& scan) {
  if (scan.colours == 0) return {};
  const uint32_t bits = pcx_smallest_depth(scan.colours, scan.bilevel ? 1 : 0);
  return {bits, bits == 8 && scan.grey};
}

PaletteIndex::PaletteIndex(const Palette& palette) {
  std::memset(keys_, 0, sizeof keys_);
  std::memset(values_, 0, sizeof values_);
  const size_t n = std::min<size_t>(palette.size(), 256);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = key_of(palette[i]);
    uint32_t s = slot_of(key, kSlots);
    while (keys_[s] != 0 && keys_[s] != key + 1) s = (s + 1) & (kSlots - 1);
    if (keys_[s] == 0) {  // the first of repeated entries wins
      keys_[s] = key + 1;
      values_[s] = static_cast<uint8_t>(i);
    }
  }
}

int PaletteIndex::find(glib::RGB32 colour) const {
  const uint32_t key = key_of(colour);
  for (uint32_t s = slot_of(key, kSlots);; s = (s + 1) & (kSlots - 1)) {
    if (keys_[s] == key + 1) return values_[s];
    if (keys_[s] == 0) return -1;
  }
}

}  // namespace pcxtool
