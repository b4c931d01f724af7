// The PCX and DCX file formats: the header, the pixel layouts and the run code.
//
// A PCX file is a 128-byte header, run-length coded scan lines and, for 8 bits in one plane,
// a 769-byte palette trailer (marker 12 and 256 RGB entries). A DCX file is the signature
// 987654321, a table of little-endian u32 page offsets ended by 0, and the pages, each a
// complete PCX image. All numbers are unsigned little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcx {

inline constexpr uint32_t kDcxSignature = 987654321u;  // bytes B1 68 DE 3A
inline constexpr size_t kHeaderSize = 128;
inline constexpr uint8_t kManufacturer = 10;
inline constexpr uint8_t kPaletteMarker = 12;
inline constexpr size_t kTrailerSize = 769;  // marker byte + 256 x RGB

// The run code: a byte whose two top bits are set (byte & kRunMarker == kRunMarker, that is
// 0xC0 or above) is a count byte, count = byte & kRunCountMask, and the byte behind it is the
// value that stands count times; any other byte stands once for itself. The writer codes a
// run of at most kMaxRun bytes as kRunMarker | count, then the value.
inline constexpr uint8_t kRunMarker = 0xC0;
inline constexpr uint8_t kRunCountMask = 0x3F;
inline constexpr uint32_t kMaxRun = 63;

inline uint16_t read_le16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t read_le32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void write_le16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void write_le32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 128-byte header, field by field.
struct PcxHeader {
  uint8_t manufacturer = 0;                         // 0: always 10
  uint8_t version = 0;                              // 1
  uint8_t encoding = 0;                             // 2: 1 run-length coded
  uint8_t bits_per_pixel = 0;                       // 3: bits of one pixel in one plane
  uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;  // 4..11: inclusive window
  uint16_t hdpi = 0, vdpi = 0;                      // 12, 14
  uint8_t colormap[48] = {};                        // 16: 16 x RGB
  uint8_t reserved = 0;                             // 64
  uint8_t planes = 0;                               // 65
  uint16_t bytes_per_line = 0;                      // 66: bytes of one plane of one line
  uint16_t palette_info = 0;                        // 68
  uint16_t hscreen = 0, vscreen = 0;                // 70, 72

  // The Manufacturer test: a PCX header starts with the byte 10; any other is no PCX image.
  bool is_pcx() const noexcept { return manufacturer == kManufacturer; }

  // Window differences on the 16-bit fields in 32-bit unsigned arithmetic (may wrap).
  uint32_t width() const noexcept { return static_cast<uint32_t>(xmax) - xmin + 1u; }
  uint32_t height() const noexcept { return static_cast<uint32_t>(ymax) - ymin + 1u; }
  // BitsPerPixel x NPlanes.
  uint32_t depth() const noexcept { return static_cast<uint32_t>(bits_per_pixel) * planes; }
  // BytesPerLine x NPlanes: one scan line before coding.
  uint32_t line_length() const noexcept { return static_cast<uint32_t>(bytes_per_line) * planes; }
};

PcxHeader parse_header(const uint8_t (&raw)[kHeaderSize]) noexcept;
void serialize_header(const PcxHeader& header, uint8_t (&raw)[kHeaderSize]) noexcept;

// The four layouts the writer produces, by bits_per_pixel of the save options.
struct Layout {
  uint32_t bits;           // bits_per_pixel / depth product
  uint8_t bits_per_plane;  // header BitsPerPixel
  uint8_t planes;          // header NPlanes
  bool bit_planes;         // one bit per pixel per plane (else one byte)
};
inline constexpr Layout kLayouts[] = {
    {1, 1, 1, true},
    {4, 1, 4, true},
    {8, 8, 1, false},
    {24, 8, 3, false},
};

// The layout written for `bits_per_pixel`, or null when there is none.
const Layout* find_layout(uint32_t bits_per_pixel) noexcept;
// BytesPerLine of `layout` for `width` pixels: (w + 7) / 8 for bit planes, w otherwise.
// Computed in 64 bits; the caller checks that it fits the 16-bit header field.
uint64_t bytes_per_line(const Layout& layout, uint64_t width) noexcept;

}  // namespace pcx
