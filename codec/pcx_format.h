// The PCX and DCX file formats: the header, the pixel layouts and the run code.
//
// A PCX file is a 128-byte header, the run-length coded scan lines and, for 8 bits in one
// plane, a 769-byte palette trailer (marker 12 and 256 RGB entries). All numbers are unsigned
// little-endian.
//
//   header   the fields of PcxHeader below. The image is the inclusive window Xmin..Xmax by
//            Ymin..Ymax (codec/page_plan.h turns it into a size); BitsPerPixel bits of one
//            pixel in each of NPlanes planes; BytesPerLine bytes of one plane of one line.
//   lines    Ymax - Ymin + 1 scan lines, top to bottom, each BytesPerLine x NPlanes bytes
//            before coding: plane 0, then plane 1, ... Bit planes hold eight pixels a byte,
//            the leftmost in the top bit. Which splits exist and what they mean: kLayouts.
//   runs     every byte of the coded data is a literal, or a count byte (kRunMarker set)
//            followed by the value it repeats; see kRunMarker.
//   palette  two colours (black, white), the header's 16-entry Colormap, or the 256-colour
//            trailer behind the last line; which one a layout uses: Layout::palette.
//
// A DCX file is the signature kDcxSignature, a table of u32 page offsets ended by 0
// (codec/page_table.h), and the pages, each a complete PCX image.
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

// The 128-byte header, field by field (74..127 are filler, written as zeros).
struct PcxHeader {
  uint8_t manufacturer = 0;                         // 0: always 10
  uint8_t version = 0;                              // 1: the writer stores 5
  uint8_t encoding = 0;                             // 2: 1 run-length coded, 0 stored as is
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
  // BitsPerPixel x NPlanes.
  uint32_t depth() const noexcept { return static_cast<uint32_t>(bits_per_pixel) * planes; }
};

PcxHeader parse_header(const uint8_t (&raw)[kHeaderSize]) noexcept;
void serialize_header(const PcxHeader& header, uint8_t (&raw)[kHeaderSize]) noexcept;

// How one scan line becomes a row of pixels.
enum class Composition : uint8_t {
  kBits,    // plane 0, one bit per pixel, through palette entries 0 and 1
  kPlanar,  // `planes_used` bit planes; plane k holds bit k of the palette index
  kPacked,  // one plane, `packed_bits` (2 or 4) bits per pixel, leftmost pixel in the top bits
  kIndex8,  // one palette index byte per pixel
  kRgb,     // red, green, blue from byte i of planes 0, 1 and 2
  kRgba,    // as kRgb, and the fourth byte from byte i of plane 3 (8 bits in 4 planes)
};

// Where a page's colours come from.
enum class PaletteSource : uint8_t {
  kNone,        // direct colour
  kBlackWhite,  // entry 0 black, entry 1 white
  kColormap,    // the header's 16-colour Colormap, as stored
  kTrailer,     // the 256-colour trailer at the end of the page
};

// One split of a pixel into BitsPerPixel x NPlanes: how the loader reads it, and for the
// four the writer produces, the bits_per_pixel of the save options that writes it.
struct Layout {
  uint8_t bits_per_plane;  // header BitsPerPixel
  uint8_t planes;          // header NPlanes
  Composition composition;
  PaletteSource palette;
  uint32_t bits;  // bits_per_pixel written with this layout, 0 when it is only read
};

// Every split the loader decodes; any other BitsPerPixel x NPlanes is refused. Splits of the
// same depth product read alike: 8 bits are palette indices, 24 bits red, green and blue
// from the first three planes (12 x 2 and 24 x 1 have no room for them: such a header is
// always refused as a line too short for its width).
inline constexpr Layout kLayouts[] = {
    {1, 1, Composition::kBits, PaletteSource::kBlackWhite, 1},
    {1, 2, Composition::kPlanar, PaletteSource::kColormap, 0},  // 4 colours
    {1, 3, Composition::kPlanar, PaletteSource::kColormap, 0},  // 8 colours
    {1, 4, Composition::kPlanar, PaletteSource::kColormap, 4},  // 16 colours
    {2, 1, Composition::kPacked, PaletteSource::kColormap, 0},
    {4, 1, Composition::kPacked, PaletteSource::kColormap, 0},
    {8, 1, Composition::kIndex8, PaletteSource::kTrailer, 8},
    {4, 2, Composition::kIndex8, PaletteSource::kTrailer, 0},
    {2, 4, Composition::kIndex8, PaletteSource::kTrailer, 0},
    {1, 8, Composition::kIndex8, PaletteSource::kTrailer, 0},
    {8, 3, Composition::kRgb, PaletteSource::kNone, 24},
    {6, 4, Composition::kRgb, PaletteSource::kNone, 0},
    {4, 6, Composition::kRgb, PaletteSource::kNone, 0},
    {3, 8, Composition::kRgb, PaletteSource::kNone, 0},
    {2, 12, Composition::kRgb, PaletteSource::kNone, 0},
    {1, 24, Composition::kRgb, PaletteSource::kNone, 0},
    {12, 2, Composition::kRgb, PaletteSource::kNone, 0},
    {24, 1, Composition::kRgb, PaletteSource::kNone, 0},
    // The fourth plane (written for transparency) goes into the pixel's fourth byte, which
    // every other layout leaves 0.
    {8, 4, Composition::kRgba, PaletteSource::kNone, 0},
};

// The layout the writer uses for `bits_per_pixel`, or null when there is none.
const Layout* find_layout(uint32_t bits_per_pixel) noexcept;
// The layout of a header's BitsPerPixel x NPlanes, or null when the loader cannot read it.
const Layout* find_layout(const PcxHeader& header) noexcept;
// BytesPerLine of `layout` for `width` pixels: (w x BitsPerPixel + 7) / 8, so (w + 7) / 8
// for bit planes and w for byte planes. Computed in 64 bits; the caller checks that it fits
// the 16-bit header field.
uint64_t bytes_per_line(const Layout& layout, uint64_t width) noexcept;

}  // namespace pcx
