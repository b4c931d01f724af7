// WriteRuns in windows of 64 bytes with AVX-512 (VBMI, VBMI2) and BMI2, then the SSSE3
// windows (codec/simd/runs_encode.h).
#include <immintrin.h>

#include <bit>

#include "codec/runs.h"
#include "codec/simd/runs_encode.h"

namespace pcx {

namespace {

// Windows of 64 bytes while stop - p >= 64 (p[64] must be readable). Byte i ends a token when
// it differs from byte i + 1; the window's closed tokens are those up to its last such byte.
// Their starts, ends and values are compressed into the low lanes, each token's length is
// end - start + 1, and the codes and values, interleaved, are compressed down to the bytes
// kept (a code for a run or a high single, then the value). A window whose first 64 bytes are
// equal is a run measured on its own. Stores up to 64 bytes beyond the codes it writes.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt"))) const uint8_t*
code_windows_512(const uint8_t* p, const uint8_t* stop, const uint8_t* end,
                 uint8_t*& out_ref) noexcept {
  uint8_t* out = out_ref;
  const __m512i lane = _mm512_set_epi8(
      63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
      40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
      17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  // Token t's code to lane 2t, its value (64 + t) to lane 2t + 1: tokens 0-31, then 32-63.
  // (The 16-bit shift halves each lane; the bit it moves in from the lane above is masked off.)
  const __m512i half = _mm512_and_si512(_mm512_srli_epi16(lane, 1), _mm512_set1_epi8(0x3F));
  const __m512i pair_low =
      _mm512_or_si512(half, _mm512_maskz_mov_epi8(0xAAAAAAAAAAAAAAAAull, _mm512_set1_epi8(64)));
  const __m512i pair_high = _mm512_add_epi8(pair_low, _mm512_set1_epi8(32));
  const __m512i top = _mm512_set1_epi8(static_cast<char>(kRunMarker));
  const __m512i one = _mm512_set1_epi8(1);
  constexpr uint64_t kBelowLast = ~uint64_t{0} >> 1;
  while (stop - p >= 64) {
    const __m512i bytes = _mm512_loadu_si512(p);
    const uint64_t same = _mm512_cmpeq_epi8_mask(bytes, _mm512_loadu_si512(p + 1));
    if ((same & kBelowLast) == kBelowLast) {
      p = put_run(p, end, out);  // sixty-four or more equal bytes
      continue;
    }
    const uint64_t ends = ~same;
    const uint64_t starts = ~(same << 1);
    // Tokens in the low lanes; lanes from `closed` on are not kept.
    const auto closed = static_cast<unsigned>(std::popcount(ends));
    const __m512i start_at = _mm512_maskz_compress_epi8(starts, lane);
    const __m512i end_at = _mm512_maskz_compress_epi8(ends, lane);
    const __m512i values = _mm512_maskz_compress_epi8(starts, bytes);
    const __m512i length = _mm512_add_epi8(_mm512_sub_epi8(end_at, start_at), one);
    const __m512i code = _mm512_or_si512(length, top);
    const uint64_t kept = _bzhi_u64(~uint64_t{0}, closed);
    const uint64_t coded =
        (_mm512_cmpgt_epu8_mask(length, one) | _mm512_cmpge_epu8_mask(values, top)) & kept;
    const uint64_t keep_low =
        _pdep_u64(coded, 0x5555555555555555ull) | _pdep_u64(kept, 0xAAAAAAAAAAAAAAAAull);
    const uint64_t keep_high = _pdep_u64(coded >> 32, 0x5555555555555555ull) |
                               _pdep_u64(kept >> 32, 0xAAAAAAAAAAAAAAAAull);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(
                                 keep_low, _mm512_permutex2var_epi8(code, pair_low, values)));
    out += std::popcount(keep_low);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(
                                 keep_high, _mm512_permutex2var_epi8(code, pair_high, values)));
    out += std::popcount(keep_high);
    // The closed tokens end at the window's last byte that differs from its successor.
    p += std::bit_width(ends);
  }
  out_ref = out;
  // The caller goes on with SSE code: leaving the upper halves of the vector registers dirty
  // would slow every SSE instruction after it.
  _mm256_zeroupper();
  return p;
}

}  // namespace

void write_runs_avx512(ByteSink& sink, const uint8_t* bytes, uint32_t length) noexcept {
  write_runs_in_chunks(
      sink, bytes, length,
      [](const uint8_t* p, const uint8_t* stop, const uint8_t* end, uint8_t*& out) noexcept {
        p = code_windows_512(p, stop, end, out);
        return code_windows_ssse3(p, stop, end, out);
      });
}

}  // namespace pcx
