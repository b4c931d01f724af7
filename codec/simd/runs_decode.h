// The fast scan-line decoders: drop-ins for DecodeLine (codec/runs.h) with its signature, and
// the frame and steps they share. Each differs only in how it places a block of 64 coded
// bytes; the carry, the edge of the buffered window and the end of the line are handled here
// once, by the plain rule's place_run and ReadRun.
//
// Unlike DecodeLine they store whole 16- and 64-byte blocks: the line must have kLineSlack
// bytes behind it, into which the part beyond the line's end falls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

#include "codec/byte_io.h"
#include "codec/pcx_format.h"
#include "codec/runs.h"

namespace pcx {

// SSE2 only (the x86-64 baseline): block steps without a room check where no run can reach
// the line's end, token steps otherwise.
DecodeLineFn decode_line_sse2;
// SSSE3: blocks placed in windows of 16 lanes with byte shuffles, the SSE2 steps for the rest.
DecodeLineFn decode_line_ssse3;
// AVX-512 (VBMI): blocks placed 64 lanes at a time, the SSSE3 ones for the rest.
DecodeLineFn decode_line_avx512;

namespace decode_detail {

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
inline constexpr std::array<uint16_t, 256> kTokens = make_tokens();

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

// The SSE2 steps for the block of 64 bytes at p (65 or more buffered, at least 64 bytes of the
// line left), whose count and value bytes the caller found: one step per code and per stretch
// of literals without a room check where no token of the block can reach the line's end,
// else token by token up to the last 64 bytes of the line. Returns the bytes of p consumed.
inline size_t place_steps(const uint8_t* p, uint64_t values, uint64_t high, uint8_t*& out_ref,
                          const uint8_t* end, bool room_to_step) noexcept {
  uint8_t* out = out_ref;
  const uint64_t codes = high & ~values;
  uint64_t starts = ~values;
  // Where the block's last token ends: one further when byte 63 is a count.
  size_t next = 64 + static_cast<size_t>(codes >> 63);
  const uint64_t literals = starts & ~high;
  // The most the block can place: 63 per code and 1 per literal.
  const auto most = static_cast<ptrdiff_t>(kMaxRun * bit_count(codes) + bit_count(literals));
  if (end - out >= most && room_to_step) {
    // No token of the block can reach the line's end. Each step places a code, or a whole
    // stretch of literals copied at once; each stretch starts at a literal that does not
    // follow one.
    uint64_t steps = codes | (literals & ~(literals << 1));
    while (steps != 0) {
      const unsigned i = static_cast<unsigned>(__builtin_ctzll(steps));
      steps &= steps - 1;
      const uint64_t is_literal = (literals >> i) & 1u;
      // ~(literals >> i) is never 0: a block of 64 literals is copied by the caller.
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
  out_ref = out;
  return next;
}

// Places the block of 64 bytes at p (starting at a token; values and literals as found by the
// caller, p[64] readable) in four windows of 16 lanes with SSSE3 shuffles. False, with nothing
// placed, when a window could place 255 bytes or more, or when the block does not fit before
// end. Stores up to 64 bytes beyond what it places. (codec/simd/runs_decode_ssse3.cpp)
bool place_block_ssse3(const uint8_t* p, uint64_t values, uint64_t literals, uint64_t codes,
                       uint8_t*& out_ref, const uint8_t* end) noexcept;

// Copies a block of 64 literals.
inline void copy64(uint8_t* out, const uint8_t* p) noexcept {
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + k,
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + k));
  }
}

// One block of 64 bytes at p (65 or more buffered, 64 or more bytes of the line left): copied
// when it holds only literals, else placed in windows with place_block_ssse3 when `windows`,
// else by the SSE2 steps. Blocks of long runs (four or more counts of 32 and up), as in
// scanned pages, keep the steps: their windows would mostly saturate. Returns the bytes of p
// consumed.
inline size_t place_one_block(const uint8_t* p, const uint8_t* limit, uint8_t*& out,
                              const uint8_t* end, bool windows) noexcept {
  uint64_t long_bytes;
  const uint64_t high = code_bytes(p, long_bytes);
  if (high == 0) {
    copy64(out, p);
    out += 64;
    return 64;
  }
  const uint64_t values = value_bytes(high);
  const uint64_t codes = high & ~values;
  const uint64_t literals = ~values & ~high;
  const bool room_to_step = limit - p >= 80;
  if (windows && room_to_step && bit_count(long_bytes & codes) < 4 &&
      place_block_ssse3(p, values, literals, codes, out, end)) {
    return 64 + static_cast<size_t>(codes >> 63);
  }
  return place_steps(p, values, high, out, end, room_to_step);
}

// The frame of every fast decoder. `blocks(p, limit, out, end)` places blocks of 64 bytes
// while 65 or more are buffered at p (a code at offset 63 has its value at 64) and 64 or more
// bytes of the line are left (no run can pass the line's end), moving p and out on; the slack
// behind the line takes the stores beyond the bytes kept. At the edge of the buffered window,
// where a run may be split, the plain rule reads it byte by byte; close to the end of the line
// the codes go one by one, each clamped to the line by place_run and carried.
template <typename Blocks>
inline bool decode_line_in_blocks(ByteSource& source, RunCarry& carry, uint8_t* line, size_t length,
                                  Blocks&& blocks) noexcept {
  uint8_t* out = line;
  uint8_t* const end = line + length;
  out = place_carry(out, end, carry);
  while (out != end) {
    const uint8_t* p = source.cursor();
    const uint8_t* const limit = source.limit();
    if (limit - p < 2) {
      uint32_t count;
      uint8_t value;
      if (!ReadRun(source, count, value)) return false;
      out = place_run(out, end, count, value, carry);
      continue;
    }
    blocks(p, limit, out, end);
    // Each code with its value byte inside the window.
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
        out = place_run(out, end, count, value, carry);
      }
    }
    source.advance_to(p);
  }
  return true;
}

// A fast decoder whose every block goes through place_one_block.
inline bool decode_line_by_blocks(ByteSource& source, RunCarry& carry, uint8_t* line, size_t length,
                                  bool windows) noexcept {
  return decode_line_in_blocks(source, carry, line, length,
                               [windows](const uint8_t*& p, const uint8_t* limit, uint8_t*& out,
                                         const uint8_t* end) noexcept {
                                 while (limit - p >= 65 && end - out >= 64)
                                   p += place_one_block(p, limit, out, end, windows);
                               });
}

}  // namespace decode_detail

}  // namespace pcx
