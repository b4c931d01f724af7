// Packing a row of palette indices into the bit planes of a 1-bit or 4-bit scan line.
//
// Pixel x goes to bit 7 - x % 8 of byte x / 8 of a plane, the leftmost pixel in the most
// significant bit; bits beyond the row's last pixel are 0. Exactly (width + 7) / 8 bytes are
// written to each plane and exactly `width` indices read.
#pragma once

#include <cstdint>

#include "pcxfilter/pixel.h"

namespace pcx {

// The one plane of a 1-bit line: index 0 (the lighter colour) sets the bit, index 1 leaves it
// clear; only bit 0 of an index is looked at. Eight indices at a time through one word.
void pack_bit_plane_row(const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept;
// The signature of pack_bit_plane_row and of every drop-in for it.
using PackBitPlaneRowFn = decltype(pack_bit_plane_row);

// (pack_bit_plane_row_fast in codec/simd/dispatch.h: the same bytes with the fastest packer
// this processor has.)

// The four planes of a 4-bit line, each bytes_per_line bytes long one after the other: plane k
// holds bit k of each index.
void pack_four_planes_row(const uint8_t* indices, uint32_t width, uint32_t bytes_per_line,
                          uint8_t* line) noexcept;

// The byte order of a pixel: the module's RGB32 (blue, green, red, a fourth byte), red, green,
// blue and a fourth byte (RGBA), or red, green, blue in three bytes.
enum class PixelOrder : uint8_t { kBgrx, kRgbx, kRgb };

// The three planes of a 24-bit line, each `width` bytes long one after the other: red, green
// and blue of each of `width` pixels at `bytes` in `order`, or with `greyscale` their mean
// (rounded down) in all three.
void split_rgb_row(const uint8_t* bytes, uint32_t width, PixelOrder order, bool greyscale,
                   uint8_t* line) noexcept;
// The signature of split_rgb_row and of every drop-in for it.
using SplitRgbRowFn = decltype(split_rgb_row);

}  // namespace pcx
