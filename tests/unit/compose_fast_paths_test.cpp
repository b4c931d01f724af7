// The fast row compositions (codec/simd/: wide and streaming stores, AVX2 and AVX-512 look-ups)
// against the plain compositions of codec/compose.h, and the row the codec composes against a
// pixel-by-pixel reference: every pixel of the row right, at every alignment of the row, with
// and without streaming stores, and nothing written before or after it.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/compose.h"
#include "codec/loader.h"
#include "codec/simd/compose.h"
#include "codec/simd/dispatch.h"
#include "unit/fast_paths.h"

namespace {

uint32_t reference_pixel(const pcx::PagePlan& plan, const uint8_t* line,
                         const pcx::Palette& palette, uint32_t x) {
  switch (plan.composition) {
    case pcx::Composition::kBits:
      return (line[x / 8] >> (7 - x % 8)) & 1u ? 0xFFFFFFu : 0u;  // white, black
    case pcx::Composition::kIndex8:
      return palette.entry[line[x]];
    case pcx::Composition::kRgb:
      return pcx::pack_pixel(line[x], line[plan.bytes_per_line + x],
                             line[2 * plan.bytes_per_line + x]);
    default:
      ADD_FAILURE() << "composition not covered";
      return 0;
  }
}

pcx::Palette test_palette() {
  std::mt19937 rng(3);
  pcx::Palette palette;
  pcx::set_black_white(palette);
  for (uint32_t i = 2; i < 256; ++i) palette.entry[i] = rng() & 0xFFFFFF;
  palette.entry[0] = 0x123456;  // 8-bit pages use all 256 entries
  pcx::set_byte_planes(palette);
  return palette;
}

struct Layout {
  pcx::Composition composition;
  uint32_t line_bytes_per_pixel_x8;  // 8 per byte plane, 1 for bits
  uint32_t planes;
};
const Layout kLayouts[] = {{pcx::Composition::kBits, 1, 1},
                           {pcx::Composition::kIndex8, 8, 1},
                           {pcx::Composition::kRgb, 8, 3}};
const uint32_t kWidths[] = {1, 3, 7, 8, 9, 15, 16, 17, 24, 40, 63, 64, 65, 127, 128, 129, 1728};
constexpr uint32_t kGuard = 16;  // pixels of guard on either side of the row

// A line of random bytes for `width` pixels; BytesPerLine is padded by one for odd widths.
pcx::PagePlan plan_for(const Layout& layout, uint32_t width, bool stream) {
  pcx::PagePlan plan;
  plan.width = width;
  plan.height = 1;
  plan.composition = layout.composition;
  plan.bytes_per_line = (width * layout.line_bytes_per_pixel_x8 + 7) / 8 + (width & 1);
  plan.line_length = plan.bytes_per_line * layout.planes;
  plan.stream = stream;
  return plan;
}

std::vector<uint8_t> random_line(std::mt19937& rng, const pcx::PagePlan& plan) {
  std::vector<uint8_t> line(plan.line_length);
  for (uint8_t& b : line) b = static_cast<uint8_t>(rng());
  if (plan.composition == pcx::Composition::kBits) {
    line[0] = 0xFF;  // all white
    if (line.size() > 1) line[1] = 0x00;
  }
  return line;
}

// A row buffer with guards, `offset` pixels past a 64-byte boundary.
struct Row {
  alignas(64) uint32_t buffer[2 * kGuard + 16 + 2000];
  uint32_t* row = nullptr;
  explicit Row(uint32_t offset) {
    std::fill(std::begin(buffer), std::end(buffer), 0xA5A5A5A5u);
    row = buffer + kGuard + offset;
  }
  glib::RGB32* pixels() { return reinterpret_cast<glib::RGB32*>(row); }
  void check_guards(uint32_t width, const std::string& what) const {
    for (uint32_t g = 0; g < kGuard; ++g) {
      ASSERT_EQ(row[-1 - static_cast<int>(g)], 0xA5A5A5A5u) << what << ": before the row";
      ASSERT_EQ(row[width + g], 0xA5A5A5A5u) << what << ": after the row";
    }
  }
};

TEST(ComposeFastPaths, RowsMatchTheReferenceAtEveryAlignment) {
  std::mt19937 rng(3);
  const pcx::Palette palette = test_palette();
  for (const Layout& layout : kLayouts) {
    for (const uint32_t width : kWidths) {
      for (const bool stream : {false, true}) {
        // Offsets of 0 to 60 bytes from a 64-byte boundary: streaming rows first write the
        // pixels before a 16- or 64-byte boundary one by one.
        for (uint32_t offset = 0; offset < 16; ++offset) {
          const pcx::PagePlan plan = plan_for(layout, width, stream);
          const std::vector<uint8_t> line = random_line(rng, plan);
          Row row(offset);
          pcx::compose_row(plan, line.data(), palette, row.pixels());
          pcx::finish_streaming();
          const std::string what = "layout " + std::to_string(static_cast<int>(plan.composition)) +
                                   " width " + std::to_string(width) + " offset " +
                                   std::to_string(offset) + " stream " + std::to_string(stream);
          for (uint32_t x = 0; x < width; ++x) {
            ASSERT_EQ(row.row[x], reference_pixel(plan, line.data(), palette, x))
                << what << " x " << x;
          }
          row.check_guards(width, what);
        }
      }
    }
  }
}

// A composition beside its plain rule: both called as compose_row would call them.
using ComposeFn = void (*)(const pcx::PagePlan&, const uint8_t*, const pcx::Palette&, bool,
                           glib::RGB32*);

struct ComposePath {
  const char* name;
  Layout layout;
  ComposeFn plain, fast;
  // The fast path streams into rows of any alignment; the plain rule wants 16 bytes.
  bool any_alignment;
  bool (*available)();
};

// The plain rule and each drop-in, called as compose_row calls them.
template <pcx::ComposeBitsFn* F>
void bits(const pcx::PagePlan& p, const uint8_t* l, const pcx::Palette& pal, bool s,
          glib::RGB32* r) {
  F(l, p.width, pal, s, r);
}
template <pcx::ComposeIndex8Fn* F>
void index8(const pcx::PagePlan& p, const uint8_t* l, const pcx::Palette& pal, bool s,
            glib::RGB32* r) {
  F(l, p.width, pal, s, r);
}
template <pcx::ComposeRgbFn* F>
void rgb(const pcx::PagePlan& p, const uint8_t* l, const pcx::Palette&, bool s, glib::RGB32* r) {
  F(l, p.bytes_per_line, p.width, s, r);
}

const ComposePath kComposePaths[] = {
    {"bits_sse2", kLayouts[0], bits<pcx::compose_bits>, bits<pcx::compose_bits_sse2>, false,
     fast_paths::always},
    {"index8_sse2", kLayouts[1], index8<pcx::compose_index8>, index8<pcx::compose_index8_sse2>,
     false, fast_paths::always},
    {"rgb_sse2", kLayouts[2], rgb<pcx::compose_rgb>, rgb<pcx::compose_rgb_sse2>, false,
     fast_paths::always},
    {"bits_avx", kLayouts[0], bits<pcx::compose_bits>, bits<pcx::compose_bits_avx>, false,
     fast_paths::has_avx},
    {"index8_avx2", kLayouts[1], index8<pcx::compose_index8>, index8<pcx::compose_index8_avx2>,
     false, fast_paths::has_avx2},
    {"index8_avx512", kLayouts[1], index8<pcx::compose_index8>, index8<pcx::compose_index8_avx512>,
     true, fast_paths::has_avx512_vbmi},
    {"rgb_avx512", kLayouts[2], rgb<pcx::compose_rgb>, rgb<pcx::compose_rgb_avx512>, true,
     fast_paths::has_avx512_vbmi},
};

class ComposePathTest : public testing::TestWithParam<ComposePath> {};

TEST_P(ComposePathTest, MatchesThePlainRuleAtEveryAlignment) {
  const ComposePath& path = GetParam();
  if (!path.available()) GTEST_SKIP() << path.name << " not on this processor";
  std::mt19937 rng(5);
  const pcx::Palette palette = test_palette();
  for (const uint32_t width : kWidths) {
    for (const bool stream : {false, true}) {
      for (uint32_t offset = 0; offset < 16; ++offset) {
        const pcx::PagePlan plan = plan_for(path.layout, width, stream);
        const std::vector<uint8_t> line = random_line(rng, plan);
        Row plain(offset), fast(offset);
        const bool aligned = (reinterpret_cast<uintptr_t>(plain.row) & 15) == 0;
        path.plain(plan, line.data(), palette, stream && aligned, plain.pixels());
        path.fast(plan, line.data(), palette, stream && (aligned || path.any_alignment),
                  fast.pixels());
        pcx::finish_streaming();
        const std::string what = std::string(path.name) + " width " + std::to_string(width) +
                                 " offset " + std::to_string(offset) + " stream " +
                                 std::to_string(stream);
        ASSERT_EQ(std::memcmp(plain.buffer, fast.buffer, sizeof plain.buffer), 0) << what;
        fast.check_guards(width, what);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ComposePathTest, testing::ValuesIn(kComposePaths),
                         fast_paths::PathName());

}  // namespace
