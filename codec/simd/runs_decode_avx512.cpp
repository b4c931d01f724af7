// DecodeLine with blocks placed 64 lanes at a time by AVX-512 byte permutes (VBMI); the blocks
// it cannot take go to the SSSE3 and SSE2 steps (codec/simd/runs_decode.h).
#include <immintrin.h>

#include "codec/simd/runs_decode.h"

namespace pcx {

namespace {

// A byte permute of all 64 lanes (the masked form keeps GCC 12 from warning about the
// unmasked one's undefined source).
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i permute(
    __m512i index, __m512i x) noexcept {
  return _mm512_maskz_permutexvar_epi8(~uint64_t{0}, index, x);
}

// The running sums of the 64 lanes of x, saturating at 255 (saturating adds give the same
// sums in any order): first within each 128-bit lane by byte shifts, then the sums of the
// lanes below carried over by two permutes.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i prefix_sums(
    __m512i x) noexcept {
  x = _mm512_adds_epu8(x, _mm512_bslli_epi128(x, 1));
  x = _mm512_adds_epu8(x, _mm512_bslli_epi128(x, 2));
  x = _mm512_adds_epu8(x, _mm512_bslli_epi128(x, 4));
  x = _mm512_adds_epu8(x, _mm512_bslli_epi128(x, 8));
  // Lanes 16-31 get the sum at 15, lanes 48-63 the one at 47; then lanes 32-63 the one at 31.
  const __m512i from_odd = _mm512_set_epi64(0x2F2F2F2F2F2F2F2F, 0x2F2F2F2F2F2F2F2F, 0, 0,
                                            0x0F0F0F0F0F0F0F0F, 0x0F0F0F0F0F0F0F0F, 0, 0);
  x = _mm512_adds_epu8(x, _mm512_maskz_permutexvar_epi8(0xFFFF0000FFFF0000ull, from_odd, x));
  x = _mm512_adds_epu8(
      x, _mm512_maskz_permutexvar_epi8(0xFFFFFFFF00000000ull, _mm512_set1_epi8(31), x));
  return x;
}

// One step of the binary search of place_block_512: moves `from` on by Size where the end at
// from + Size - 1 is not beyond `at`.
template <int Size>
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i search_step(
    __m512i from, __m512i ends, __m512i at) noexcept {
  const __m512i probe =
      permute(_mm512_add_epi8(from, _mm512_set1_epi8(static_cast<char>(Size - 1))), ends);
  return _mm512_mask_add_epi8(from, _mm512_cmple_epu8_mask(probe, at), from,
                              _mm512_set1_epi8(static_cast<char>(Size)));
}

// Output bytes k to k + 63 of place_block_512 (k at most 192, so k + 63 fits in a byte).
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline void place_window_512(
    uint8_t* out, uint32_t k, __m512i ends, __m512i lane, __m512i bytes) noexcept {
  const __m512i at = _mm512_add_epi8(lane, _mm512_set1_epi8(static_cast<char>(k)));
  __m512i from = _mm512_setzero_si512();
  from = search_step<32>(from, ends, at);
  from = search_step<16>(from, ends, at);
  from = search_step<8>(from, ends, at);
  from = search_step<4>(from, ends, at);
  from = search_step<2>(from, ends, at);
  from = search_step<1>(from, ends, at);
  _mm512_storeu_si512(out + k, permute(from, bytes));
}

// Each byte of the block that is a token, that is a literal or the value byte of a code, counts
// the bytes it places (1, or the count byte before it); count bytes count 0. The running sum of
// the counts over the 64 lanes says where each lane's bytes end, and each output byte j comes
// from the first lane whose bytes end beyond j, found by a binary search over the 64 ends (a
// count byte ends where the byte before it does, so it is never that lane), 64 output bytes at
// a time. Takes the 64 bytes of a block that starts at a token (only 63 when byte 63 is a
// count, whose value lies beyond).
// Returns the bytes of p consumed, or 0, with nothing placed, when the block places 255 bytes
// or more (the running sums saturate) or does not fit before end: the caller takes it.
// Stores up to 127 bytes beyond what it places (the caller has 64 bytes of the line left).
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline size_t place_block_512(
    __m512i bytes, uint64_t values, uint64_t codes, uint8_t*& out_ref,
    const uint8_t* end) noexcept {
  const __m512i lane = _mm512_set_epi8(
      63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
      40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
      17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const bool count_last = (codes >> 63) != 0;
  const uint64_t taken = count_last ? ~uint64_t{0} >> 1 : ~uint64_t{0};
  // Literals and value bytes: the bytes that are not counts.
  const uint64_t tokens = ~codes & taken;
  // The byte before each lane (lane 0 is never a value).
  const __m512i before = permute(_mm512_sub_epi8(lane, _mm512_set1_epi8(1)), bytes);
  // Each token's count: 1 for a literal, the count byte before it for a value; 0 for counts.
  const __m512i counts = _mm512_maskz_mov_epi8(
      tokens, _mm512_mask_blend_epi8(
                  values, _mm512_set1_epi8(1),
                  _mm512_and_si512(before, _mm512_set1_epi8(static_cast<char>(kRunCountMask)))));
  // Running sums of the counts, saturating at 255.
  const __m512i ends = prefix_sums(counts);
  const uint32_t total =
      static_cast<uint32_t>(_mm_extract_epi8(_mm512_maskz_extracti32x4_epi32(0xF, ends, 3), 15));
  uint8_t* out = out_ref;
  if (total == 255 || total > static_cast<size_t>(end - out)) return 0;
  // The first two windows always (most blocks place 50 to 100 bytes: a branch on the total
  // would be hard to predict), more only when needed.
  place_window_512(out, 0, ends, lane, bytes);
  place_window_512(out, 64, ends, lane, bytes);
  for (uint32_t k = 128; k < total; k += 64) place_window_512(out, k, ends, lane, bytes);
  out_ref = out + total;
  return count_last ? 63 : 64;
}

// Places blocks of 64 bytes with place_block_512 while 65 or more bytes are buffered at p
// (a count at offset 63 has its value at 64) and 64 or more bytes of the line are left; stops
// at the first block it cannot take, for the caller's steps. All in one function, so that the
// work of successive blocks overlaps.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void place_blocks_512(
    const uint8_t*& p_ref, const uint8_t* limit, uint8_t*& out_ref, const uint8_t* end) noexcept {
  const uint8_t* p = p_ref;
  uint8_t* out = out_ref;
  const __m512i top = _mm512_set1_epi8(static_cast<char>(kRunMarker));
  while (limit - p >= 65 && end - out >= 64) {
    const __m512i bytes = _mm512_loadu_si512(p);
    const uint64_t high = _mm512_cmpge_epu8_mask(bytes, top);
    if (high == 0) {
      _mm512_storeu_si512(out, bytes);  // 64 literals
      out += 64;
      p += 64;
      continue;
    }
    const uint64_t values = decode_detail::value_bytes(high);
    const size_t used = place_block_512(bytes, values, high & ~values, out, end);
    if (used == 0) break;
    p += used;
  }
  p_ref = p;
  out_ref = out;
  // The caller goes on with SSE code: leaving the upper halves of the vector registers dirty
  // would slow every SSE instruction after it.
  _mm256_zeroupper();
}

}  // namespace

bool decode_line_avx512(ByteSource& source, RunCarry& carry, uint8_t* line,
                        size_t length) noexcept {
  return decode_detail::decode_line_in_blocks(
      source, carry, line, length,
      [](const uint8_t*& p, const uint8_t* limit, uint8_t*& out, const uint8_t* end) noexcept {
        while (limit - p >= 65 && end - out >= 64) {
          // As many blocks as it takes; the SSSE3 and SSE2 steps take the one it stops at.
          place_blocks_512(p, limit, out, end);
          if (limit - p < 65 || end - out < 64) break;
          p += decode_detail::place_one_block(p, limit, out, end, true);
        }
      });
}

}  // namespace pcx
