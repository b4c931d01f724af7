#include "codec/decode.h"

#include <array>
#include <cstring>

#include <immintrin.h>

#include "codec/cpu.h"
#include "codec/loader.h"
#include "codec/pcx_format.h"

namespace pcx {

namespace {

// Bit k set when byte k of the 64 at p has its two top bits set (a count byte, or a value);
// in `long_bytes`, when its three top bits are set (as a count byte: a run of 32 or more).
inline uint64_t code_bytes(const uint8_t* p, uint64_t& long_bytes) noexcept {
  const __m128i top = _mm_set1_epi8(static_cast<char>(kRunMarker));
  const __m128i top3 = _mm_set1_epi8(static_cast<char>(0xE0));
  uint64_t mask = 0, longs = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + k);
    const auto bits =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, top), top)));
    const auto long_bits =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, top3), top3)));
    mask |= static_cast<uint64_t>(bits) << (16 * k);
    longs |= static_cast<uint64_t>(long_bits) << (16 * k);
  }
  long_bytes = longs;
  return mask;
}

// Given `high` (bytes with the top bits set) of a block that starts at a code or literal,
// the bytes that are value bytes of codes. In each run of high bytes the first is a count,
// the next its value, and so on alternately; after a run of odd length the byte behind it is
// the last count's value. Adding a run's lowest bit to `high` clears the run and sets the bit
// behind it, so high ^ (high + start) marks the run and the byte behind; values are the odd
// offsets from the start: odd positions for runs starting at even ones, and the reverse.
inline uint64_t value_bytes(uint64_t high) noexcept {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  const uint64_t starts = high & ~(high << 1);
  const uint64_t even_runs = high ^ (high + (starts & kEven));
  const uint64_t odd_runs = high ^ (high + (starts & ~kEven));
  return (even_runs & ~kEven) | (odd_runs & kEven);
}

// Set bits of x, in a few instructions on every x86-64 (POPCNT is not in the base set).
inline uint32_t bit_count(uint64_t x) noexcept {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// For each first byte of a code or literal: the bytes it places (low byte) and where its
// value is, 0 for the byte itself or 1 for the byte behind it (bits 8 and up).
constexpr std::array<uint16_t, 256> make_tokens() {
  std::array<uint16_t, 256> table{};
  for (uint32_t b = 0; b < 256; ++b) {
    table[b] = static_cast<uint16_t>(b >= kRunMarker ? (0x100u | (b & kRunCountMask)) : 1u);
  }
  return table;
}
constexpr std::array<uint16_t, 256> kTokens = make_tokens();

// Stores 64 copies of value at out (the caller keeps only the first count of them).
inline void fill64(uint8_t* out, uint8_t value) noexcept {
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), v);
}

// Places the code or literal at p (its value byte, if any, is readable) at out, storing at
// most 64 bytes; returns the position behind the bytes it places. No branch on literal or
// code: photographs mix them at random.
inline uint8_t* put_token(uint8_t* out, const uint8_t* p) noexcept {
  const uint32_t token = kTokens[p[0]];
  const uint32_t count = token & 0xFFu;
  // Always 64 bytes: four vector stores cost less than a branch on the count, which mixed
  // long and short runs (scanned pages) make hard to predict.
  fill64(out, p[token >> 8]);
  return out + count;
}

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

// Output bytes k to k + 15 of a window of 16 source lanes (see place_block): byte k + j comes
// from the first lane whose bytes end beyond it, that is, from lane number "how many lanes end
// at or before k + j", found by a binary search over the sorted ends with pshufb.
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

// Places a block of 64 bytes at p (starting at a token; values and literals as found by the
// caller, p[64] readable) in four windows of 16 lanes, branch-free but for long output: each
// literal and each value byte gets its count (1, or the count byte before it; 0 for count
// bytes), their running sum says where each lane's bytes end, and place16 places the bytes.
// A count in byte 63 is placed from p[64] at the end. False, with nothing placed, when a
// window could place 255 bytes or more (its running sum saturates), or when the block does not
// fit before end: the caller takes it. Stores up to 64 bytes beyond what it places.
__attribute__((target("ssse3"))) bool place_block(const uint8_t* p, uint64_t values,
                                                  uint64_t literals, uint64_t codes,
                                                  uint8_t*& out_ref, const uint8_t* end) noexcept {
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
  fill64(out, p[64]);
  out_ref = out + last;
  return true;
}

