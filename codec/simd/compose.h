// The fast compositions: drop-ins for compose_bits, compose_index8 and compose_rgb
// (codec/compose.h) with their signatures, writing the same pixels.
#pragma once

#include <cstdint>

#include "codec/compose.h"

namespace pcx {

// Streams one byte's eight pixels a 32-byte store with AVX; without `stream`, compose_bits.
ComposeBitsFn compose_bits_avx;
// Streams eight pixels a store with AVX2 where row is 32-byte aligned, compose_index8 for the
// rest.
ComposeIndex8Fn compose_index8_avx2;
// 64 pixels a step with AVX-512 (VBMI) through the palette's byte planes. With `stream`, row
// need not be aligned: the pixels up to its first 64-byte boundary are stored one by one and
// the rest streamed.
ComposeIndex8Fn compose_index8_avx512;
// 64 pixels a step with AVX-512 (VBMI); `stream` as for compose_index8_avx512.
ComposeRgbFn compose_rgb_avx512;

}  // namespace pcx
