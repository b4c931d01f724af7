#include "codec/compose.h"

#include <array>
#include <cstring>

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

}  // namespace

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

void compose_bits(const uint8_t* line, uint32_t width, const Palette& pal, bool,
                  glib::RGB32* row) noexcept {
  for (uint32_t i = 0; i < width; ++i) put_pixel(row, i, pal.eight[line[i / 8]][i % 8]);
}

void compose_index8(const uint8_t* line, uint32_t width, const Palette& pal, bool,
                    glib::RGB32* row) noexcept {
  for (uint32_t i = 0; i < width; ++i) put_pixel(row, i, pal.entry[line[i]]);
}

void compose_rgb(const uint8_t* line, uint32_t bytes_per_line, uint32_t width, bool,
                 glib::RGB32* row) noexcept {
  const uint8_t* red = line;
  const uint8_t* green = line + bytes_per_line;
  const uint8_t* blue = line + 2 * static_cast<size_t>(bytes_per_line);
  for (uint32_t i = 0; i < width; ++i) put_pixel(row, i, pack_pixel(red[i], green[i], blue[i]));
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