// A byte permute of all 64 lanes (the masked form keeps GCC 12 from warning about the
// unmasked one's undefined source).
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i permute(
    __m512i index, __m512i x) noexcept {
  return _mm512_maskz_permutexvar_epi8(~uint64_t{0}, index, x);
}

// Lane i of x plus lane i - S (saturating; lanes below S unchanged).
template <int S>
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i add_shifted(
    __m512i x, __m512i lane) noexcept {
  const __m512i from_lane = _mm512_sub_epi8(lane, _mm512_set1_epi8(static_cast<char>(S)));
  return _mm512_adds_epu8(x, _mm512_maskz_permutexvar_epi8(~uint64_t{0} << S, from_lane, x));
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
    uint8_t* out, uint32_t k, __m512i ends, __m512i lane, __m512i token_values) noexcept {
  const __m512i at = _mm512_add_epi8(lane, _mm512_set1_epi8(static_cast<char>(k)));
  __m512i from = _mm512_setzero_si512();
  from = search_step<32>(from, ends, at);
  from = search_step<16>(from, ends, at);
  from = search_step<8>(from, ends, at);
  from = search_step<4>(from, ends, at);
  from = search_step<2>(from, ends, at);
  from = search_step<1>(from, ends, at);
  _mm512_storeu_si512(out + k, permute(from, token_values));
}

// place_block with AVX-512 (VBMI, VBMI2): the block's tokens, that is its literals and the
// value bytes of its codes, are compressed into one vector of values and one of counts (1, or
// the count byte before the value); the running sum of the counts says where each token's
// bytes end, and each output byte j comes from token "how many tokens end at or before j",
// found by a binary search over the 64 sorted ends, 64 output bytes at a time. Takes the 64
// bytes of a block that starts at a token (only 63 when byte 63 is a count, whose value lies
// beyond).
// Returns the bytes of p consumed, or 0, with nothing placed, when the block places 255 bytes
// or more (the running sums saturate) or does not fit before end: the caller takes it.
// Stores up to 127 bytes beyond what it places (the caller has 64 bytes of the line left).
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2"), always_inline)) inline size_t
place_block_512(__m512i bytes, uint64_t values, uint64_t codes, uint8_t*& out_ref,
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
  // Each token's count: 1 for a literal, the count byte before it for a value.
  const __m512i value_counts = _mm512_mask_blend_epi8(
      values, _mm512_set1_epi8(1),
      _mm512_and_si512(before, _mm512_set1_epi8(static_cast<char>(kRunCountMask))));
  const __m512i token_values = _mm512_maskz_compress_epi8(tokens, bytes);
  // Running sums of the counts, saturating at 255.
  __m512i ends = _mm512_maskz_compress_epi8(tokens, value_counts);
  ends = add_shifted<1>(ends, lane);
  ends = add_shifted<2>(ends, lane);
  ends = add_shifted<4>(ends, lane);
  ends = add_shifted<8>(ends, lane);
  ends = add_shifted<16>(ends, lane);
  ends = add_shifted<32>(ends, lane);
  const uint32_t total =
      static_cast<uint32_t>(_mm_extract_epi8(_mm512_maskz_extracti32x4_epi32(0xF, ends, 3), 15));
  uint8_t* out = out_ref;
  if (total == 255 || total > static_cast<size_t>(end - out)) return 0;
  // The first two windows always (most blocks place 50 to 100 bytes: a branch on the total
  // would be hard to predict), more only when needed.
  place_window_512(out, 0, ends, lane, token_values);
  place_window_512(out, 64, ends, lane, token_values);
  for (uint32_t k = 128; k < total; k += 64) place_window_512(out, k, ends, lane, token_values);
  out_ref = out + total;
  return count_last ? 63 : 64;
}

