// Turning scan lines into rows of pixels, as planned by plan_page() (codec/page_plan.h).
//
// compose_row() only reads inside the line buffer and writes exactly `width` pixels.
#pragma once

#include <cstdint>

#include "codec/page_plan.h"
#include "pcxfilter/pixel.h"

namespace pcx {

// Orders the streaming stores of a page before what follows.
void finish_streaming() noexcept;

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

// Composes one finished scan line into `width` pixels at `row`.
void compose_row(const PagePlan& plan, const uint8_t* line, const Palette& palette,
                 glib::RGB32* row) noexcept;

}  // namespace pcx
