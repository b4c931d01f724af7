// The palettes of a PCX image, read and written: two colours (entry 0 black, entry 1 white,
// nothing stored in the file), the header's 16-entry Colormap (red, green, blue, as stored),
// and the 256-colour trailer behind the last scan line (the marker 12, then 256 x red, green,
// blue; a page whose trailer has another marker holds 6-bit components, read as x 4 mod 256).
// Which one a page uses is its layout's PaletteSource (kLayouts in codec/pcx_format.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/byte_io.h"
#include "codec/pcx_format.h"
#include "pcxfilter/pixel.h"

namespace pcx {

// Reading.

// A palette of 256 entries as pixel values (blue in bits 0-7, green 8-15, red 16-23, 0 above).
struct Palette {
  uint32_t entry[256] = {};  // entries never set are black
  // For one-bit rows: the eight pixels of each byte value (set by set_black_white).
  uint32_t eight[256][8] = {};
  // The entries' blue, green and red bytes, each as a table of 256 (set with the entries by
  // set_black_white, set_colormap and set_trailer, or by set_byte_planes).
  alignas(64) uint8_t planes[3][256] = {};
};

// Fills palette.planes from palette.entry.
void set_byte_planes(Palette& palette) noexcept;

inline uint32_t pack_pixel(uint8_t red, uint8_t green, uint8_t blue) noexcept {
  return static_cast<uint32_t>(blue) | (static_cast<uint32_t>(green) << 8) |
         (static_cast<uint32_t>(red) << 16);
}

// Fills entries 0 and 1 with black and white, and the eight-pixel table from them.
void set_black_white(Palette& palette) noexcept;
// Fills entries 0-15 from the 48-byte Colormap (red, green, blue), as stored.
void set_colormap(Palette& palette, const uint8_t (&colormap)[48]) noexcept;
// Fills entries from a 769-byte trailer of which `available` bytes were read (the rest are
// black). Marker 12: components as stored; any other marker, or none: components x 4 mod 256.
void set_trailer(Palette& palette, const uint8_t* trailer, size_t available) noexcept;

// Fills `palette` from `from`: nothing for direct colour, black and white, the header's
// Colormap, or the trailer, the 769 bytes before `page_end` (the end of the data when it is
// -1); the source returns to where it stood, and trailer bytes that cannot be read are black.
void read_palette(PaletteSource from, const PcxHeader& header, ByteSource& source, int64_t page_end,
                  Palette& palette) noexcept;

// The grey rule: the level of a colour is the mean of its three components, rounded down.
inline uint8_t grey_level(uint32_t red, uint32_t green, uint32_t blue) noexcept {
  return static_cast<uint8_t>((red + green + blue) / 3u);
}

// Writing.

// Turns `count` entries of the quantizer (blue, green, red in memory) into the file's order,
// red, green, blue; with `greyscale`, each becomes the mean of its three components.
void to_file_order(glib::RGB24* entries, uint32_t count, bool greyscale) noexcept;
// Stores the first 16 entries (in the file's order) as the header's Colormap.
void store_colormap(const glib::RGB24* entries, uint8_t (&colormap)[48]) noexcept;
// Writes the trailer: the marker, then 256 entries in the file's order.
void write_trailer(ByteSink& sink, const glib::RGB24* entries) noexcept;

}  // namespace pcx
