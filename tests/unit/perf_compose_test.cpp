// The fast row compositions (vector loads, wide and streaming stores, rows on and off 16- and
// 32-byte boundaries) against a pixel-by-pixel reference: every pixel of the row right, and
// nothing written before or after it.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/compose.h"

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

TEST(PerfCompose, RowsMatchTheReferenceAtEveryAlignment) {
  std::mt19937 rng(3);
  pcx::Palette palette;
  pcx::set_black_white(palette);
  for (uint32_t i = 2; i < 256; ++i) palette.entry[i] = rng() & 0xFFFFFF;
  palette.entry[0] = 0x123456;  // 8-bit pages use all 256 entries
  pcx::set_byte_planes(palette);
  struct Layout {
    pcx::Composition composition;
    uint32_t line_bytes_per_pixel_x8;  // 8 per byte plane, 1 for bits
    uint32_t planes;
  };
  const Layout layouts[] = {{pcx::Composition::kBits, 1, 1},
                            {pcx::Composition::kIndex8, 8, 1},
                            {pcx::Composition::kRgb, 8, 3}};
  constexpr uint32_t kGuard = 16;  // pixels of guard on either side of the row
  for (const Layout& layout : layouts) {
    for (const uint32_t width :
         {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 40u, 63u, 64u, 65u, 1728u}) {
      for (const bool stream : {false, true}) {
        // Offsets of 0 to 60 bytes from a 64-byte boundary: streaming rows first write the
        // pixels before a 16- or 64-byte boundary one by one.
        for (uint32_t offset = 0; offset < 16; ++offset) {
          pcx::PagePlan plan;
          plan.width = width;
          plan.height = 1;
          plan.composition = layout.composition;
          plan.bytes_per_line = (width * layout.line_bytes_per_pixel_x8 + 7) / 8 + (width & 1);
          plan.line_length = plan.bytes_per_line * layout.planes;
          plan.stream = stream;
          std::vector<uint8_t> line(plan.line_length);
          for (uint8_t& b : line) b = static_cast<uint8_t>(rng());
          if (layout.composition == pcx::Composition::kBits) {
            line[0] = 0xFF;  // all white
            if (line.size() > 1) line[1] = 0x00;
          }
          alignas(64) static uint32_t buffer[2 * kGuard + 16 + 2000];
          std::fill(std::begin(buffer), std::end(buffer), 0xA5A5A5A5u);
          uint32_t* row = buffer + kGuard + offset;
          pcx::compose_row(plan, line.data(), palette, reinterpret_cast<glib::RGB32*>(row));
          pcx::finish_streaming();
          for (uint32_t x = 0; x < width; ++x) {
            ASSERT_EQ(row[x], reference_pixel(plan, line.data(), palette, x))
                << "layout " << static_cast<int>(layout.composition) << " width " << width
                << " offset " << offset << " stream " << stream << " x " << x;
          }
          for (uint32_t g = 0; g < kGuard; ++g) {
            ASSERT_EQ(row[-1 - static_cast<int>(g)], 0xA5A5A5A5u) << "before the row";
            ASSERT_EQ(row[width + g], 0xA5A5A5A5u) << "after the row";
          }
        }
      }
    }
  }
}

}  // namespace
