// Small PCX and DCX files for the loading tests, described by window size and layout and
// made with the tests' own oracle (support/pcx_oracle.h), independent of the codec's header
// and run code, so that the unit and the boundary tests share them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/pcx_oracle.h"

namespace load_fixtures {

using pcx_oracle::Bytes;

struct Page {
  uint16_t width = 1, height = 1;
  uint8_t bits = 8, planes = 1;
  uint16_t bytes_per_line = 0;  // 0: the smallest that holds `width` for this layout
  uint8_t encoding = 1;
  uint8_t manufacturer = 10;
  uint16_t xmin = 0, ymin = 0;
  uint16_t hdpi = 72, vdpi = 72;
  std::array<uint8_t, 48> colormap = {};
};

inline uint16_t min_bytes_per_line(const Page& p) {
  return pcx_oracle::min_bytes_per_line(p.width, p.bits);
}

inline pcx_oracle::Header oracle_header(const Page& p) {
  pcx_oracle::Header h;
  h.manufacturer = p.manufacturer;
  h.encoding = p.encoding;
  h.bits_per_pixel = p.bits;
  h.xmin = p.xmin;
  h.ymin = p.ymin;
  h.xmax = static_cast<uint16_t>(p.xmin + p.width - 1);
  h.ymax = static_cast<uint16_t>(p.ymin + p.height - 1);
  h.hdpi = p.hdpi;
  h.vdpi = p.vdpi;
  h.colormap = p.colormap;
  h.planes = p.planes;
  h.bytes_per_line = p.bytes_per_line != 0 ? p.bytes_per_line : min_bytes_per_line(p);
  return h;
}

inline Bytes header(const Page& p) { return pcx_oracle::header_bytes(oracle_header(p)); }

// A page: header, the scan lines (coded unless Encoding is 0) and an optional trailer.
inline Bytes page(const Page& p, const std::vector<Bytes>& lines, const Bytes& trailer = {}) {
  return pcx_oracle::page(oracle_header(p), lines, trailer);
}

// A page whose image data is given as raw coded bytes.
inline Bytes page_with_data(const Page& p, const Bytes& data, const Bytes& trailer = {}) {
  return pcx_oracle::cat({header(p), data, trailer});
}

// The 769-byte trailer: marker, then entry i = (i, 255 - i, i ^ 0x5A) unless given.
inline Bytes trailer(uint8_t marker = pcx_oracle::kTrailerMarker, const Bytes& rgb = {}) {
  if (!rgb.empty()) return pcx_oracle::trailer(marker, rgb);
  Bytes palette;
  for (int i = 0; i < 256; ++i) {
    palette.insert(palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                   static_cast<uint8_t>(i ^ 0x5A)});
  }
  return pcx_oracle::trailer(marker, palette);
}

// The pixel value (blue | green << 8 | red << 16) of the default trailer's entry i.
inline uint32_t trailer_entry(uint32_t i) { return (i ^ 0x5A) | ((255 - i) << 8) | (i << 16); }

// A DCX file: signature, a table of page offsets ended by 0, the pages.
inline Bytes dcx_file(const std::vector<Bytes>& pages) { return pcx_oracle::dcx(pages); }

}  // namespace load_fixtures
