// Every layout the loader reads as a small file made by the tests' oracle from a known picture,
// with the pixels the module must give for it: odd widths and padded lines of each, so a tree
// without the shared corpus still checks every layout.
#pragma once

#include <cstdint>
#include <vector>

#include "support/pcx_oracle.h"

namespace layout_files {

using pcx_oracle::Bytes;

struct Layout {
  const char* name;
  uint8_t bits, planes;
  uint16_t width, bytes_per_line;
};

// One to four planes of 1 bit, 2 and 4 bits packed, 8 bits with the trailer, 24 and 32 bits;
// each at the smallest BytesPerLine and padded.
constexpr Layout kLayouts[] = {
    {"1 bit", 1, 1, 13, 2},
    {"1 bit, padded", 1, 1, 13, 4},
    {"1 bit in 2 planes", 1, 2, 10, 2},
    {"1 bit in 3 planes", 1, 3, 9, 2},
    {"1 bit in 4 planes (16 colours)", 1, 4, 11, 2},
    {"1 bit in 4 planes, padded", 1, 4, 9, 4},
    {"2 bits", 2, 1, 7, 2},
    {"2 bits, padded", 2, 1, 7, 4},
    {"4 bits", 4, 1, 5, 3},
    {"4 bits, padded", 4, 1, 5, 4},
    {"8 bits with trailer", 8, 1, 7, 7},
    {"8 bits with trailer, padded", 8, 1, 7, 8},
    {"8 bits in 3 planes", 8, 3, 5, 5},
    {"8 bits in 3 planes, padded", 8, 3, 5, 6},
    {"8 bits in 4 planes", 8, 4, 3, 3},
    {"8 bits in 4 planes, padded", 8, 4, 3, 4},
};
constexpr uint16_t kHeight = 4;

inline uint32_t colours(const Layout& l) { return 1u << (l.bits * l.planes); }

// The picture: a palette index, or for 8 bits in several planes one byte a plane.
inline uint8_t sample(uint32_t x, uint32_t y, uint32_t plane, uint32_t count) {
  return static_cast<uint8_t>((x * 5 + y * 3 + x * y + plane * 77) % count);
}

// Colormap entry i: (16 i + 3, 255 - 16 i, 7 i + 1); trailer entry i: (i, 255 - i, 7 i).
inline pcx_oracle::Header header_of(const Layout& l) {
  pcx_oracle::Header h;
  h.size(l.width, kHeight).layout(l.bits, l.planes, l.bytes_per_line);
  for (int i = 0; i < 16; ++i) {
    h.colormap[3 * i] = static_cast<uint8_t>(16 * i + 3);
    h.colormap[3 * i + 1] = static_cast<uint8_t>(255 - 16 * i);
    h.colormap[3 * i + 2] = static_cast<uint8_t>(7 * i + 1);
  }
  return h;
}
inline Bytes trailer_palette() {
  Bytes p;
  for (int i = 0; i < 256; ++i) {
    p.insert(p.end(),
             {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(7 * i)});
  }
  return p;
}

inline uint32_t value(uint8_t r, uint8_t g, uint8_t b, uint8_t fourth = 0) {
  return b | (g << 8) | (r << 16) | (static_cast<uint32_t>(fourth) << 24);
}

// The scan lines of the picture: each plane BytesPerLine bytes, pixels from the top bit down;
// the bits and bytes of the padding are set, since a reader must not look at them.
inline std::vector<Bytes> lines_of(const Layout& l) {
  std::vector<Bytes> lines;
  for (uint32_t y = 0; y < kHeight; ++y) {
    Bytes line;
    for (uint32_t plane = 0; plane < l.planes; ++plane) {
      Bytes bytes(l.bytes_per_line, 0xFF);
      if (l.bits == 8) {
        for (uint32_t x = 0; x < l.width; ++x) {
          bytes[x] = l.planes == 1 ? sample(x, y, 0, 256) : sample(x, y, plane, 256);
        }
      } else {
        for (uint32_t x = 0; x < l.width; ++x) {
          const uint32_t index = sample(x, y, 0, colours(l));
          // Packed: the whole index; in planes: bit `plane` of it.
          const uint32_t v = l.planes == 1 ? index : (index >> plane) & 1;
          const uint32_t bit = x * l.bits;
          const uint32_t shift = 8 - l.bits - bit % 8;
          const uint8_t mask = static_cast<uint8_t>(((1u << l.bits) - 1) << shift);
          bytes[bit / 8] = static_cast<uint8_t>((bytes[bit / 8] & ~mask) | (v << shift));
        }
      }
      line.insert(line.end(), bytes.begin(), bytes.end());
    }
    lines.push_back(line);
  }
  return lines;
}

inline Bytes file_of(const Layout& l) {
  const bool trailer = l.bits == 8 && l.planes == 1;
  return pcx_oracle::page(header_of(l), lines_of(l),
                          trailer ? pcx_oracle::trailer(12, trailer_palette()) : Bytes{});
}

// What the host must get: black and white at 1 bit, the Colormap as stored up to 16 colours,
// the trailer at 8 bits, the planes' bytes at 24 and 32 bits (the fourth in the fourth byte).
inline std::vector<uint32_t> picture_of(const Layout& l) {
  const pcx_oracle::Header h = header_of(l);
  const Bytes trailer = trailer_palette();
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < l.width; ++x) {
      if (l.bits == 8 && l.planes >= 3) {
        out.push_back(value(sample(x, y, 0, 256), sample(x, y, 1, 256), sample(x, y, 2, 256),
                            l.planes == 4 ? sample(x, y, 3, 256) : 0));
        continue;
      }
      const uint32_t index = sample(x, y, 0, l.bits == 8 ? 256 : colours(l));
      if (l.bits == 1 && l.planes == 1) {
        out.push_back(index != 0 ? 0xFFFFFFu : 0u);
      } else {
        const uint8_t* rgb = l.bits == 8 ? &trailer[3 * index] : &h.colormap[3 * index];
        out.push_back(value(rgb[0], rgb[1], rgb[2]));
      }
    }
  }
  return out;
}

}  // namespace layout_files
