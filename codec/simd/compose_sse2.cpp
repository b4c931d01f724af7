// compose_bits, compose_index8 and compose_rgb with SSE2, 16-byte stores (codec/simd/compose.h),
// and the fence that orders streaming stores.
#include <immintrin.h>

#include <cstring>

#include "codec/simd/compose.h"
#include "codec/simd/dispatch.h"

namespace pcx {

namespace {

// Stores 16 bytes, past the caches when `stream` (dst then 16-byte aligned).
inline void store16(uint8_t* dst, __m128i v, bool stream) noexcept {
  if (stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  }
}

}  // namespace

void finish_streaming() noexcept { _mm_sfence(); }

// Each byte's eight pixels in two stores.
void compose_bits_sse2(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                       glib::RGB32* row) noexcept {
  const uint32_t full = width / 8;
  auto* out = reinterpret_cast<uint8_t*>(row);
  for (uint32_t j = 0; j < full; ++j) {
    const auto* eight = reinterpret_cast<const __m128i*>(pal.eight[line[j]]);
    uint8_t* dst = out + 32 * static_cast<size_t>(j);
    store16(dst, _mm_loadu_si128(eight), stream);
    store16(dst + 16, _mm_loadu_si128(eight + 1), stream);
  }
  for (uint32_t i = 8 * full; i < width; ++i) put_pixel(row, i, pal.eight[line[i / 8]][i % 8]);
}

// Four pixels a store, each looked up from four index bytes read at once.
void compose_index8_sse2(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                         glib::RGB32* row) noexcept {
  auto* out = reinterpret_cast<uint8_t*>(row);
  const uint32_t* entry = pal.entry;
  uint32_t i = 0;
  for (; i + 4 <= width; i += 4) {
    uint32_t four;
    std::memcpy(&four, line + i, 4);
    const __m128i a = _mm_cvtsi32_si128(static_cast<int>(entry[four & 0xFF]));
    const __m128i b = _mm_cvtsi32_si128(static_cast<int>(entry[(four >> 8) & 0xFF]));
    const __m128i c = _mm_cvtsi32_si128(static_cast<int>(entry[(four >> 16) & 0xFF]));
    const __m128i d = _mm_cvtsi32_si128(static_cast<int>(entry[four >> 24]));
    const __m128i v = _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
    store16(out + 4 * static_cast<size_t>(i), v, stream);
  }
  for (; i < width; ++i) put_pixel(row, i, entry[line[i]]);
}

// 16 pixels at a time: interleave blue with green and red with 0, then the pairs. The loads
// stay inside each plane (i + 16 <= width <= BytesPerLine).
void compose_rgb_sse2(const uint8_t* line, uint32_t bytes_per_line, uint32_t width, bool stream,
                      glib::RGB32* row) noexcept {
  const uint8_t* red = line;
  const uint8_t* green = line + bytes_per_line;
  const uint8_t* blue = line + 2 * static_cast<size_t>(bytes_per_line);
  auto* out = reinterpret_cast<uint8_t*>(row);
  uint32_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= width; i += 16) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + i));
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + i));
    const __m128i bg_lo = _mm_unpacklo_epi8(b, g), bg_hi = _mm_unpackhi_epi8(b, g);
    const __m128i r0_lo = _mm_unpacklo_epi8(r, zero), r0_hi = _mm_unpackhi_epi8(r, zero);
    uint8_t* o = out + 4 * static_cast<size_t>(i);
    store16(o, _mm_unpacklo_epi16(bg_lo, r0_lo), stream);
    store16(o + 16, _mm_unpackhi_epi16(bg_lo, r0_lo), stream);
    store16(o + 32, _mm_unpacklo_epi16(bg_hi, r0_hi), stream);
    store16(o + 48, _mm_unpackhi_epi16(bg_hi, r0_hi), stream);
  }
  for (; i < width; ++i) put_pixel(row, i, pack_pixel(red[i], green[i], blue[i]));
}

}  // namespace pcx
