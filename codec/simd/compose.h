// The fast compositions: drop-ins for compose_bits, compose_index8 and compose_rgb
// (codec/compose.h) with their signatures, writing the same pixels. Streaming stores are
// ordered by finish_streaming (codec/simd/dispatch.h).
#pragma once

#include <cstdint>

#include "codec/compose.h"

namespace pcx {

// The baseline drop-ins, 16-byte stores with SSE2 (streamed with `stream`, row then 16-byte
// aligned).
ComposeBitsFn compose_bits_sse2;
ComposeIndex8Fn compose_index8_sse2;
ComposeRgbFn compose_rgb_sse2;

// Streams one byte's eight pixels a 32-byte store with AVX; without `stream`,
// compose_bits_sse2.
ComposeBitsFn compose_bits_avx;
// Streams eight pixels a store with AVX2 where row is 32-byte aligned, compose_index8_sse2 for
// the rest.
ComposeIndex8Fn compose_index8_avx2;
// 64 pixels a step with AVX-512 (VBMI) through the palette's byte planes. With `stream`, row
// need not be aligned: the pixels up to its first 64-byte boundary are stored one by one and
// the rest streamed.
ComposeIndex8Fn compose_index8_avx512;
// 64 pixels a step with AVX-512 (VBMI); `stream` as for compose_index8_avx512.
ComposeRgbFn compose_rgb_avx512;

}  // namespace pcx
