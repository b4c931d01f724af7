// Building crafted PCX and DCX files byte by byte, for hostile-input tests and fuzz seeds.
//
// Self-contained on purpose: it shares no code with the codec it tests, so a mistake in the
// codec's own header layout cannot hide in the fixtures.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace hostile {

using Bytes = std::vector<uint8_t>;

// The header fields that matter to a reader; everything else is written as 0.
struct Header {
  uint8_t manufacturer = 10;
  uint8_t version = 5;
  uint8_t encoding = 1;
  uint8_t bits_per_pixel = 8;
  uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  uint16_t hdpi = 72, vdpi = 72;
  uint8_t planes = 1;
  uint16_t bytes_per_line = 1;
  uint8_t colormap[48] = {};

  // A window of width x height from the origin (both at least 1 and at most 65,536).
  Header& size(uint32_t width, uint32_t height) {
    xmin = ymin = 0;
    xmax = static_cast<uint16_t>(width - 1);
    ymax = static_cast<uint16_t>(height - 1);
    return *this;
  }
  Header& layout(uint8_t bits, uint8_t nplanes, uint16_t bpl) {
    bits_per_pixel = bits;
    planes = nplanes;
    bytes_per_line = bpl;
    return *this;
  }
};

inline void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void append32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes header_bytes(const Header& h) {
  Bytes b(128, 0);
  b[0] = h.manufacturer;
  b[1] = h.version;
  b[2] = h.encoding;
  b[3] = h.bits_per_pixel;
  put16(b, 4, h.xmin);
  put16(b, 6, h.ymin);
  put16(b, 8, h.xmax);
  put16(b, 10, h.ymax);
  put16(b, 12, h.hdpi);
  put16(b, 14, h.vdpi);
  for (int i = 0; i < 48; ++i) b[16 + i] = h.colormap[i];
  b[65] = h.planes;
  put16(b, 66, h.bytes_per_line);
  put16(b, 68, 1);
  return b;
}

// A run of `count` (0 to 63) bytes of `value`.
inline Bytes run(uint8_t count, uint8_t value) {
  return {static_cast<uint8_t>(0xC0 | count), value};
}
// `total` bytes of `value` as runs of at most 63.
inline Bytes runs(uint64_t total, uint8_t value) {
  Bytes b;
  for (; total > 0; total -= total < 63 ? total : 63) {
    const uint8_t n = static_cast<uint8_t>(total < 63 ? total : 63);
    b.push_back(static_cast<uint8_t>(0xC0 | n));
    b.push_back(value);
  }
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A PCX image: the header, then `data` as it stands.
inline Bytes pcx(const Header& h, const Bytes& data = {}) { return cat({header_bytes(h), data}); }

// The 256-colour trailer: marker, then entry i = (i, 255 - i, i / 2).
inline Bytes trailer(uint8_t marker = 12) {
  Bytes b{marker};
  for (int i = 0; i < 256; ++i) {
    b.push_back(static_cast<uint8_t>(i));
    b.push_back(static_cast<uint8_t>(255 - i));
    b.push_back(static_cast<uint8_t>(i / 2));
  }
  return b;
}

// A DCX file: the signature, `entries` as they stand (no 0 is added), then `body`.
inline Bytes dcx_raw(std::initializer_list<uint32_t> entries, const Bytes& body = {}) {
  Bytes b;
  append32(b, 987654321u);
  for (uint32_t e : entries) append32(b, e);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A well-formed DCX file of `pages`, the table ended by 0, the pages back to back.
inline Bytes dcx(const std::vector<Bytes>& pages) {
  Bytes b;
  append32(b, 987654321u);
  uint32_t at = static_cast<uint32_t>(4 * (pages.size() + 2));
  for (const Bytes& p : pages) {
    append32(b, at);
    at += static_cast<uint32_t>(p.size());
  }
  append32(b, 0);
  for (const Bytes& p : pages) b.insert(b.end(), p.begin(), p.end());
  return b;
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
