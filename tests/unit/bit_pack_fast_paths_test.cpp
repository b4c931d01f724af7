// The vector packers of two-colour index rows into a bit plane (codec/simd/: SSSE3, AVX-512,
// and the one the codec chooses) against the plain word-at-a-time rule, and the plain rule
// pixel by pixel: the same bytes for every width around the vector steps, any index values
// (only bit 0 counts), at every alignment, and nothing stored beyond the row's bytes. The
// same for the splitters of 24-bit rows into their three planes.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bit_pack.h"
#include "codec/simd/bit_pack.h"
#include "codec/simd/dispatch.h"
#include "unit/fast_paths.h"

namespace {

using PackPath = fast_paths::Path<pcx::PackBitPlaneRowFn>;

const PackPath kPackPaths[] = {
    {"ssse3", pcx::pack_bit_plane_row_ssse3, fast_paths::has_ssse3},
    {"avx512", pcx::pack_bit_plane_row_avx512, fast_paths::has_avx512bw},
    {"chosen", pcx::pack_bit_plane_row_fast, fast_paths::always},
};

class PackBitsPath : public testing::TestWithParam<PackPath> {};

TEST_P(PackBitsPath, MatchesThePlainRule) {
  const PackPath& path = GetParam();
  if (!path.available()) GTEST_SKIP() << path.name << " not on this processor";
  std::mt19937 rng(5);
  constexpr size_t kGuard = 16;
  std::vector<uint32_t> widths;
  for (uint32_t w = 0; w <= 200; ++w) widths.push_back(w);
  for (uint32_t w : {1727u, 1728u, 1729u, 4095u, 4096u, 4097u, 65536u}) widths.push_back(w);
  for (const uint32_t width : widths) {
    for (const uint32_t offset : {0u, 1u, 7u, 33u}) {
      // Bilevel indices as the quantizer gives them, and arbitrary bytes (bit 0 decides).
      for (const bool any_value : {false, true}) {
        std::vector<uint8_t> indices(offset + width);
        for (uint8_t& v : indices) v = static_cast<uint8_t>(any_value ? rng() : rng() & 1);
        const size_t bytes = (width + 7) / 8;
        std::vector<uint8_t> plain(bytes + kGuard, 0xA5), fast(bytes + kGuard, 0xA5);
        pcx::pack_bit_plane_row(indices.data() + offset, width, plain.data());
        path.run(indices.data() + offset, width, fast.data());
        ASSERT_EQ(fast, plain) << path.name << " width " << width << " offset " << offset;
        for (size_t i = bytes; i < plain.size(); ++i) ASSERT_EQ(plain[i], 0xA5) << "beyond";
        // And the plain rule itself, pixel by pixel.
        for (uint32_t x = 0; x < bytes * 8; ++x) {
          const bool bit = (plain[x / 8] >> (7 - x % 8)) & 1u;
          ASSERT_EQ(bit, x < width && (indices[offset + x] & 1u) == 0) << width << " x " << x;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, PackBitsPath, testing::ValuesIn(kPackPaths),
                         fast_paths::PathName());

using SplitPath = fast_paths::Path<pcx::SplitRgbRowFn>;

const SplitPath kSplitPaths[] = {
    {"sse2", pcx::split_rgb_row_sse2, fast_paths::always},
    {"chosen", pcx::split_rgb_row_fast, fast_paths::always},
};

class SplitRgbPath : public testing::TestWithParam<SplitPath> {};

// Rows of 24-bit pixels in each byte order split into three planes, in colour and grey: the
// same bytes as the plain rule at every width around the 16- and 8-pixel steps and the 256-pixel
// blocks of three-byte rows, and the plain rule itself pixel by pixel; nothing read beyond the
// row (its bytes are exactly the row's, for the sanitizers) nor stored beyond the three planes.
TEST_P(SplitRgbPath, MatchesThePlainRule) {
  const SplitPath& path = GetParam();
  std::mt19937 rng(7);
  constexpr size_t kGuard = 16;
  std::vector<uint32_t> widths;
  for (uint32_t w = 0; w <= 70; ++w) widths.push_back(w);
  for (uint32_t w : {255u, 256u, 257u, 517u, 1727u, 1728u, 4097u}) widths.push_back(w);
  using pcx::PixelOrder;
  for (const uint32_t width : widths) {
    std::vector<glib::RGB32> row(width);
    for (glib::RGB32& p : row) {
      const uint32_t v = rng();
      p = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
           static_cast<uint8_t>(v >> 24)};
    }
    for (const PixelOrder order : {PixelOrder::kBgrx, PixelOrder::kRgbx, PixelOrder::kRgb}) {
      std::vector<uint8_t> in;
      for (const glib::RGB32& p : row) {
        if (order == PixelOrder::kBgrx) {
          in.insert(in.end(), {p.blue, p.green, p.red, p.fourth});
        } else {
          in.insert(in.end(), {p.red, p.green, p.blue});
          if (order == PixelOrder::kRgbx) in.push_back(p.fourth);
        }
      }
      in.shrink_to_fit();
      for (const bool grey : {false, true}) {
        const size_t bytes = 3 * size_t{width};
        std::vector<uint8_t> plain(bytes + kGuard, 0xA5), fast(bytes + kGuard, 0xA5);
        pcx::split_rgb_row(in.data(), width, order, grey, plain.data());
        path.run(in.data(), width, order, grey, fast.data());
        ASSERT_EQ(fast, plain) << path.name << " width " << width << " grey " << grey << " order "
                               << static_cast<int>(order);
        for (size_t i = bytes; i < plain.size(); ++i) ASSERT_EQ(plain[i], 0xA5) << "beyond";
        for (uint32_t x = 0; x < width; ++x) {
          const glib::RGB32 p = row[x];
          const uint8_t mean = static_cast<uint8_t>((p.red + p.green + p.blue) / 3);
          ASSERT_EQ(plain[x], grey ? mean : p.red) << width << " x " << x;
          ASSERT_EQ(plain[width + x], grey ? mean : p.green) << width << " x " << x;
          ASSERT_EQ(plain[2 * size_t{width} + x], grey ? mean : p.blue) << width << " x " << x;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SplitRgbPath, testing::ValuesIn(kSplitPaths),
                         fast_paths::PathName());

}  // namespace
