// The pixel layouts: which BitsPerPixel x NPlanes pairs the loader decodes and how, and the
// four the writer produces. Every pair of the two header bytes is classified against the
// table of accepted pairs below; all others are refused as undecodable.
#include <cstdint>

#include <gtest/gtest.h>

#include "codec/page_plan.h"
#include "codec/pcx_format.h"

namespace {

using C = pcx::Composition;
using P = pcx::PaletteSource;

struct Accepted {
  uint8_t bits, planes;
  C composition;
  P palette;
  uint8_t planes_used, packed_bits;
  // The least BytesPerLine that holds a line of 17 pixels; 0 when none does (the split has
  // no room for the pixels' last plane).
  uint16_t least_bytes_per_line;
};

const Accepted kAccepted[] = {
    {1, 1, C::kBits, P::kBlackWhite, 1, 1, 3}, {1, 2, C::kPlanar, P::kColormap, 2, 1, 3},
    {1, 3, C::kPlanar, P::kColormap, 3, 1, 3}, {1, 4, C::kPlanar, P::kColormap, 4, 1, 3},
    {1, 8, C::kIndex8, P::kTrailer, 1, 1, 3},  {1, 24, C::kRgb, P::kNone, 1, 1, 1},
    {2, 1, C::kPacked, P::kColormap, 1, 2, 5}, {2, 4, C::kIndex8, P::kTrailer, 1, 1, 5},
    {2, 12, C::kRgb, P::kNone, 1, 1, 2},       {3, 8, C::kRgb, P::kNone, 1, 1, 3},
    {4, 1, C::kPacked, P::kColormap, 1, 4, 9}, {4, 2, C::kIndex8, P::kTrailer, 1, 1, 9},
    {4, 6, C::kRgb, P::kNone, 1, 1, 5},        {6, 4, C::kRgb, P::kNone, 1, 1, 9},
    {8, 1, C::kIndex8, P::kTrailer, 1, 1, 17}, {8, 3, C::kRgb, P::kNone, 1, 1, 17},
    {8, 4, C::kRgba, P::kNone, 1, 1, 17},      {12, 2, C::kRgb, P::kNone, 1, 1, 0},
    {24, 1, C::kRgb, P::kNone, 1, 1, 0},
};

const Accepted* accepted(uint32_t bits, uint32_t planes) {
  for (const Accepted& a : kAccepted) {
    if (a.bits == bits && a.planes == planes) return &a;
  }
  return nullptr;
}

pcx::PcxHeader header(uint32_t bits, uint32_t planes, uint16_t bytes_per_line) {
  pcx::PcxHeader h;
  h.manufacturer = pcx::kManufacturer;
  h.encoding = 1;
  h.xmax = 16;  // 17 pixels
  h.bits_per_pixel = static_cast<uint8_t>(bits);
  h.planes = static_cast<uint8_t>(planes);
  h.bytes_per_line = bytes_per_line;
  return h;
}

TEST(Layouts, EveryBitsAndPlanesPairIsClassifiedAsBefore) {
  for (uint32_t bits = 0; bits < 256; ++bits) {
    for (uint32_t planes = 0; planes < 256; ++planes) {
      SCOPED_TRACE(testing::Message() << bits << " bits x " << planes << " planes");
      pcx::PagePlan plan;
      if (planes == 0) {
        // No plane, no scan line: refused before the layout is looked at.
        EXPECT_EQ(pcx::plan_page(header(bits, planes, 100), plan), pcx::PlanError::kEmptyLine);
        continue;
      }
      const Accepted* a = accepted(bits, planes);
      if (a == nullptr) {
        EXPECT_EQ(pcx::plan_page(header(bits, planes, 100), plan), pcx::PlanError::kUnknownLayout);
        continue;
      }
      // Below the least BytesPerLine the line is too short; from it on the page is planned.
      for (uint32_t bpl = 1; bpl <= 40; ++bpl) {
        const bool fits = a->least_bytes_per_line != 0 && bpl >= a->least_bytes_per_line;
        const pcx::PlanError error =
            pcx::plan_page(header(bits, planes, static_cast<uint16_t>(bpl)), plan);
        ASSERT_EQ(error, fits ? pcx::PlanError::kOk : pcx::PlanError::kLineTooShort)
            << "BytesPerLine " << bpl << ": " << pcx::to_string(error);
        if (!fits) continue;
        EXPECT_EQ(plan.composition, a->composition);
        EXPECT_EQ(plan.palette, a->palette);
        EXPECT_EQ(plan.planes_used, a->planes_used);
        EXPECT_EQ(plan.packed_bits, a->packed_bits);
        EXPECT_EQ(plan.bytes_per_line, bpl);
        EXPECT_EQ(plan.line_length, bpl * planes);
      }
    }
  }
}

// The writer's four layouts, and the BytesPerLine each gives a width.
TEST(Layouts, TheWrittenLayouts) {
  struct Written {
    uint32_t bits;
    uint8_t bits_per_plane, planes;
    uint64_t bytes_per_line_of_17;
  };
  const Written written[] = {{1, 1, 1, 3}, {4, 1, 4, 3}, {8, 8, 1, 17}, {24, 8, 3, 17}};
  for (const Written& w : written) {
    const pcx::Layout* layout = pcx::find_layout(w.bits);
    ASSERT_NE(layout, nullptr) << w.bits;
    EXPECT_EQ(layout->bits_per_plane, w.bits_per_plane);
    EXPECT_EQ(layout->planes, w.planes);
    EXPECT_EQ(pcx::bytes_per_line(*layout, 17), w.bytes_per_line_of_17);
    EXPECT_EQ(pcx::bytes_per_line(*layout, 0), 0u);
    // What the writer writes, the loader reads.
    pcx::PagePlan plan;
    EXPECT_EQ(pcx::plan_page(
                  header(w.bits_per_plane, w.planes, static_cast<uint16_t>(w.bytes_per_line_of_17)),
                  plan),
              pcx::PlanError::kOk);
  }
  for (const uint32_t bits : {0u, 2u, 3u, 5u, 7u, 9u, 16u, 23u, 25u, 32u, 0xFFFFFFFFu}) {
    EXPECT_EQ(pcx::find_layout(bits), nullptr) << bits;
  }
}

}  // namespace
