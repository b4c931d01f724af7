// The window rule as the probe, the loader and the writer see it: Xmin..Xmax and Ymin..Ymax
// are inclusive 16-bit bounds. The probe reports the 32-bit difference plus one as it is,
// wrapped or not; the loader refuses a window that is empty or wrapped; the writer stores a
// width w as Xmin 0, Xmax w - 1 (16 bits), so a page it writes reads back as w.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/page_plan.h"
#include "codec/page_writer.h"
#include "codec/pcx_format.h"
#include "codec/probe.h"
#include "support/test_support.h"

namespace {

pcx::PcxHeader header_with(uint16_t xmin, uint16_t xmax, uint16_t ymin, uint16_t ymax) {
  pcx::PcxHeader h;
  h.manufacturer = pcx::kManufacturer;
  h.version = 5;
  h.encoding = 1;
  h.bits_per_pixel = 1;
  h.planes = 1;
  h.bytes_per_line = 0x2000;  // wide enough for any window of one-bit pixels
  h.xmin = xmin;
  h.xmax = xmax;
  h.ymin = ymin;
  h.ymax = ymax;
  return h;
}

// What the probe reports for a header: width and height, or false.
bool probe_view(const pcx::PcxHeader& h, uint32_t& width, uint32_t& height) {
  uint8_t raw[pcx::kHeaderSize];
  pcx::serialize_header(h, raw);
  pcx::ByteSource source(raw, sizeof raw);
  glib::PCXInfo desc(glib::kFormatPcx);
  if (!pcx::ReadPcxInfo(source, desc)) return false;
  width = desc.width;
  height = desc.height;
  return true;
}

struct Window {
  uint16_t min, max;
  uint32_t probed;  // what the probe reports (the wrapping difference)
  uint32_t loaded;  // the loader's size, 0 when it refuses the window
};

const Window kWindows[] = {
    {0, 0, 1, 1},                      // one pixel
    {7, 7, 1, 1},                      // one pixel away from 0
    {0xFFFF, 0xFFFF, 1, 1},            // one pixel at the top of the range
    {0, 9, 10, 10},                    // the usual window
    {3, 12, 10, 10},                   // moved
    {5, 4, 0, 0},                      // max = min - 1: width 0
    {5, 3, 0xFFFFFFFFu, 0},            // max < min - 1: wraps
    {0xFFFF, 0, 0xFFFF0002u, 0},       // the widest wrap
    {1, 0, 0, 0},                      // width 0 at the bottom of the range
    {0, 0xFFFF, 0x10000, 0x10000},     // the widest window
    {1, 0xFFFF, 0xFFFF, 0xFFFF},       // one less
    {0, 0xFFFE, 0xFFFF, 0xFFFF},       // the widest byte-plane page the writer makes
    {0x8000, 0x7FFF, 0, 0},            // half way: width 0
    {0x8000, 0x7FFE, 0xFFFFFFFFu, 0},  // half way: wraps
};

TEST(PageWindow, ProbeAndLoaderOnEdgeWindows) {
  for (const Window& w : kWindows) {
    for (const bool horizontal : {true, false}) {
      // The other axis holds one row (or column) so that the pixel count stays small.
      const pcx::PcxHeader h =
          horizontal ? header_with(w.min, w.max, 0, 0) : header_with(0, 0, w.min, w.max);
      SCOPED_TRACE(testing::Message() << (horizontal ? "x " : "y ") << w.min << ".." << w.max);
      uint32_t width = 0, height = 0;
      ASSERT_TRUE(probe_view(h, width, height));
      EXPECT_EQ(horizontal ? width : height, w.probed);
      EXPECT_EQ(horizontal ? height : width, 1u);

      pcx::PagePlan plan;
      const pcx::PlanError error = pcx::plan_page(h, plan);
      if (w.loaded == 0) {
        EXPECT_EQ(error, pcx::PlanError::kEmptyWindow) << pcx::to_string(error);
        continue;
      }
      ASSERT_EQ(error, pcx::PlanError::kOk) << pcx::to_string(error);
      EXPECT_EQ(horizontal ? plan.width : plan.height, w.loaded);
      EXPECT_EQ(horizontal ? plan.height : plan.width, 1u);
      EXPECT_EQ(plan.pixel_count, w.loaded);
    }
  }
}

// The writer's view: an image of width x height becomes Xmin = Ymin = 0, Xmax = width - 1,
// Ymax = height - 1 in 16 bits, and the page reads back with the image's size. A width of 0
// is stored as Xmax 0xFFFF, which reads back as 65,536 (kept as the files have always been).
TEST(PageWindow, WriterStoresTheSizeTheReadersSee) {
  struct Case {
    uint32_t width, height, bits;
    uint16_t xmax, ymax;
    uint32_t read_width, read_height;
    pcx::PlanError loaded = pcx::PlanError::kOk;  // what the loader makes of the header
  };
  const Case cases[] = {
      {1, 1, 8, 0, 0, 1, 1},
      {2, 3, 24, 1, 2, 2, 3},
      {0xFFFF, 1, 8, 0xFFFE, 0, 0xFFFF, 1},    // byte planes: the widest
      {0x10000, 1, 1, 0xFFFF, 0, 0x10000, 1},  // bit planes: one more
      {1, 0x10000, 4, 0, 0xFFFF, 1, 0x10000},  // the tallest
      {0, 0, 1, 0xFFFF, 0xFFFF, 0x10000, 0x10000, pcx::PlanError::kTooManyPixels},
      {0, 5, 24, 0xFFFF, 4, 0x10000, 5, pcx::PlanError::kEmptyLine},  // BytesPerLine 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.bits);
    glib::ImageData data;
    testing_support::init_image_data(data);
    testing_support::add_image(data, c.width, c.height);
    glib::PCXSave options;
    options.bits_per_pixel = c.bits;
    std::vector<uint8_t> out;
    bool written;
    {
      pcx::ByteSink sink(&out);
      written = pcx::WritePcxPage(sink, data, options, 0);
    }
    data.images.data[0].release();
    ASSERT_TRUE(written);
    ASSERT_GE(out.size(), pcx::kHeaderSize);
    uint8_t raw[pcx::kHeaderSize];
    std::copy(out.begin(), out.begin() + pcx::kHeaderSize, raw);
    const pcx::PcxHeader h = pcx::parse_header(raw);
    EXPECT_EQ(h.xmin, 0);
    EXPECT_EQ(h.ymin, 0);
    EXPECT_EQ(h.xmax, c.xmax);
    EXPECT_EQ(h.ymax, c.ymax);
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(probe_view(h, width, height));
    EXPECT_EQ(width, c.read_width);
    EXPECT_EQ(height, c.read_height);
    pcx::PagePlan plan;
    const pcx::PlanError error = pcx::plan_page(h, plan);
    ASSERT_EQ(error, c.loaded) << pcx::to_string(error);
    if (error != pcx::PlanError::kOk) continue;
    EXPECT_EQ(plan.width, c.read_width);
    EXPECT_EQ(plan.height, c.read_height);
  }
}

TEST(PlanPage, ReasonsAndLimits) {
  struct Case {
    uint16_t xmin, xmax, ymax, bytes_per_line;
    uint8_t bits, planes;
    pcx::PlanError expected;
  };
  using E = pcx::PlanError;
  const Case cases[] = {
      {0, 9, 0, 10, 8, 1, E::kOk},
      {5, 3, 0, 10, 8, 1, E::kEmptyWindow},  // Xmax below Xmin - 1
      {5, 4, 0, 10, 8, 1, E::kEmptyWindow},  // width 0
      {0, 65535, 65535, 65535, 8, 1, E::kTooManyPixels},
      {0, 65535, 65534, 8192, 1, 1, E::kOk},  // 65536 x 65535 still fits in 32 bits
      {0, 9, 0, 0, 8, 1, E::kEmptyLine},
      {0, 9, 0, 10, 8, 0, E::kEmptyLine},
      {0, 9, 0, 9, 8, 1, E::kLineTooShort},
      {0, 9, 0, 9, 8, 3, E::kLineTooShort},
      {0, 9, 0, 30, 24, 1, E::kLineTooShort},  // 24 bits in one plane
      {0, 16, 0, 2, 1, 1, E::kLineTooShort},
      {0, 15, 0, 2, 1, 1, E::kOk},
      {0, 4, 0, 2, 4, 1, E::kLineTooShort},  // 5 packed nibbles need 3 bytes
      {0, 3, 0, 1, 2, 1, E::kOk},
      {0, 3, 0, 4, 2, 2, E::kUnknownLayout},
      {0, 3, 0, 4, 8, 2, E::kUnknownLayout},
      {0, 3, 0, 4, 1, 5, E::kUnknownLayout},
  };
  for (const Case& c : cases) {
    pcx::PcxHeader h;
    h.manufacturer = 10;
    h.encoding = 1;
    h.xmin = c.xmin;
    h.xmax = c.xmax;
    h.ymax = c.ymax;
    h.bytes_per_line = c.bytes_per_line;
    h.bits_per_pixel = c.bits;
    h.planes = c.planes;
    pcx::PagePlan plan;
    const pcx::PlanError got = pcx::plan_page(h, plan);
    EXPECT_EQ(got, c.expected) << pcx::to_string(got) << " for " << c.xmin << ".." << c.xmax
                               << " bpl " << c.bytes_per_line << " " << int{c.bits} << "x"
                               << int{c.planes};
  }
}

}  // namespace
