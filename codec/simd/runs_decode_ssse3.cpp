// DecodeLine with blocks placed by SSSE3 byte shuffles (codec/simd/runs_decode.h).
#include <tmmintrin.h>

#include "codec/simd/runs_decode.h"

namespace pcx {

namespace {

// Bit k of the low 16 bits of `bits` as lane k of a byte mask.
__attribute__((target("ssse3"))) inline __m128i lanes_of(uint32_t bits) noexcept {
  const __m128i select = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m128i spread =
      _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)),
                       _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
  return _mm_cmpeq_epi8(_mm_and_si128(spread, select), select);
}

// One step of the binary search of place16: moves `from` on by `size` where the end at
// from + size - 1 is not beyond `at`.
__attribute__((target("ssse3"))) inline __m128i search_step(__m128i from, __m128i ends, __m128i at,
                                                            __m128i probe_at,
                                                            __m128i size) noexcept {
  const __m128i probe = _mm_shuffle_epi8(ends, _mm_add_epi8(from, probe_at));
  const __m128i not_beyond = _mm_cmpeq_epi8(_mm_max_epu8(probe, at), at);
  return _mm_add_epi8(from, _mm_and_si128(not_beyond, size));
}

// Output bytes k to k + 15 of a window of 16 source lanes (see place_block_ssse3): byte k + j
// comes from the first lane whose bytes end beyond it, that is, from lane number "how many
// lanes end at or before k + j", found by a binary search over the sorted ends with pshufb.
__attribute__((target("ssse3"))) inline void place16(uint8_t* out, __m128i bytes, __m128i ends,
                                                     uint32_t k) noexcept {
  const __m128i at =
      _mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                   _mm_set1_epi8(static_cast<char>(k)));
  __m128i from = _mm_setzero_si128();
  from = search_step(from, ends, at, _mm_set1_epi8(7), _mm_set1_epi8(8));
  from = search_step(from, ends, at, _mm_set1_epi8(3), _mm_set1_epi8(4));
  from = search_step(from, ends, at, _mm_set1_epi8(1), _mm_set1_epi8(2));
  from = search_step(from, ends, at, _mm_setzero_si128(), _mm_set1_epi8(1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_shuffle_epi8(bytes, from));
}

}  // namespace

// Branch-free but for long output: each literal and each value byte gets its count (1, or the
// count byte before it; 0 for count bytes), their running sum says where each lane's bytes
// end, and place16 places the bytes. A count in byte 63 is placed from p[64] at the end.
__attribute__((target("ssse3"))) bool decode_detail::place_block_ssse3(
    const uint8_t* p, uint64_t values, uint64_t literals, uint64_t codes, uint8_t*& out_ref,
    const uint8_t* end) noexcept {
  const __m128i count_bits = _mm_set1_epi8(static_cast<char>(kRunCountMask));
  const __m128i one = _mm_set1_epi8(1);
  __m128i bytes[4], ends[4];
  uint32_t totals[4];
  for (int w = 0; w < 4; ++w) {
    bytes[w] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + w);
    // The byte before each lane (lane 0 of the block is never a value).
    const __m128i before = w == 0
                               ? _mm_slli_si128(bytes[0], 1)
                               : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * w - 1));
    const auto v = static_cast<uint32_t>(values >> (16 * w)) & 0xFFFFu;
    const auto l = static_cast<uint32_t>(literals >> (16 * w)) & 0xFFFFu;
    const __m128i counts =
        _mm_or_si128(_mm_and_si128(lanes_of(v), _mm_and_si128(before, count_bits)),
                     _mm_and_si128(lanes_of(l), one));
    __m128i e = _mm_adds_epu8(counts, _mm_slli_si128(counts, 1));
    e = _mm_adds_epu8(e, _mm_slli_si128(e, 2));
    e = _mm_adds_epu8(e, _mm_slli_si128(e, 4));
    ends[w] = _mm_adds_epu8(e, _mm_slli_si128(e, 8));
    totals[w] = static_cast<uint32_t>(_mm_extract_epi16(ends[w], 7)) >> 8;
  }
  const uint32_t last = (codes >> 63) != 0 ? (p[63] & kRunCountMask) : 0;
  uint8_t* out = out_ref;
  const uint32_t all = totals[0] + totals[1] + totals[2] + totals[3] + last;
  const bool saturated =
      (totals[0] == 255) | (totals[1] == 255) | (totals[2] == 255) | (totals[3] == 255);
  if (saturated || all > static_cast<size_t>(end - out)) return false;
  for (int w = 0; w < 4; ++w) {
    // Two stores always (most windows place one or two), more only when needed: a branch on
    // every total would be hard to predict.
    place16(out, bytes[w], ends[w], 0);
    place16(out, bytes[w], ends[w], 16);
    for (uint32_t k = 32; k < totals[w]; k += 16) place16(out, bytes[w], ends[w], k);
    out += totals[w];
  }
  decode_detail::fill64(out, p[64]);
  out_ref = out + last;
  return true;
}

bool decode_line_ssse3(ByteSource& source, RunCarry& carry, uint8_t* line, size_t length) noexcept {
  return decode_detail::decode_line_by_blocks(source, carry, line, length, true);
}

}  // namespace pcx
