// pack_bit_plane_row sixteen indices at a time with SSSE3 (codec/simd/bit_pack.h).
#include <tmmintrin.h>

#include <cstring>

#include "codec/bit_pack.h"
#include "codec/simd/bit_pack.h"

namespace pcx {

__attribute__((target("ssse3"))) void pack_bit_plane_row_ssse3(const uint8_t* indices,
                                                               uint32_t width,
                                                               uint8_t* plane) noexcept {
  // Reverses the bytes of each group of eight, so that a movemask puts the group's first index
  // in the top bit of its byte.
  const __m128i reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  const __m128i one = _mm_set1_epi8(1);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i v =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + x)), reverse);
    // A lane whose bit 0 is clear (index 0) sets its bit.
    const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(v, one), _mm_setzero_si128());
    const auto bits = static_cast<uint16_t>(_mm_movemask_epi8(set));
    std::memcpy(plane + x / 8, &bits, sizeof bits);
  }
  pack_bit_plane_row(indices + x, width - x, plane + x / 8);
}

}  // namespace pcx
