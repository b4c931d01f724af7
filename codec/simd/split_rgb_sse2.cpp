// split_rgb_row with SSE2 (codec/simd/bit_pack.h).
#include <immintrin.h>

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

}  // namespace

void split_rgb_row_sse2(const glib::RGB32* row, uint32_t width, bool greyscale,
                        uint8_t* line) noexcept {
  if (greyscale) return split_rgb_row(row, width, true, line);
  uint8_t* red = line;
  uint8_t* green = line + width;
  uint8_t* blue = line + 2 * size_t{width};
  const auto* bytes = reinterpret_cast<const uint8_t*>(row);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* in = reinterpret_cast<const __m128i*>(bytes + 4 * size_t{x});
    const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
    const __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + x), component<0>(v0, v1, v2, v3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(green + x), component<8>(v0, v1, v2, v3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(red + x), component<16>(v0, v1, v2, v3));
  }
  // Eight pixels at a time through registers: byte stores into the planes could alias the
  // pixels, which would make a byte loop reload every pixel.
  for (; x + 8 <= width; x += 8) {
    uint64_t r = 0, g = 0, b = 0;
    for (unsigned i = 0; i < 8; i += 2) {
      const uint64_t two = load8(bytes + 4 * size_t{x + i});
      b |= ((two & 0xFF) | ((two >> 24) & 0xFF00)) << (8 * i);
      g |= (((two >> 8) & 0xFF) | ((two >> 32) & 0xFF00)) << (8 * i);
      r |= (((two >> 16) & 0xFF) | ((two >> 40) & 0xFF00)) << (8 * i);
    }
    std::memcpy(red + x, &r, 8);
    std::memcpy(green + x, &g, 8);
    std::memcpy(blue + x, &b, 8);
  }
  for (; x < width; ++x) {
    red[x] = row[x].red;
    green[x] = row[x].green;
    blue[x] = row[x].blue;
  }
}

}  // namespace pcx
