#include "codec/compose.h"

#include <array>
#include <cstring>

#include <immintrin.h>

#include "codec/cpu.h"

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

inline void put(glib::RGB32* row, uint32_t i, uint32_t value) noexcept {
  std::memcpy(reinterpret_cast<uint8_t*>(row) + 4 * static_cast<size_t>(i), &value, 4);
}

// Stores 16 bytes, past the caches when `stream` (dst then 16-byte aligned).
inline void store16(uint8_t* dst, __m128i v, bool stream) noexcept {
  if (stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  }
}

bool streams(const PagePlan& plan, const glib::RGB32* row) noexcept {
  return plan.stream && (reinterpret_cast<uintptr_t>(row) & 15) == 0;
}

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

void compose_bits(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                  glib::RGB32* row) noexcept {
  const uint32_t full = width / 8;
  auto* out = reinterpret_cast<uint8_t*>(row);
  if (stream && cpu_has_avx()) {
    // Wider streaming stores keep up with memory better.
    stream_bits_avx(line, full, pal, out);
  } else {
    for (uint32_t j = 0; j < full; ++j) {
      const auto* eight = reinterpret_cast<const __m128i*>(pal.eight[line[j]]);
      uint8_t* dst = out + 32 * static_cast<size_t>(j);
      store16(dst, _mm_loadu_si128(eight), stream);
      store16(dst + 16, _mm_loadu_si128(eight + 1), stream);
    }
  }
  for (uint32_t i = 8 * full; i < width; ++i) put(row, i, pal.eight[line[i / 8]][i % 8]);
}

void compose_planar(const uint8_t* line, uint32_t bytes_per_line, uint32_t planes, uint32_t width,
                    const Palette& pal, glib::RGB32* row) noexcept {
  const uint32_t bytes = (width + 7) / 8;  // plan_page checked bytes <= bytes_per_line
  for (uint32_t j = 0; j < bytes; ++j) {
    uint64_t indices = 0;
    for (uint32_t p = 0; p < planes; ++p) indices |= kSpread[line[p * bytes_per_line + j]] << p;
    const uint32_t first = 8 * j;
    const uint32_t n = width - first < 8 ? width - first : 8;
    for (uint32_t k = 0; k < n; ++k) put(row, first + k, pal.entry[(indices >> (8 * k)) & 0xFF]);
  }
}

void compose_packed(const uint8_t* line, uint32_t bits, uint32_t width, const Palette& pal,
                    glib::RGB32* row) noexcept {
  const uint32_t per_byte = 8 / bits;
  const uint32_t mask = (1u << bits) - 1;
  for (uint32_t i = 0; i < width; ++i) {
    const uint32_t shift = 8 - bits * (i % per_byte + 1);
    put(row, i, pal.entry[(line[i / per_byte] >> shift) & mask]);
  }
}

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

void compose_index8(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                    glib::RGB32* row) noexcept {
  auto* out = reinterpret_cast<uint8_t*>(row);
  const uint32_t* entry = pal.entry;
  uint32_t i = 0;
  if (stream && (reinterpret_cast<uintptr_t>(out) & 31) == 0 && cpu_has_avx2())
    i = stream_index8_avx(line, width, entry, out);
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
  for (; i < width; ++i) put(row, i, entry[line[i]]);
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
  for (; i < width; ++i) put(row, i, pack_pixel(red[i], green[i], blue[i]));
}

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

// compose_rgb with AVX-512, 64 pixels a step; streaming stores from the first 64-byte
// boundary of the row on when `stream`. The rest of the row goes to compose_rgb.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void compose_rgb_512(
    const uint8_t* line, uint32_t bytes_per_line, uint32_t width, bool stream,
    glib::RGB32* row) noexcept {
  const uint8_t* red = line;
  const uint8_t* green = line + bytes_per_line;
  const uint8_t* blue = line + 2 * static_cast<size_t>(bytes_per_line);
  uint32_t i = 0;
  if (stream) {
    const uint32_t head = pixels_to_64(row, width);
    stream = head < width && (head != 0 || (reinterpret_cast<uintptr_t>(row) & 63) == 0);
    for (; i < head; ++i) put(row, i, pack_pixel(red[i], green[i], blue[i]));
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
  _mm256_zeroupper();  // compose_rgb is SSE code
  compose_rgb(line + i, bytes_per_line, width - i, false, row + i);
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

// compose_index8 with AVX-512, 64 pixels a step through the palette's byte planes; streaming
// as in compose_rgb_512. The rest of the row goes to compose_index8.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void compose_index8_512(
    const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
    glib::RGB32* row) noexcept {
  uint32_t i = 0;
  if (stream) {
    const uint32_t head = pixels_to_64(row, width);
    stream = head < width && (head != 0 || (reinterpret_cast<uintptr_t>(row) & 63) == 0);
    for (; i < head; ++i) put(row, i, pal.entry[line[i]]);
  }
  const __m512i order = pixel_order();
  auto* out = reinterpret_cast<uint8_t*>(row);
  for (; i + 64 <= width; i += 64) {
    const __m512i index =
        _mm512_maskz_permutexvar_epi8(~uint64_t{0}, order, _mm512_loadu_si512(line + i));
    store_pixels_64(out + 4 * static_cast<size_t>(i), lookup_256(pal.planes[0], index),
                    lookup_256(pal.planes[1], index), lookup_256(pal.planes[2], index), stream);
  }
  _mm256_zeroupper();  // compose_index8 is SSE code
  compose_index8(line + i, width - i, pal, false, row + i);
}

// Pixel i from byte i of each of the four planes; the fourth plane gives the fourth byte.
void compose_rgba(const uint8_t* line, uint32_t bytes_per_line, uint32_t width,
                  glib::RGB32* row) noexcept {
  const uint8_t* red = line;
  const uint8_t* green = line + bytes_per_line;
  const uint8_t* blue = line + 2 * static_cast<size_t>(bytes_per_line);
  const uint8_t* fourth = line + 3 * static_cast<size_t>(bytes_per_line);
  for (uint32_t i = 0; i < width; ++i) {
    put(row, i, pack_pixel(red[i], green[i], blue[i]) | (static_cast<uint32_t>(fourth[i]) << 24));
  }
}

}  // namespace

void finish_streaming() noexcept { _mm_sfence(); }

void compose_row(const PagePlan& plan, const uint8_t* line, const Palette& palette,
                 glib::RGB32* row) noexcept {
  switch (plan.composition) {
    case Composition::kBits:
      compose_bits(line, plan.width, palette, streams(plan, row), row);
      return;
    case Composition::kPlanar:
      compose_planar(line, plan.bytes_per_line, plan.planes_used, plan.width, palette, row);
      return;
    case Composition::kPacked:
      compose_packed(line, plan.packed_bits, plan.width, palette, row);
      return;
    case Composition::kIndex8:
      if (cpu_has_avx512_vbmi2()) {
        compose_index8_512(line, plan.width, palette, plan.stream, row);
      } else {
        compose_index8(line, plan.width, palette, streams(plan, row), row);
      }
      return;
    case Composition::kRgb:
      if (cpu_has_avx512_vbmi2()) {
        compose_rgb_512(line, plan.bytes_per_line, plan.width, plan.stream, row);
      } else {
        compose_rgb(line, plan.bytes_per_line, plan.width, streams(plan, row), row);
      }
      return;
    case Composition::kRgba:
      compose_rgba(line, plan.bytes_per_line, plan.width, row);
      return;
  }
}

}  // namespace pcx
