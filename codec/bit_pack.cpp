#include "codec/bit_pack.h"

#include <bit>
#include <cstring>

#include "codec/palette.h"

namespace pcx {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the packing loads eight index bytes as one little-endian word");

constexpr uint64_t kLowBits = 0x0101010101010101ull;
// Multiplying the isolated low bits of eight bytes by this moves the bit of byte j to bit
// 63 - j: the eight bits land in the top byte, the first byte in its most significant bit.
// Every partial product has a distinct position, so the sum has no carries.
constexpr uint64_t kGather = 0x8040201008040201ull;

inline uint64_t load8(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Bit k of each of eight index bytes, packed into one plane byte (leftmost pixel first).
inline uint8_t gather_bit(uint64_t indices, unsigned k) noexcept {
  return static_cast<uint8_t>((((indices >> k) & kLowBits) * kGather) >> 56);
}

}  // namespace

void pack_bit_plane_row(const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept {
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    *plane++ = static_cast<uint8_t>(~gather_bit(load8(indices + x), 0));
  }
  if (x < width) {
    uint8_t tail[8] = {};
    const uint32_t n = width - x;
    std::memcpy(tail, indices + x, n);
    const uint8_t used = static_cast<uint8_t>(0xFF00u >> n);
    *plane = static_cast<uint8_t>(~gather_bit(load8(tail), 0) & used);
  }
}

void pack_four_planes_row(const uint8_t* indices, uint32_t width, uint32_t bytes_per_line,
                          uint8_t* line) noexcept {
  uint8_t* p0 = line;
  uint8_t* p1 = line + bytes_per_line;
  uint8_t* p2 = line + 2 * size_t{bytes_per_line};
  uint8_t* p3 = line + 3 * size_t{bytes_per_line};
  uint32_t x = 0;
  size_t j = 0;
  auto put = [&](uint64_t word) {
    p0[j] = gather_bit(word, 0);
    p1[j] = gather_bit(word, 1);
    p2[j] = gather_bit(word, 2);
    p3[j] = gather_bit(word, 3);
    ++j;
  };
  for (; x + 8 <= width; x += 8) put(load8(indices + x));
  if (x < width) {
    uint8_t tail[8] = {};
    std::memcpy(tail, indices + x, width - x);
    put(load8(tail));
  }
}

void split_rgb_row(const uint8_t* bytes, uint32_t width, PixelOrder order, bool greyscale,
                   uint8_t* line) noexcept {
  uint8_t* red = line;
  uint8_t* green = line + width;
  uint8_t* blue = line + 2 * size_t{width};
  const size_t size = order == PixelOrder::kRgb ? 3 : 4;
  const bool bgr = order == PixelOrder::kBgrx;
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = bytes + size * x;
    const uint8_t r = bgr ? p[2] : p[0], g = p[1], b = bgr ? p[0] : p[2];
    if (greyscale) {
      red[x] = green[x] = blue[x] = grey_level(r, g, b);
    } else {
      red[x] = r;
      green[x] = g;
      blue[x] = b;
    }
  }
}

}  // namespace pcx
