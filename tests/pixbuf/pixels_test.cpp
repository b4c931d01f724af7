// The loader's pixel conversions: the SSSE3 row conversion gives the plain one's bytes, and
// the in-place conversions put each byte where it belongs.
#include "pixbuf/pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace pcxpixbuf {
namespace {

std::vector<uint8_t> random_pixels(uint32_t width, uint32_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size_t{width} * height * 4);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(PixbufPixels, Ssse3RowsEqualThePlainRows) {
  if (!__builtin_cpu_supports("ssse3")) GTEST_SKIP() << "no SSSE3 on this processor";
  // Widths around the 4- and 16-pixel steps (widths divisible by 4 are converted as one run),
  // heights with more than one row, a picture large enough for streaming stores, and buffers
  // that start 4 bytes past an alignment, as pixel frames do.
  struct Size {
    uint32_t width, height;
  };
  std::vector<Size> sizes = {{2048, 1025}, {2047, 1025}};
  for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 15u, 16u, 17u, 31u, 33u, 64u, 67u, 641u}) {
    for (uint32_t h : {1u, 2u, 7u}) sizes.push_back({w, h});
  }
  for (const Size& size : sizes) {
    for (size_t offset : {0u, 4u, 8u}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + "+" +
                   std::to_string(offset));
      const std::vector<uint8_t> pixels = random_pixels(size.width, size.height, size.width);
      std::vector<uint8_t> plain(pixels.size() + 16), fast(pixels.size() + 16);
      std::copy(pixels.begin(), pixels.end(), plain.begin() + offset);
      std::copy(pixels.begin(), pixels.end(), fast.begin() + offset);
      rgb32_to_rgb_in_place(plain.data() + offset, size.width, size.height);
      rgb32_to_rgb_in_place_ssse3(fast.data() + offset, size.width, size.height);
      const size_t stride = rgb_rowstride(size.width);
      for (uint32_t y = 0; y < size.height; ++y) {
        const size_t at = offset + y * stride;
        ASSERT_TRUE(
            std::equal(plain.begin() + at, plain.begin() + at + size.width * 3, fast.begin() + at))
            << "row " << y;
      }
      // Nothing is written past the pixels.
      ASSERT_TRUE(std::all_of(fast.begin() + offset + pixels.size(), fast.end(),
                              [](uint8_t b) { return b == 0; }));
    }
  }
}

TEST(PixbufPixels, InPlaceConversionsMoveEveryByte) {
  const uint32_t width = 5, height = 3;
  const std::vector<uint8_t> source = random_pixels(width, height, 7);
  std::vector<uint8_t> rgb = source;
  rgb32_to_rgb_in_place(rgb.data(), width, height);
  std::vector<uint8_t> rgba = source;
  EXPECT_TRUE(rgb32_to_rgba_in_place(rgba.data(), size_t{width} * height));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* s = &source[(y * width + x) * 4];
      const uint8_t* d = &rgb[y * rgb_rowstride(width) + x * 3];
      EXPECT_EQ(d[0], s[2]);
      EXPECT_EQ(d[1], s[1]);
      EXPECT_EQ(d[2], s[0]);
      const uint8_t* a = &rgba[(y * width + x) * 4];
      EXPECT_EQ(a[0], s[2]);
      EXPECT_EQ(a[2], s[0]);
      EXPECT_EQ(a[3], s[3]);
    }
  }
  rgba_to_rgb_in_place(rgba.data(), width, height);
  for (uint32_t y = 0; y < height; ++y) {
    const size_t at = y * rgb_rowstride(width);
    EXPECT_TRUE(std::equal(rgb.begin() + at, rgb.begin() + at + width * 3, rgba.begin() + at));
  }
  std::vector<uint8_t> opaque(16, 0);
  EXPECT_FALSE(rgb32_to_rgba_in_place(opaque.data(), 4));
}

TEST(PixbufPixels, AlphaIsFlattenedOnWhite) {
  // One RGBA pixel each: transparent, half, opaque; rows 12 bytes apart with 4 bytes of gap.
  const uint8_t rows[] = {10, 20, 30, 0, 10, 20, 30, 128, 10, 20, 30, 255, 9, 9, 9, 9};
  uint8_t out[12];
  pixbuf_to_rgb32(rows, 16, 4, 3, 1, out);
  const uint8_t want[] = {255, 255, 255, 0, 142, 137, 132, 0, 30, 20, 10, 0};
  EXPECT_TRUE(std::equal(out, out + 12, want));
}

}  // namespace
}  // namespace pcxpixbuf
