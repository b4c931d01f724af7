// pack_bit_plane_row sixty-four indices at a time with AVX-512 (codec/simd/bit_pack.h).
#include <immintrin.h>

#include <cstring>

#include "codec/simd/bit_pack.h"

namespace pcx {

__attribute__((target("avx512f,avx512bw"))) void pack_bit_plane_row_avx512(
    const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept {
  // Reverses the bytes of each group of eight in each 16-byte lane (the lowest quadword last),
  // so that the mask puts the group's first index in the top bit of its byte.
  const __m512i reverse = _mm512_set4_epi64(0x08090A0B0C0D0E0Fll, 0x0001020304050607ll,
                                            0x08090A0B0C0D0E0Fll, 0x0001020304050607ll);
  const __m512i one = _mm512_set1_epi8(1);
  uint32_t x = 0;
  for (; x + 64 <= width; x += 64) {
    const __m512i v = _mm512_shuffle_epi8(_mm512_loadu_si512(indices + x), reverse);
    // A lane whose bit 0 is clear (index 0) sets its bit.
    const uint64_t bits = _mm512_testn_epi8_mask(v, one);
    std::memcpy(plane + x / 8, &bits, sizeof bits);
  }
  pack_bit_plane_row_ssse3(indices + x, width - x, plane + x / 8);
}

}  // namespace pcx
