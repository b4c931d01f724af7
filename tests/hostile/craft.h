// Crafted PCX and DCX files for the hostile-input tests and the fuzz seeds, made with the
// tests' own oracle (support/pcx_oracle.h), which shares no code with the codec it tests.
#pragma once

#include <cstdint>
#include <vector>

#include "support/pcx_oracle.h"

namespace hostile {

using pcx_oracle::append_le32;
using pcx_oracle::Bytes;
using pcx_oracle::cat;
using pcx_oracle::dcx;
using pcx_oracle::dcx_raw;
using pcx_oracle::Header;
using pcx_oracle::header_bytes;
using pcx_oracle::run;
using pcx_oracle::runs;

// A PCX image: the header, then `data` as it stands.
inline Bytes pcx(const Header& h, const Bytes& data = {}) { return cat({header_bytes(h), data}); }

// The 256-colour trailer: marker, then entry i = (i, 255 - i, i / 2).
inline Bytes trailer(uint8_t marker = pcx_oracle::kTrailerMarker) {
  Bytes palette;
  for (int i = 0; i < 256; ++i) {
    palette.insert(palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                   static_cast<uint8_t>(i / 2)});
  }
  return pcx_oracle::trailer(marker, palette);
}

// A small valid 8-bit image: width x height, every line one run of its row number, trailer.
inline Bytes small_8bit(uint32_t width = 5, uint32_t height = 3) {
  Header h;
  h.size(width, height).layout(8, 1, static_cast<uint16_t>(width));
  Bytes data;
  for (uint32_t y = 0; y < height; ++y) {
    const Bytes line = runs(width, static_cast<uint8_t>(y));
    data.insert(data.end(), line.begin(), line.end());
  }
  return cat({pcx(h, data), trailer()});
}

}  // namespace hostile
