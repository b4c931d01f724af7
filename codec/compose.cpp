#include "codec/compose.h"

#include <array>
#include <cstring>

#include <immintrin.h>

#include "codec/simd/dispatch.h"

namespace pcx {

namespace {

// spread[b] holds the eight bits of b as eight bytes, the most significant bit in byte 0, so
// that OR-ing shifted spreads of several bit planes yields eight palette indices at once.
constexpr std::array<uint64_t, 256> make_spread() {
  std::array<uint64_t, 256> table{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint64_t v = 0;
    for (uint32_t k = 0; k < 8; ++k) v |= static_cast<uint64_t>((b >> (7 - k)) & 1u) << (8 * k);
    table[b] = v;
  }
  return table;
}
constexpr std::array<uint64_t, 256> kSpread = make_spread();

// Stores 16 bytes, past the caches when `stream` (dst then 16-byte aligned).
inline void store16(uint8_t* dst, __m128i v, bool stream) noexcept {
  if (stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  }
}

// The palette indices of pixels 8j to 8j + 7 of `planes` bit planes, one a byte (pixel 8j in
// the low byte): plane k gives bit k of each index.
inline uint64_t planar_group(const uint8_t* line, uint32_t bytes_per_line, uint32_t planes,
                             uint32_t j) noexcept {
  uint64_t indices = 0;
  for (uint32_t p = 0; p < planes; ++p) indices |= kSpread[line[p * bytes_per_line + j]] << p;
  return indices;
}

// The palette index of pixel i of a packed line of `bits` bits a pixel, the leftmost pixel in
// the top bits.
inline uint32_t packed_index(const uint8_t* line, uint32_t bits, uint32_t i) noexcept {
  const uint32_t per_byte = 8 / bits;
  const uint32_t shift = 8 - bits * (i % per_byte + 1);
  return (line[i / per_byte] >> shift) & ((1u << bits) - 1);
}

void compose_planar(const uint8_t* line, uint32_t bytes_per_line, uint32_t planes, uint32_t width,
                    const Palette& pal, glib::RGB32* row) noexcept {
  const uint32_t bytes = (width + 7) / 8;  // plan_page checked bytes <= bytes_per_line
  for (uint32_t j = 0; j < bytes; ++j) {
    const uint64_t indices = planar_group(line, bytes_per_line, planes, j);
    const uint32_t first = 8 * j;
    const uint32_t n = width - first < 8 ? width - first : 8;
    for (uint32_t k = 0; k < n; ++k)
      put_pixel(row, first + k, pal.entry[(indices >> (8 * k)) & 0xFF]);
  }
}

void compose_packed(const uint8_t* line, uint32_t bits, uint32_t width, const Palette& pal,
                    glib::RGB32* row) noexcept {
  for (uint32_t i = 0; i < width; ++i) put_pixel(row, i, pal.entry[packed_index(line, bits, i)]);
}

// Indices of `width` pixels of `planes` bit planes (kBits is one plane).
void planar_indices(const uint8_t* line, uint32_t bytes_per_line, uint32_t planes, uint32_t width,
                    uint8_t* out) noexcept {
  const uint32_t full = width / 8;
  for (uint32_t j = 0; j < full; ++j) {
    const uint64_t indices = planar_group(line, bytes_per_line, planes, j);
    std::memcpy(out + 8 * static_cast<size_t>(j), &indices, 8);
  }
  if (full * 8 < width) {
    const uint64_t indices = planar_group(line, bytes_per_line, planes, full);
    for (uint32_t i = full * 8; i < width; ++i)
      out[i] = static_cast<uint8_t>(indices >> (8 * (i % 8)));
  }
}

// Pixel i from byte i of each of the four planes; the fourth plane gives the fourth byte.
void compose_rgba(const uint8_t* line, uint32_t bytes_per_line, uint32_t width,
                  glib::RGB32* row) noexcept {
  const uint8_t* red = line;
  const uint8_t* green = line + bytes_per_line;
  const uint8_t* blue = line + 2 * static_cast<size_t>(bytes_per_line);
  const uint8_t* fourth = line + 3 * static_cast<size_t>(bytes_per_line);
  for (uint32_t i = 0; i < width; ++i) {
    put_pixel(row, i,
              pack_pixel(red[i], green[i], blue[i]) | (static_cast<uint32_t>(fourth[i]) << 24));
  }
}

}  // namespace

void finish_streaming() noexcept { _mm_sfence(); }

void compose_bits(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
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

void compose_index8(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                    glib::RGB32* row) noexcept {
  auto* out = reinterpret_cast<uint8_t*>(row);
  const uint32_t* entry = pal.entry;
  uint32_t i = 0;
  // Four pixels a store, each looked up from four index bytes read at once.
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

void compose_rgb(const uint8_t* line, uint32_t bytes_per_line, uint32_t width, bool stream,
                 glib::RGB32* row) noexcept {
  const uint8_t* red = line;
  const uint8_t* green = line + bytes_per_line;
  const uint8_t* blue = line + 2 * static_cast<size_t>(bytes_per_line);
  auto* out = reinterpret_cast<uint8_t*>(row);
  uint32_t i = 0;
  // 16 pixels at a time: interleave blue with green and red with 0, then the pairs. The loads
  // stay inside each plane (i + 16 <= width <= BytesPerLine).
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

void compose_row(const PagePlan& plan, const uint8_t* line, const Palette& palette,
                 glib::RGB32* row) noexcept {
  switch (plan.composition) {
    case Composition::kBits:
      compose_bits_fast(line, plan.width, palette, plan.stream, row);
      return;
    case Composition::kPlanar:
      compose_planar(line, plan.bytes_per_line, plan.planes_used, plan.width, palette, row);
      return;
    case Composition::kPacked:
      compose_packed(line, plan.packed_bits, plan.width, palette, row);
      return;
    case Composition::kIndex8:
      compose_index8_fast(line, plan.width, palette, plan.stream, row);
      return;
    case Composition::kRgb:
      compose_rgb_fast(line, plan.bytes_per_line, plan.width, plan.stream, row);
      return;
    case Composition::kRgba:
      compose_rgba(line, plan.bytes_per_line, plan.width, row);
      return;
  }
}

bool compose_indices(const PagePlan& plan, const uint8_t* line, uint8_t* out) noexcept {
  switch (plan.composition) {
    case Composition::kBits:
      planar_indices(line, plan.bytes_per_line, 1, plan.width, out);
      return true;
    case Composition::kPlanar:
      planar_indices(line, plan.bytes_per_line, plan.planes_used, plan.width, out);
      return true;
    case Composition::kPacked:
      for (uint32_t i = 0; i < plan.width; ++i)
        out[i] = static_cast<uint8_t>(packed_index(line, plan.packed_bits, i));
      return true;
    case Composition::kIndex8:
      std::memcpy(out, line, plan.width);
      return true;
    case Composition::kRgb:
    case Composition::kRgba:
      break;
  }
  return false;
}

}  // namespace pcx
