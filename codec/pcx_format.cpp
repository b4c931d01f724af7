#include "codec/pcx_format.h"

#include <cstring>

namespace pcx {

PcxHeader parse_header(const uint8_t (&raw)[kHeaderSize]) noexcept {
  PcxHeader h;
  h.manufacturer = raw[0];
  h.version = raw[1];
  h.encoding = raw[2];
  h.bits_per_pixel = raw[3];
  h.xmin = read_le16(raw + 4);
  h.ymin = read_le16(raw + 6);
  h.xmax = read_le16(raw + 8);
  h.ymax = read_le16(raw + 10);
  h.hdpi = read_le16(raw + 12);
  h.vdpi = read_le16(raw + 14);
  std::memcpy(h.colormap, raw + 16, sizeof h.colormap);
  h.reserved = raw[64];
  h.planes = raw[65];
  h.bytes_per_line = read_le16(raw + 66);
  h.palette_info = read_le16(raw + 68);
  h.hscreen = read_le16(raw + 70);
  h.vscreen = read_le16(raw + 72);
  return h;
}

void serialize_header(const PcxHeader& h, uint8_t (&raw)[kHeaderSize]) noexcept {
  std::memset(raw, 0, kHeaderSize);
  raw[0] = h.manufacturer;
  raw[1] = h.version;
  raw[2] = h.encoding;
  raw[3] = h.bits_per_pixel;
  write_le16(raw + 4, h.xmin);
  write_le16(raw + 6, h.ymin);
  write_le16(raw + 8, h.xmax);
  write_le16(raw + 10, h.ymax);
  write_le16(raw + 12, h.hdpi);
  write_le16(raw + 14, h.vdpi);
  std::memcpy(raw + 16, h.colormap, sizeof h.colormap);
  raw[64] = h.reserved;
  raw[65] = h.planes;
  write_le16(raw + 66, h.bytes_per_line);
  write_le16(raw + 68, h.palette_info);
  write_le16(raw + 70, h.hscreen);
  write_le16(raw + 72, h.vscreen);
}

const Layout* find_layout(uint32_t bits_per_pixel) noexcept {
  for (const Layout& layout : kLayouts) {
    if (layout.bits != 0 && layout.bits == bits_per_pixel) return &layout;
  }
  return nullptr;
}

const Layout* find_layout(const PcxHeader& header) noexcept {
  for (const Layout& layout : kLayouts) {
    if (layout.bits_per_plane == header.bits_per_pixel && layout.planes == header.planes)
      return &layout;
  }
  return nullptr;
}

uint64_t bytes_per_line(const Layout& layout, uint64_t width) noexcept {
  return (width * layout.bits_per_plane + 7) / 8;
}

}  // namespace pcx
