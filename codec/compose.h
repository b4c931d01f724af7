// Turning scan lines into rows of pixels, as planned by plan_page() (codec/page_plan.h).
//
// compose_row() only reads inside the line buffer and writes exactly `width` pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/page_plan.h"
#include "codec/palette.h"
#include "pcxfilter/pixel.h"

namespace pcx {

// Orders the streaming stores of a page before what follows.
void finish_streaming() noexcept;

// Stores pixel i of a row (rows need not be aligned).
inline void put_pixel(glib::RGB32* row, uint32_t i, uint32_t value) noexcept {
  std::memcpy(reinterpret_cast<uint8_t*>(row) + 4 * static_cast<size_t>(i), &value, 4);
}

// The compositions that have fast paths beside them (codec/simd/, chosen in
// codec/simd/dispatch.cpp). Each writes exactly `width` pixels at row; with `stream` the
// stores go past the caches, and row must then be 16-byte aligned. Each ...Fn is the signature
// of the plain rule and of every drop-in for it.
//
// kBits: the eight pixels of each byte of plane 0 from palette.eight.
void compose_bits(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                  glib::RGB32* row) noexcept;
using ComposeBitsFn = decltype(compose_bits);
// kIndex8: pixel i is palette entry line[i].
void compose_index8(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                    glib::RGB32* row) noexcept;
using ComposeIndex8Fn = decltype(compose_index8);
// kRgb: red, green and blue of pixel i from byte i of the first three planes.
void compose_rgb(const uint8_t* line, uint32_t bytes_per_line, uint32_t width, bool stream,
                 glib::RGB32* row) noexcept;
using ComposeRgbFn = decltype(compose_rgb);

// Composes one finished scan line into `width` pixels at `row`.
void compose_row(const PagePlan& plan, const uint8_t* line, const Palette& palette,
                 glib::RGB32* row) noexcept;

// For a page with a palette: the palette index of each of the line's `width` pixels, one byte a
// pixel, by the same rules compose_row looks them up with. False (nothing written) for direct
// colour.
bool compose_indices(const PagePlan& plan, const uint8_t* line, uint8_t* out) noexcept;

}  // namespace pcx
