#include "pixbuf/pixels.h"

#include <immintrin.h>

#include <cstring>

namespace pcxpixbuf {

size_t rgb_rowstride(uint32_t width) { return (size_t{width} * 3 + 3) & ~size_t{3}; }

namespace {

// Packs `count` 4-byte pixels from `s` into 3-byte pixels at `d` (at or before `s`), taking
// bytes `first`, 1 and `third` of each. Each pixel is read before it is written.
void pack_pixels(const uint8_t* s, uint8_t* d, uint32_t count, int first, int third) {
  for (uint32_t x = 0; x < count; ++x, s += 4, d += 3) {
    const uint8_t p0 = s[first], p1 = s[1], p2 = s[third];
    d[0] = p0;
    d[1] = p1;
    d[2] = p2;
  }
}

// Packs rows of 4-byte pixels stored back to back into rows of rgb_rowstride bytes.
void pack_rows(uint8_t* buffer, uint32_t width, uint32_t height, int first, int third) {
  const size_t stride = rgb_rowstride(width);
  for (uint32_t y = 0; y < height; ++y) {
    pack_pixels(buffer + y * size_t{width} * 4, buffer + y * stride, width, first, third);
  }
}

// Images of at least this many bytes are converted with streaming stores.
constexpr size_t kStreamBytes = size_t{8} << 20;

// Converts `count` pixels of one run from `s` to `d` (at or before `s`). Bytes B G R X of
// four pixels become R G B of each in the low 12 bytes of a shuffle; a 16-byte store of it
// writes 4 bytes more, which the next store overwrites or which fall in source bytes already
// read (each store ends at or before the end of the loads it comes from). With `stream`, the
// 48-byte groups go out with streaming stores once the destination is 16-byte aligned: the
// image is far larger than the caches, and this spares reading the destination first.
__attribute__((target("ssse3"))) void run_ssse3(const uint8_t* s, uint8_t* d, size_t count,
                                                bool stream) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t x = 0;
  if (stream) {
    for (; x + 4 <= count && (reinterpret_cast<uintptr_t>(d) & 15) != 0; x += 4, s += 16, d += 12) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(a, order));
    }
    if ((reinterpret_cast<uintptr_t>(d) & 15) == 0) {
      for (; x + 16 <= count; x += 16, s += 64, d += 48) {
        const __m128i a =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), order);
        const __m128i b =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), order);
        const __m128i c =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), order);
        const __m128i e =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), order);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16),
                         _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32),
                         _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
      }
      _mm_sfence();
    }
  }
  for (; x + 16 <= count; x += 16, s += 64, d += 48) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(a, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 12), _mm_shuffle_epi8(b, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), _mm_shuffle_epi8(c, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 36), _mm_shuffle_epi8(e, order));
  }
  for (; x + 4 <= count; x += 4, s += 16, d += 12) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(a, order));
  }
  pack_pixels(s, d, static_cast<uint32_t>(count - x), 2, 0);
}

}  // namespace

void rgb32_to_rgb_in_place(uint8_t* buffer, uint32_t width, uint32_t height) {
  pack_rows(buffer, width, height, 2, 0);
}

void rgb32_to_rgb_in_place_ssse3(uint8_t* buffer, uint32_t width, uint32_t height) {
  const size_t stride = rgb_rowstride(width);
  if (stride == size_t{width} * 3) {
    // Rows without padding (a width divisible by 4) follow one another as one run.
    const size_t count = size_t{width} * height;
    run_ssse3(buffer, buffer, count, count * 4 >= kStreamBytes);
    return;
  }
  for (uint32_t y = 0; y < height; ++y) {
    run_ssse3(buffer + y * size_t{width} * 4, buffer + y * stride, width, false);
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
  pack_rows(buffer, width, height, 0, 2);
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