// Places blocks of 64 bytes with place_block_512 while 65 or more bytes are buffered at p
// (a count at offset 63 has its value at 64) and 64 or more bytes of the line are left; stops
// at the first block it cannot take, for the caller's steps. All in one function, so that the
// work of successive blocks overlaps.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2"))) void place_blocks_512(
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
    const uint64_t values = value_bytes(high);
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

// The eight pixels of a byte, as two 16-byte halves.
struct Group {
  __m128i lo, hi;
};

inline Group group_of(const uint32_t (*eight)[8], uint8_t value) noexcept {
  const auto* src = reinterpret_cast<const __m128i*>(eight[value]);
  return Group{_mm_loadu_si128(src), _mm_loadu_si128(src + 1)};
}

template <bool Stream>
inline void put_group(uint8_t* dst, const Group& g) noexcept {
  if (Stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), g.lo);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), g.hi);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), g.lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), g.hi);
  }
}

}  // namespace

bool RunDecoder::next_groups(glib::RGB32* out, size_t count, const uint32_t (*eight)[8],
                             bool stream, size_t& done) noexcept {
  auto* const dst = reinterpret_cast<uint8_t*>(out);
  return stream ? groups<true>(dst, count, eight, done) : groups<false>(dst, count, eight, done);
}

// Token by token: scanned pages are mostly long runs, each one look-up and a store per byte.
template <bool Stream>
bool RunDecoder::groups(uint8_t* const begin, size_t count, const uint32_t (*eight)[8],
                        size_t& done) noexcept {
  constexpr size_t kGroupBytes = 32;
  uint8_t* out = begin;
  uint8_t* const end = begin + kGroupBytes * count;
  // Places n copies of byte value's pixels, up to end; the rest is carried.
  auto place = [&](uint32_t n, uint8_t value) {
    const size_t room = static_cast<size_t>(end - out) / kGroupBytes;
    const size_t here = n <= room ? n : room;
    const Group g = group_of(eight, value);
    for (size_t k = 0; k < here; ++k) put_group<Stream>(out + kGroupBytes * k, g);
    out += kGroupBytes * here;
    if (n > room) {
      carry_ = static_cast<uint32_t>(n - room);
      carry_value_ = value;
    }
  };
  if (carry_ != 0) {
    const uint32_t n = carry_;
    carry_ = 0;
    place(n, carry_value_);
  }
  while (out != end) {
    const uint8_t* p = source_.cursor();
    const uint8_t* const limit = source_.limit();
    if (limit - p < 2) {
      // At the edge of the buffered window a run may be split: read it byte by byte.
      uint32_t n;
      uint8_t value;
      if (!ReadRun(source_, n, value)) {
        done = static_cast<size_t>(out - begin) / kGroupBytes;
        return false;
      }
      place(n, value);
      continue;
    }
    while (out != end && limit - p >= 2) {
      const uint32_t b = p[0];
      if (b < kRunMarker) {
        put_group<Stream>(out, group_of(eight, static_cast<uint8_t>(b)));
        out += kGroupBytes;
        ++p;
        continue;
      }
      p += 2;
      place(b & kRunCountMask, p[-1]);
    }
    source_.advance_to(p);
  }
  done = count;
  return true;
}

uint8_t* RunDecoder::place(uint8_t* out, uint8_t* end, uint32_t count, uint8_t value) noexcept {
  const size_t room = static_cast<size_t>(end - out);
  if (count <= room) {
    std::memset(out, value, count);
    return out + count;
  }
  std::memset(out, value, room);
  carry_ = static_cast<uint32_t>(count - room);
  carry_value_ = value;
  return end;
}

