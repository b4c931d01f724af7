// Packing a row of two-colour palette indices into the one bit plane of a 1-bit scan line.
//
// Pixel x goes to bit 7 - x % 8 of byte x / 8, the leftmost pixel in the most significant bit.
// Index 0 (the lighter colour) sets the bit, index 1 leaves it clear: only bit 0 of an index is
// looked at. Bits beyond the row's last pixel are 0. Exactly (width + 7) / 8 bytes are written
// and exactly `width` indices read.
#pragma once

#include <cstdint>

namespace pcx {

// Eight indices at a time through one word.
void pack_bit_plane_row(const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept;

// The same bytes, 64 indices at a time (AVX-512) or 16 (SSSE3) where the processor has them.
void pack_bit_plane_row_fast(const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept;

}  // namespace pcx
