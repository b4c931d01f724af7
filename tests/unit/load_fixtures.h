// Small PCX and DCX files for the loading tests, built byte by byte (independent of the
// codec's own header and run code) so that the unit and the boundary tests share them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/probe_fixtures.h"

namespace load_fixtures {

using testing_support::Bytes;

struct Page {
  uint16_t width = 1, height = 1;
  uint8_t bits = 8, planes = 1;
  uint16_t bytes_per_line = 0;  // 0: the smallest that holds `width` for this layout
  uint8_t encoding = 1;
  uint8_t manufacturer = 10;
  uint16_t xmin = 0, ymin = 0;
  uint16_t hdpi = 72, vdpi = 72;
  uint8_t colormap[48] = {};
};

using testing_support::put_le16;

inline uint16_t min_bytes_per_line(const Page& p) {
  return static_cast<uint16_t>((static_cast<uint32_t>(p.width) * p.bits + 7) / 8);
}

inline Bytes header(const Page& p) {
  Bytes h(128, 0);
  h[0] = p.manufacturer;
  h[1] = 5;
  h[2] = p.encoding;
  h[3] = p.bits;
  put_le16(h, 4, p.xmin);
  put_le16(h, 6, p.ymin);
  put_le16(h, 8, static_cast<uint16_t>(p.xmin + p.width - 1));
  put_le16(h, 10, static_cast<uint16_t>(p.ymin + p.height - 1));
  put_le16(h, 12, p.hdpi);
  put_le16(h, 14, p.vdpi);
  std::memcpy(h.data() + 16, p.colormap, 48);
  h[65] = p.planes;
  put_le16(h, 66, p.bytes_per_line != 0 ? p.bytes_per_line : min_bytes_per_line(p));
  put_le16(h, 68, 1);
  return h;
}

// Greedy run-length code of one line (runs of at most 63, literals below 0xC0 alone).
inline Bytes encode(const Bytes& line) {
  Bytes out;
  for (size_t i = 0; i < line.size();) {
    size_t n = 1;
    while (i + n < line.size() && line[i + n] == line[i] && n < 63) ++n;
    if (n > 1 || line[i] >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | n));
    out.push_back(line[i]);
    i += n;
  }
  return out;
}

// A page: header, the scan lines (coded unless Encoding is 0) and an optional trailer.
inline Bytes page(const Page& p, const std::vector<Bytes>& lines, const Bytes& trailer = {}) {
  Bytes out = header(p);
  for (const Bytes& line : lines) {
    const Bytes coded = p.encoding == 0 ? line : encode(line);
    out.insert(out.end(), coded.begin(), coded.end());
  }
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// A page whose image data is given as raw coded bytes.
inline Bytes page_with_data(const Page& p, const Bytes& data, const Bytes& trailer = {}) {
  Bytes out = header(p);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// The 769-byte trailer: marker, then entry i = (i, 255 - i, i ^ 0x5A) unless given.
inline Bytes trailer(uint8_t marker = 12, const Bytes& rgb = {}) {
  Bytes out{marker};
  for (int i = 0; i < 256; ++i) {
    if (rgb.empty()) {
      out.push_back(static_cast<uint8_t>(i));
      out.push_back(static_cast<uint8_t>(255 - i));
      out.push_back(static_cast<uint8_t>(i ^ 0x5A));
    } else {
      for (int c = 0; c < 3; ++c) out.push_back(rgb[(3 * i + c) % rgb.size()]);
    }
  }
  return out;
}

// The pixel value (blue | green << 8 | red << 16) of the default trailer's entry i.
inline uint32_t trailer_entry(uint32_t i) { return (i ^ 0x5A) | ((255 - i) << 8) | (i << 16); }

// A DCX file: signature, a table of page offsets ended by 0, the pages.
using testing_support::dcx_file;

}  // namespace load_fixtures
