// WriteRuns in windows of 16 bytes with SSSE3 byte shuffles (codec/simd/runs_encode.h).
#include <tmmintrin.h>

#include <array>
#include <bit>
#include <cstring>

#include "codec/runs.h"
#include "codec/simd/runs_encode.h"

namespace pcx {

namespace {

// For each 8-bit mask: the pshufb indices that gather the lanes of its set bits to the front.
constexpr std::array<uint64_t, 256> make_compact() {
  std::array<uint64_t, 256> table{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint64_t indices = 0;
    uint32_t k = 0;
    for (uint32_t j = 0; j < 8; ++j) {
      if ((m >> j) & 1u) indices |= static_cast<uint64_t>(j) << (8 * k++);
    }
    table[m] = indices;
  }
  return table;
}
constexpr std::array<uint64_t, 256> kCompact = make_compact();

constexpr std::array<uint8_t, 256> make_counts() {
  std::array<uint8_t, 256> table{};
  for (uint32_t m = 0; m < 256; ++m) table[m] = static_cast<uint8_t>(std::popcount(m));
  return table;
}
constexpr std::array<uint8_t, 256> kCounts = make_counts();

// Stores the lanes of the low 8 of v that `mask` selects, in order, at out (8 bytes stored).
__attribute__((target("ssse3"))) inline uint8_t* put_selected(uint8_t* out, __m128i v,
                                                              uint32_t mask) noexcept {
  const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCompact[mask]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, order));
  return out + kCounts[mask];
}

}  // namespace

// Every token that starts and ends in a window is coded at once, branch-free: a byte that
// differs from its successor ends a token, so each lane finds the end of its token with a
// running maximum across the lanes, and the codes and values are gathered from the lanes with
// pshufb. A run still open at the window's end starts the next window; one that fills a whole
// window is measured on its own.
__attribute__((target("ssse3"))) const uint8_t* code_windows_ssse3(const uint8_t* p,
                                                                   const uint8_t* stop,
                                                                   const uint8_t* end,
                                                                   uint8_t*& out_ref) noexcept {
  uint8_t* out = out_ref;
  const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i all = _mm_set1_epi8(-1);
  const __m128i top = _mm_set1_epi8(static_cast<char>(kRunMarker));
  // 254 - lane: the token end marker of each lane, larger for earlier lanes.
  const __m128i mark = _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(254)), lane);
  while (stop - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i same =
        _mm_cmpeq_epi8(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)));
    const uint32_t same_bits = static_cast<uint32_t>(_mm_movemask_epi8(same));
    if (same_bits == 0xFFFF) {
      p = put_run(p, end, out);  // seventeen or more equal bytes
      continue;
    }
    // Lane i: 254 - j for the first lane j >= i whose byte ends a token, 0 when none does.
    __m128i ends = _mm_andnot_si128(same, mark);
    ends = _mm_max_epu8(ends, _mm_srli_si128(ends, 1));
    ends = _mm_max_epu8(ends, _mm_srli_si128(ends, 2));
    ends = _mm_max_epu8(ends, _mm_srli_si128(ends, 4));
    ends = _mm_max_epu8(ends, _mm_srli_si128(ends, 8));
    // 255 - ends - i = j - i + 1, the length of a token that starts at lane i.
    const __m128i code = _mm_or_si128(_mm_sub_epi8(_mm_sub_epi8(all, ends), lane), top);
    const __m128i first = _mm_andnot_si128(_mm_slli_si128(same, 1), all);
    const __m128i closed = _mm_andnot_si128(_mm_cmpeq_epi8(ends, _mm_setzero_si128()), all);
    const __m128i starts = _mm_and_si128(first, closed);
    // A token is a code when it is a run, or a single byte that would read as a count.
    const __m128i high = _mm_cmpeq_epi8(_mm_and_si128(bytes, top), top);
    const __m128i coded = _mm_and_si128(starts, _mm_or_si128(same, high));
    const __m128i low_pairs = _mm_unpacklo_epi8(code, bytes);
    const __m128i high_pairs = _mm_unpackhi_epi8(code, bytes);
    const auto low_keep =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpacklo_epi8(coded, starts)));
    const auto high_keep =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpackhi_epi8(coded, starts)));
    out = put_selected(out, low_pairs, low_keep & 0xFF);
    out = put_selected(out, _mm_srli_si128(low_pairs, 8), low_keep >> 8);
    out = put_selected(out, high_pairs, high_keep & 0xFF);
    out = put_selected(out, _mm_srli_si128(high_pairs, 8), high_keep >> 8);
    // The closed tokens end where the final stretch of equal bytes begins.
    p += std::bit_width(~same_bits & 0xFFFFu);
  }
  out_ref = out;
  return p;
}

void write_runs_ssse3(ByteSink& sink, const uint8_t* bytes, uint32_t length) noexcept {
  write_runs_in_chunks(sink, bytes, length, code_windows_ssse3);
}

}  // namespace pcx
