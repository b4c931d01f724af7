#include "host/formats/colours.h"

#include <algorithm>
#include <cstring>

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
  const size_t count = static_cast<size_t>(page.width) * page.height;
  if (page.pixels == nullptr || count == 0) return scan;
  // 512 slots for at most 257 distinct colours: the table never fills.
  constexpr uint32_t kSlots = 512;
  uint32_t keys[kSlots];
  std::memset(keys, 0, sizeof keys);  // colour + 1; 0 marks an empty slot
  uint32_t colours = 0;
  uint32_t order[256];  // the colours in order of first appearance
  bool grey = true;
  uint32_t last = UINT32_MAX;
  for (size_t i = 0; i < count; ++i) {
    const glib::RGB32 p = page.pixels[i];
    const uint32_t key = key_of(p);
    if (key == last) continue;  // runs of one colour are common
    last = key;
    grey = grey && p.red == p.green && p.green == p.blue;
    if (colours > 256) {
      if (!grey) break;  // nothing more to learn
      continue;
    }
    uint32_t s = slot_of(key, kSlots);
    while (keys[s] != 0 && keys[s] != key + 1) s = (s + 1) & (kSlots - 1);
    if (keys[s] == 0) {
      keys[s] = key + 1;
      if (colours < 256) order[colours] = key;
      ++colours;
    }
  }
  scan.grey = grey;
  scan.colours = colours;
  if (colours <= 256) {
    scan.palette.reserve(colours);
    bool bilevel = true;
    for (uint32_t i = 0; i < colours; ++i) {
      const uint32_t k = order[i];
      scan.palette.push_back({static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8),
                              static_cast<uint8_t>(k >> 16), 0});
      bilevel = bilevel && (k == 0 || k == 0xFFFFFF);
    }
    scan.bilevel = bilevel;
  }
  return scan;
}

PcxDepth smallest_pcx_depth(const ColourScan& scan) {
  if (scan.colours == 0) return {};
  if (scan.bilevel) return {1, false};
  if (scan.colours <= 16) return {4, false};
  if (scan.colours <= 256) return {8, scan.grey};
  return {24, false};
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
