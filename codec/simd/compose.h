// The fast compositions: drop-ins for compose_bits, compose_index8 and compose_rgb
// (codec/compose.h) with their signatures, writing the same pixels.
#pragma once

#include <cstdint>

#include "codec/compose.h"
#include "pcxfilter/pixel.h"

namespace pcx {

// Streams one byte's eight pixels a 32-byte store with AVX; without `stream`, compose_bits.
void compose_bits_avx(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                      glib::RGB32* row) noexcept;
// Streams eight pixels a store with AVX2 where row is 32-byte aligned, compose_index8 for the
// rest.
void compose_index8_avx2(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                         glib::RGB32* row) noexcept;
// 64 pixels a step with AVX-512 (VBMI) through the palette's byte planes. With `stream`, row
// need not be aligned: the pixels up to its first 64-byte boundary are stored one by one and
// the rest streamed.
void compose_index8_avx512(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                           glib::RGB32* row) noexcept;
// 64 pixels a step with AVX-512 (VBMI); `stream` as for compose_index8_avx512.
void compose_rgb_avx512(const uint8_t* line, uint32_t bytes_per_line, uint32_t width, bool stream,
                        glib::RGB32* row) noexcept;

}  // namespace pcx
