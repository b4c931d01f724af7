// split_rgb_row with SSE2 (codec/simd/bit_pack.h).
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/simd/bit_pack.h"

namespace pcx {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the eight-pixel step loads two pixels as one little-endian word");

inline uint64_t load8(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The byte at bit `shift` of each of 16 pixels, narrowed to 16 bytes (the values are at most
// 255, so the signed narrowing cannot saturate).
template <int shift>
inline __m128i component(__m128i v0, __m128i v1, __m128i v2, __m128i v3) noexcept {
  const __m128i low = _mm_set1_epi32(0xFF);
  auto pick = [&](__m128i v) { return _mm_and_si128(_mm_srli_epi32(v, shift), low); };
  return _mm_packus_epi16(_mm_packs_epi32(pick(v0), pick(v1)), _mm_packs_epi32(pick(v2), pick(v3)));
}

// Bytes 0, 1 and 2 of each of n four-byte pixels into three planes.
void split_four(const uint8_t* bytes, uint32_t n, uint8_t* first, uint8_t* second,
                uint8_t* third) noexcept {
  uint32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const auto* in = reinterpret_cast<const __m128i*>(bytes + 4 * size_t{x});
    const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
    const __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(first + x), component<0>(v0, v1, v2, v3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(second + x), component<8>(v0, v1, v2, v3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(third + x), component<16>(v0, v1, v2, v3));
  }
  // Eight pixels at a time through registers: byte stores into the planes could alias the
  // pixels, which would make a byte loop reload every pixel.
  for (; x + 8 <= n; x += 8) {
    uint64_t a = 0, b = 0, c = 0;
    for (unsigned i = 0; i < 8; i += 2) {
      const uint64_t two = load8(bytes + 4 * size_t{x + i});
      a |= ((two & 0xFF) | ((two >> 24) & 0xFF00)) << (8 * i);
      b |= (((two >> 8) & 0xFF) | ((two >> 32) & 0xFF00)) << (8 * i);
      c |= (((two >> 16) & 0xFF) | ((two >> 40) & 0xFF00)) << (8 * i);
    }
    std::memcpy(first + x, &a, 8);
    std::memcpy(second + x, &b, 8);
    std::memcpy(third + x, &c, 8);
  }
  for (; x < n; ++x) {
    first[x] = bytes[4 * size_t{x}];
    second[x] = bytes[4 * size_t{x} + 1];
    third[x] = bytes[4 * size_t{x} + 2];
  }
}

}  // namespace

void split_rgb_row_sse2(const uint8_t* bytes, uint32_t width, PixelOrder order, bool greyscale,
                        uint8_t* line) noexcept {
  if (greyscale) return split_rgb_row(bytes, width, order, true, line);
  uint8_t* red = line;
  uint8_t* green = line + width;
  uint8_t* blue = line + 2 * size_t{width};
  // The planes of the pixel's first and third bytes.
  uint8_t* first = order == PixelOrder::kBgrx ? blue : red;
  uint8_t* third = order == PixelOrder::kBgrx ? red : blue;
  if (order != PixelOrder::kRgb) return split_four(bytes, width, first, green, third);
  // Three-byte pixels widened to four through a small block, 4-byte loads (the fourth byte is
  // the next pixel's, ignored), except for the row's last pixel, which has no next.
  constexpr uint32_t kBlock = 256;
  uint8_t block[4 * kBlock];
  for (uint32_t x = 0; x < width;) {
    const uint32_t n = std::min(width - x, kBlock);
    const uint8_t* p = bytes + 3 * size_t{x};
    const uint32_t wide = x + n == width ? n - 1 : n;
    for (uint32_t i = 0; i < wide; ++i) std::memcpy(block + 4 * i, p + 3 * i, 4);
    if (wide < n) std::memcpy(block + 4 * wide, p + 3 * wide, 3);
    split_four(block, n, first + x, green + x, third + x);
    x += n;
  }
}

}  // namespace pcx
