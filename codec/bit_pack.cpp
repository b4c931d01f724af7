#include "codec/bit_pack.h"

#include <bit>
#include <cstring>

#include <immintrin.h>

#include "codec/cpu.h"

namespace pcx {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the packing loads eight index bytes as one little-endian word");

constexpr uint64_t kLowBits = 0x0101010101010101ull;
// Multiplying the isolated low bits of eight bytes by this moves the bit of byte j to bit
// 63 - j: the eight bits land in the top byte, the first byte in its most significant bit.
// Every partial product has a distinct position, so the sum has no carries.
constexpr uint64_t kGather = 0x8040201008040201ull;

inline uint64_t load8(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Bit k of each of eight index bytes, packed into one plane byte (leftmost pixel first).
inline uint8_t gather_bit(uint64_t indices, unsigned k) noexcept {
  return static_cast<uint8_t>((((indices >> k) & kLowBits) * kGather) >> 56);
}

// Reverses the bytes of each group of eight, so that a movemask puts the group's first index
// in the top bit of its byte.
inline __m128i group_reverse() noexcept {
  return _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
}

// Sixteen indices at a time; returns how many were packed (a multiple of 16).
__attribute__((target("ssse3"))) uint32_t pack_16(const uint8_t* indices, uint32_t width,
                                                  uint8_t* plane) noexcept {
  const __m128i reverse = group_reverse();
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
  return x;
}

// Sixty-four indices at a time; returns how many were packed (a multiple of 64).
__attribute__((target("avx512f,avx512bw"))) uint32_t pack_64(const uint8_t* indices, uint32_t width,
                                                             uint8_t* plane) noexcept {
  // group_reverse() in each 16-byte lane (the lowest quadword last).
  const __m512i reverse = _mm512_set4_epi64(0x08090A0B0C0D0E0Fll, 0x0001020304050607ll,
                                            0x08090A0B0C0D0E0Fll, 0x0001020304050607ll);
  const __m512i one = _mm512_set1_epi8(1);
  uint32_t x = 0;
  for (; x + 64 <= width; x += 64) {
    const __m512i v = _mm512_shuffle_epi8(_mm512_loadu_si512(indices + x), reverse);
    const uint64_t bits = _mm512_testn_epi8_mask(v, one);
    std::memcpy(plane + x / 8, &bits, sizeof bits);
  }
  return x;
}

}  // namespace

void pack_bit_plane_row(const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept {
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    *plane++ = static_cast<uint8_t>(~gather_bit(load8(indices + x), 0));
  }
  if (x < width) {
    uint8_t tail[8] = {};
    const uint32_t n = width - x;
    std::memcpy(tail, indices + x, n);
    const uint8_t used = static_cast<uint8_t>(0xFF00u >> n);
    *plane = static_cast<uint8_t>(~gather_bit(load8(tail), 0) & used);
  }
}

void pack_bit_plane_row_fast(const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept {
  uint32_t x = 0;
  if (cpu_has_avx512bw()) x = pack_64(indices, width, plane);
  if (cpu_has_ssse3()) x += pack_16(indices + x, width - x, plane + x / 8);
  pack_bit_plane_row(indices + x, width - x, plane + x / 8);
}

void pack_four_planes_row(const uint8_t* indices, uint32_t width, uint32_t bytes_per_line,
                          uint8_t* line) noexcept {
  uint8_t* p0 = line;
  uint8_t* p1 = line + bytes_per_line;
  uint8_t* p2 = line + 2 * size_t{bytes_per_line};
  uint8_t* p3 = line + 3 * size_t{bytes_per_line};
  uint32_t x = 0;
  size_t j = 0;
  auto put = [&](uint64_t word) {
    p0[j] = gather_bit(word, 0);
    p1[j] = gather_bit(word, 1);
    p2[j] = gather_bit(word, 2);
    p3[j] = gather_bit(word, 3);
    ++j;
  };
  for (; x + 8 <= width; x += 8) put(load8(indices + x));
  if (x < width) {
    uint8_t tail[8] = {};
    std::memcpy(tail, indices + x, width - x);
    put(load8(tail));
  }
}

}  // namespace pcx
