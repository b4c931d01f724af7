#include "pixbuf/pixels.h"

#include <immintrin.h>

#include <cstring>

namespace pcxpixbuf {

size_t rgb_rowstride(uint32_t width) { return (size_t{width} * 3 + 3) & ~size_t{3}; }

void rgb32_to_rgb_in_place(uint8_t* buffer, uint32_t width, uint32_t height) {
  const size_t stride = rgb_rowstride(width);
  const size_t src_stride = size_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = buffer + y * src_stride;
    uint8_t* d = buffer + y * stride;
    uint32_t x = 0;
    // Four pixels at a time: 16 bytes are read into registers before 12 are written, and the
    // 12 end at or before the next 16 begin.
    for (; x + 4 <= width; x += 4, s += 16, d += 12) {
      uint32_t p[4];
      std::memcpy(p, s, 16);
      // p[i] is 0xXXRRGGBB (little-endian B, G, R, X); out bytes R0 G0 B0 R1 G1 B1 ...
      const uint32_t r0 = (p[0] >> 16) & 0xFF, g0 = (p[0] >> 8) & 0xFF, b0 = p[0] & 0xFF;
      const uint32_t r1 = (p[1] >> 16) & 0xFF, g1 = (p[1] >> 8) & 0xFF, b1 = p[1] & 0xFF;
      const uint32_t r2 = (p[2] >> 16) & 0xFF, g2 = (p[2] >> 8) & 0xFF, b2 = p[2] & 0xFF;
      const uint32_t r3 = (p[3] >> 16) & 0xFF, g3 = (p[3] >> 8) & 0xFF, b3 = p[3] & 0xFF;
      const uint32_t o[3] = {r0 | g0 << 8 | b0 << 16 | r1 << 24, g1 | b1 << 8 | r2 << 16 | g2 << 24,
                             b2 | r3 << 8 | g3 << 16 | b3 << 24};
      std::memcpy(d, o, 12);
    }
    for (; x < width; ++x, s += 4, d += 3) {
      const uint8_t b = s[0], g = s[1], r = s[2];
      d[0] = r;
      d[1] = g;
      d[2] = b;
    }
  }
}

__attribute__((target("ssse3"))) void rgb32_to_rgb_in_place_ssse3(uint8_t* buffer, uint32_t width,
                                                                  uint32_t height) {
  const size_t stride = rgb_rowstride(width);
  const size_t src_stride = size_t{width} * 4;
  // Bytes B G R X of four pixels become R G B of each in the low 12 bytes; the top 4 bytes
  // written are overwritten by the next step or fall in the row's padding or in source bytes
  // already read (a step's 16-byte store ends at or before its 16-byte load did).
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = buffer + y * src_stride;
    uint8_t* d = buffer + y * stride;
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16, s += 64, d += 48) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(a, order));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 12), _mm_shuffle_epi8(b, order));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), _mm_shuffle_epi8(c, order));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 36), _mm_shuffle_epi8(e, order));
    }
    for (; x + 4 <= width; x += 4, s += 16, d += 12) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(a, order));
    }
    for (; x < width; ++x, s += 4, d += 3) {
      const uint8_t b = s[0], g = s[1], r = s[2];
      d[0] = r;
      d[1] = g;
      d[2] = b;
    }
  }
}

void rgb32_to_rgb_in_place_fast(uint8_t* buffer, uint32_t width, uint32_t height) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    rgb32_to_rgb_in_place_ssse3(buffer, width, height);
  } else {
    rgb32_to_rgb_in_place(buffer, width, height);
  }
}

bool rgb32_to_rgba_in_place(uint8_t* buffer, size_t count) {
  uint8_t any = 0;
  for (size_t i = 0; i < count; ++i, buffer += 4) {
    const uint8_t b = buffer[0];
    buffer[0] = buffer[2];
    buffer[2] = b;
    any |= buffer[3];
  }
  return any != 0;
}

void rgba_to_rgb_in_place(uint8_t* buffer, uint32_t width, uint32_t height) {
  const size_t stride = rgb_rowstride(width);
  const size_t src_stride = size_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = buffer + y * src_stride;
    uint8_t* d = buffer + y * stride;
    for (uint32_t x = 0; x < width; ++x, s += 4, d += 3) {
      const uint8_t r = s[0], g = s[1], b = s[2];
      d[0] = r;
      d[1] = g;
      d[2] = b;
    }
  }
}

void pixbuf_to_rgb32(const uint8_t* rows, size_t rowstride, int channels, uint32_t width,
                     uint32_t height, uint8_t* out) {
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = rows + y * rowstride;
    for (uint32_t x = 0; x < width; ++x, s += channels, out += 4) {
      uint32_t r = s[0], g = s[1], b = s[2];
      if (channels == 4) {
        // c * a + 255 * (255 - a), divided by 255 with rounding.
        const uint32_t a = s[3];
        r = (r * a + 255 * (255 - a) + 127) / 255;
        g = (g * a + 255 * (255 - a) + 127) / 255;
        b = (b * a + 255 * (255 - a) + 127) / 255;
      }
      out[0] = static_cast<uint8_t>(b);
      out[1] = static_cast<uint8_t>(g);
      out[2] = static_cast<uint8_t>(r);
      out[3] = 0;
    }
  }
}

}  // namespace pcxpixbuf
