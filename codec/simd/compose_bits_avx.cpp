// compose_bits with 32-byte streaming stores (codec/simd/compose.h).
#include <immintrin.h>

#include "codec/simd/compose.h"

namespace pcx {

namespace {

// Streams the eight pixels of each byte as one 32-byte store with AVX; dst is 16-byte aligned.
// When it is not 32-byte aligned, each store takes the second half of one byte's pixels and
// the first half of the next byte's.
__attribute__((target("avx"))) void stream_bits_avx(const uint8_t* line, uint32_t full,
                                                    const Palette& pal, uint8_t* dst) noexcept {
  auto half = [&](uint32_t j, int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pal.eight[line[j]]) + k);
  };
  if ((reinterpret_cast<uintptr_t>(dst) & 31) == 0) {
    for (uint32_t j = 0; j < full; ++j) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pal.eight[line[j]]));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + 32 * static_cast<size_t>(j)), v);
    }
    return;
  }
  if (full == 0) return;
  _mm_stream_si128(reinterpret_cast<__m128i*>(dst), half(0, 0));
  uint8_t* out = dst + 16;
  for (uint32_t j = 0; j + 1 < full; ++j, out += 32) {
    const __m256i v =
        _mm256_insertf128_si256(_mm256_castsi128_si256(half(j, 1)), half(j + 1, 0), 1);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out), v);
  }
  _mm_stream_si128(reinterpret_cast<__m128i*>(out), half(full - 1, 1));
}

}  // namespace

void compose_bits_avx(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                      glib::RGB32* row) noexcept {
  // Wider streaming stores keep up with memory better; cached stores gain nothing from them.
  if (!stream) return compose_bits_sse2(line, width, pal, false, row);
  const uint32_t full = width / 8;
  stream_bits_avx(line, full, pal, reinterpret_cast<uint8_t*>(row));
  for (uint32_t i = 8 * full; i < width; ++i) put_pixel(row, i, pal.eight[line[i / 8]][i % 8]);
}

}  // namespace pcx
