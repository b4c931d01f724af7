// compose_index8 with 32-byte streaming stores (codec/simd/compose.h).
#include <immintrin.h>

#include <cstring>

#include "codec/simd/compose.h"

namespace pcx {

namespace {

// Streams eight pixels a store from a 32-byte aligned dst; returns the pixels done.
__attribute__((target("avx2"))) uint32_t stream_index8_avx(const uint8_t* line, uint32_t width,
                                                           const uint32_t* entry,
                                                           uint8_t* dst) noexcept {
  uint32_t i = 0;
  for (; i + 8 <= width; i += 8) {
    uint64_t eight;
    std::memcpy(&eight, line + i, 8);
    auto quad = [&](int shift) {
      const __m128i a = _mm_cvtsi32_si128(static_cast<int>(entry[(eight >> shift) & 0xFF]));
      const __m128i b = _mm_cvtsi32_si128(static_cast<int>(entry[(eight >> (shift + 8)) & 0xFF]));
      const __m128i c = _mm_cvtsi32_si128(static_cast<int>(entry[(eight >> (shift + 16)) & 0xFF]));
      const __m128i d = _mm_cvtsi32_si128(static_cast<int>(entry[(eight >> (shift + 24)) & 0xFF]));
      return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
    };
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(quad(0)), quad(32), 1);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + 4 * static_cast<size_t>(i)), v);
  }
  return i;
}

}  // namespace

void compose_index8_avx2(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                         glib::RGB32* row) noexcept {
  uint32_t i = 0;
  auto* out = reinterpret_cast<uint8_t*>(row);
  if (stream && (reinterpret_cast<uintptr_t>(out) & 31) == 0)
    i = stream_index8_avx(line, width, pal.entry, out);
  compose_index8_sse2(line + i, width - i, pal, stream, row + i);
}

}  // namespace pcx
