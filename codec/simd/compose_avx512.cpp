// compose_index8 and compose_rgb 64 pixels a step with AVX-512 (codec/simd/compose.h).
#include <immintrin.h>

#include "codec/simd/compose.h"

namespace pcx {

namespace {

// Pixels whose blue, green and red bytes come from three byte vectors, lane j giving pixel j.
// pixel_order arranges each vector so that the unpacking of bytes within each 128-bit lane
// yields the 64 pixels in order: lane byte 16 L + 4 q + m holds pixel 16 q + 4 L + m, because
// the q-th unpacked vector takes bytes 4 q to 4 q + 3 of every lane.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i pixel_order() noexcept {
  alignas(64) static constexpr uint8_t kOrder[64] = {
      0,  1,  2,  3,  16, 17, 18, 19, 32, 33, 34, 35, 48, 49, 50, 51, 4,  5,  6,  7,  20, 21,
      22, 23, 36, 37, 38, 39, 52, 53, 54, 55, 8,  9,  10, 11, 24, 25, 26, 27, 40, 41, 42, 43,
      56, 57, 58, 59, 12, 13, 14, 15, 28, 29, 30, 31, 44, 45, 46, 47, 60, 61, 62, 63};
  return _mm512_load_si512(kOrder);
}

// Stores the 64 pixels of blue, green and red vectors already in pixel_order at out, past the
// caches when `stream` (out then 64-byte aligned).
__attribute__((target("avx512f,avx512bw"))) inline void store_pixels_64(uint8_t* out, __m512i b,
                                                                        __m512i g, __m512i r,
                                                                        bool stream) noexcept {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i bg_lo = _mm512_unpacklo_epi8(b, g), bg_hi = _mm512_unpackhi_epi8(b, g);
  const __m512i r0_lo = _mm512_unpacklo_epi8(r, zero), r0_hi = _mm512_unpackhi_epi8(r, zero);
  const __m512i v[4] = {_mm512_unpacklo_epi16(bg_lo, r0_lo), _mm512_unpackhi_epi16(bg_lo, r0_lo),
                        _mm512_unpacklo_epi16(bg_hi, r0_hi), _mm512_unpackhi_epi16(bg_hi, r0_hi)};
  for (int q = 0; q < 4; ++q) {
    if (stream) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 64 * q), v[q]);
    } else {
      _mm512_storeu_si512(out + 64 * q, v[q]);
    }
  }
}

// Pixels to write one by one before row + i is 64-byte aligned (0 when it cannot be).
inline uint32_t pixels_to_64(const glib::RGB32* row, uint32_t width) noexcept {
  const auto at = reinterpret_cast<uintptr_t>(row);
  if ((at & 3) != 0) return 0;
  const auto n = static_cast<uint32_t>(((64 - (at & 63)) & 63) / 4);
  return n < width ? n : width;
}

// Looks up 64 palette bytes from a 256-byte table: two permutes over 128 entries each, chosen
// by the top bit of each index.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i lookup_256(
    const uint8_t* table, __m512i index) noexcept {
  const __m512i t0 = _mm512_load_si512(table), t1 = _mm512_load_si512(table + 64);
  const __m512i t2 = _mm512_load_si512(table + 128), t3 = _mm512_load_si512(table + 192);
  const __m512i low = _mm512_permutex2var_epi8(t0, index, t1);
  const __m512i high = _mm512_permutex2var_epi8(t2, index, t3);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
}

}  // namespace

// compose_rgb with AVX-512, 64 pixels a step; streaming stores from the first 64-byte
// boundary of the row on when `stream`. The rest of the row goes to compose_rgb_sse2.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void compose_rgb_avx512(
    const uint8_t* line, uint32_t bytes_per_line, uint32_t width, bool stream,
    glib::RGB32* row) noexcept {
  const uint8_t* red = line;
  const uint8_t* green = line + bytes_per_line;
  const uint8_t* blue = line + 2 * static_cast<size_t>(bytes_per_line);
  uint32_t i = 0;
  if (stream) {
    const uint32_t head = pixels_to_64(row, width);
    stream = head < width && (head != 0 || (reinterpret_cast<uintptr_t>(row) & 63) == 0);
    for (; i < head; ++i) put_pixel(row, i, pack_pixel(red[i], green[i], blue[i]));
  }
  const __m512i order = pixel_order();
  auto* out = reinterpret_cast<uint8_t*>(row);
  // The loads stay inside each plane (i + 64 <= width <= BytesPerLine).
  for (; i + 64 <= width; i += 64) {
    const __m512i r =
        _mm512_maskz_permutexvar_epi8(~uint64_t{0}, order, _mm512_loadu_si512(red + i));
    const __m512i g =
        _mm512_maskz_permutexvar_epi8(~uint64_t{0}, order, _mm512_loadu_si512(green + i));
    const __m512i b =
        _mm512_maskz_permutexvar_epi8(~uint64_t{0}, order, _mm512_loadu_si512(blue + i));
    store_pixels_64(out + 4 * static_cast<size_t>(i), b, g, r, stream);
  }
  _mm256_zeroupper();  // compose_rgb_sse2 is SSE code
  compose_rgb_sse2(line + i, bytes_per_line, width - i, false, row + i);
}

// compose_index8 with AVX-512, 64 pixels a step through the palette's byte planes; streaming
// as in compose_rgb_avx512. The rest of the row goes to compose_index8_sse2.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void compose_index8_avx512(
    const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
    glib::RGB32* row) noexcept {
  uint32_t i = 0;
  if (stream) {
    const uint32_t head = pixels_to_64(row, width);
    stream = head < width && (head != 0 || (reinterpret_cast<uintptr_t>(row) & 63) == 0);
    for (; i < head; ++i) put_pixel(row, i, pal.entry[line[i]]);
  }
  const __m512i order = pixel_order();
  auto* out = reinterpret_cast<uint8_t*>(row);
  for (; i + 64 <= width; i += 64) {
    const __m512i index =
        _mm512_maskz_permutexvar_epi8(~uint64_t{0}, order, _mm512_loadu_si512(line + i));
    store_pixels_64(out + 4 * static_cast<size_t>(i), lookup_256(pal.planes[0], index),
                    lookup_256(pal.planes[1], index), lookup_256(pal.planes[2], index), stream);
  }
  _mm256_zeroupper();  // compose_index8_sse2 is SSE code
  compose_index8_sse2(line + i, width - i, pal, false, row + i);
}

}  // namespace pcx