bool RunDecoder::next_line(uint8_t* line, size_t length) noexcept {
  uint8_t* out = line;
  uint8_t* const end = line + length;
  if (carry_ != 0) {
    const uint32_t count = carry_;
    carry_ = 0;
    out = place(out, end, count, carry_value_);
  }
  const bool windows = cpu_has_ssse3();
  const bool wide = cpu_has_avx512_vbmi2();
  while (out != end) {
    const uint8_t* p = source_.cursor();
    const uint8_t* const limit = source_.limit();
    if (limit - p < 2) {
      // At the edge of the buffered window a run may be split: read it byte by byte.
      uint32_t count;
      uint8_t value;
      if (!ReadRun(source_, count, value)) return false;
      out = place(out, end, count, value);
      continue;
    }
    // Blocks of 64 bytes while 65 or more are buffered (a code at offset 63 has its value at
    // 64), token by token while 64 or more bytes of the line are left (no run can pass the
    // line's end); the slack behind the line takes the stores beyond the bytes kept.
    while (limit - p >= 65 && end - out >= 64) {
      if (wide) {
        // As many blocks as it takes; the steps below take the one it stops at.
        place_blocks_512(p, limit, out, end);
        if (limit - p < 65 || end - out < 64) break;
      }
      uint64_t long_bytes;
      const uint64_t high = code_bytes(p, long_bytes);
      if (high == 0) {
        // 64 literals.
        for (int k = 0; k < 4; ++k) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + k,
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + k));
        }
        out += 64;
        p += 64;
        continue;
      }
      const uint64_t values = value_bytes(high);
      const uint64_t codes = high & ~values;
      uint64_t starts = ~values;
      // Where the block's last token ends: one further when byte 63 is a count.
      size_t next = 64 + static_cast<size_t>(codes >> 63);
      const uint64_t literals = starts & ~high;
      // The most the block can place: 63 per code and 1 per literal.
      const auto most = static_cast<ptrdiff_t>(kMaxRun * bit_count(codes) + bit_count(literals));
      // Blocks of long runs (four or more counts of 32 and up), as in scanned pages, keep the
      // steps: their windows would mostly saturate.
      if (windows && limit - p >= 80 && bit_count(long_bytes & codes) < 4 &&
          place_block(p, values, literals, codes, out, end)) {
        // Placed in windows of 16 bytes.
      } else if (end - out >= most && limit - p >= 80) {
        // No token of the block can reach the line's end. Each step places a code, or a whole
        // stretch of literals copied at once.
        // One step per code and per stretch of literals; each stretch starts at a literal
        // that does not follow one.
        uint64_t steps = codes | (literals & ~(literals << 1));
        while (steps != 0) {
          const unsigned i = static_cast<unsigned>(__builtin_ctzll(steps));
          steps &= steps - 1;
          const uint64_t is_literal = (literals >> i) & 1u;
          // ~(literals >> i) is never 0: a block of 64 literals took the path above.
          const unsigned stretch = static_cast<unsigned>(__builtin_ctzll(~(literals >> i)));
          const uint32_t token = kTokens[p[i]];
          const uint64_t v = p[i + (token >> 8)] * 0x0101010101010101ull;
          const __m128i run = _mm_set1_epi64x(static_cast<long long>(v));
          const __m128i copy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
          const __m128i pick = _mm_set1_epi64x(-static_cast<long long>(is_literal));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                           _mm_or_si128(_mm_and_si128(pick, copy), _mm_andnot_si128(pick, run)));
          const unsigned count = is_literal ? stretch : (token & 0xFFu);
          if (count > 16) {
            for (unsigned k = 16; k < count; k += 16) {
              const __m128i more =
                  is_literal ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k)) : run;
              _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), more);
            }
          }
          out += count;
        }
      } else {
        while (starts != 0) {
          const unsigned i = static_cast<unsigned>(__builtin_ctzll(starts));
          if (end - out < 64) {
            next = i;
            break;
          }
          starts &= starts - 1;
          out = put_token(out, p + i);
        }
      }
      p += next;
    }
    // Close to the end of the line or of the window: code by code, each clamped to the line
    // and carried, each with its value byte inside the window.
    while (out != end && limit - p >= 2) {
      const uint32_t b = p[0];
      if (b < kRunMarker) {
        *out++ = static_cast<uint8_t>(b);
        ++p;
        continue;
      }
      const uint32_t count = b & kRunCountMask;
      const uint8_t value = p[1];
      p += 2;
      if (count <= static_cast<size_t>(end - out)) {
        fill64(out, value);
        out += count;
      } else {
        out = place(out, end, count, value);
      }
    }
    source_.advance_to(p);
  }
  return true;
}

}  // namespace pcx
