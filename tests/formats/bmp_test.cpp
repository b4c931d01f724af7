// The BMP reader: every layout of a picture decodes to its pixels (transparency composed onto
// the background), its headers give the same facts without decoding, RLE moves and early ends
// leave palette entry 0, rows are reported and a cancel leaves nothing; crafted damaged files
// get their refusal, with the image list and the pixel budget as they were.
#include <algorithm>
#include <cstdlib>

#include "format_fixtures.h"
#include "host/formats/page_sink.h"
#include "hostile/bmp_craft.h"

namespace format_tests {
namespace {

using pcxtool::Format;
using pcxtool::ReadResult;

class BmpTest : public FormatTest {
 protected:
  // Every pixel of page `page` against the picture composed onto hooks_.background.
  void expect_picture(uint32_t page, const bmp_craft::Picture& want, int tolerance) {
    ASSERT_LT(page, data_.images.count);
    const glib::ImageDesc& im = data_.images.data[page];
    ASSERT_EQ(im.width, want.width);
    ASSERT_EQ(im.height, want.height);
    const glib::RGB32 bg = hooks_.background;
    int worst = 0;
    for (size_t i = 0; i < size_t{im.width} * im.height; ++i) {
      const uint8_t* w = &want.rgba[i * 4];
      const uint8_t expect[3] = {pcxtool::formats::over(w[0], w[3], bg.red),
                                 pcxtool::formats::over(w[1], w[3], bg.green),
                                 pcxtool::formats::over(w[2], w[3], bg.blue)};
      const glib::RGB32 p = im.pixels[i];
      const uint8_t got[3] = {p.red, p.green, p.blue};
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - expect[c]));
      ASSERT_EQ(p.fourth, 0) << "pixel " << i;
    }
    EXPECT_LE(worst, tolerance);
  }
};

TEST_F(BmpTest, EveryLayoutGivesThePicture) {
  hooks_.background = {20, 200, 90, 0};
  uint32_t page = 0;
  for (const bmp_craft::Layout& layout : bmp_craft::kLayouts) {
    // Odd widths leave partial bytes and padding; one row and one column are edges of their own.
    for (const auto& [w, h] : {std::pair{13u, 5u}, std::pair{1u, 1u}, std::pair{70u, 3u}}) {
      SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      bmp_craft::Picture want;
      const std::string file = write("l.bmp", bmp_craft::file(layout, w, h, &want));
      std::string error;
      ASSERT_EQ(read(file, Format::bmp, &error), ReadResult::ok) << error;
      expect_picture(page, want, layout.tolerance);
      EXPECT_EQ(data_.images.data[page].x_resolution, 72);
      EXPECT_EQ(data_.images.data[page].y_resolution, 72);
      ++page;

      pcxtool::ImageInfo info;
      ASSERT_TRUE(pcxtool::read_image_info(file, Format::bmp, &info, &error)) << error;
      EXPECT_EQ(info.format, "BMP");
      ASSERT_EQ(info.pages.size(), 1u);
      EXPECT_EQ(info.pages[0].width, w);
      EXPECT_EQ(info.pages[0].height, h);
      EXPECT_EQ(info.pages[0].bits_per_pixel, layout.bpp);
      EXPECT_EQ(info.pages[0].colour, layout.bpp <= 8 ? "palette" : "RGB");
      EXPECT_EQ(info.pages[0].alpha, layout.masks[3] != 0);
      EXPECT_EQ(info.pages[0].compression, layout.compression == 1   ? "RLE8"
                                           : layout.compression == 2 ? "RLE4"
                                                                     : "none");
    }
  }
}

// A move (right 1, down 1), one run, and the end of the image before the last rows: every pixel
// not written is palette entry 0; an index past the palette is black. A 32-bit page whose alpha
// is 0 everywhere is opaque.
TEST_F(BmpTest, UnwrittenPixelsAndEmptyAlpha) {
  const uint32_t none[4] = {};
  std::vector<uint8_t> rle = bmp_craft::headers(40, 4, 3, 8, 1, none, {0x102030, 0x405060});
  rle.insert(rle.end(), {2, 1, 0, 2, 1, 1, 1, 9, 0, 1});
  ASSERT_EQ(read(write("m.bmp", bmp_craft::finish(rle)), Format::bmp), ReadResult::ok);
  // Rows top to bottom; the file's first row is the bottom one.
  const uint32_t want[3][4] = {{0x102030, 0x102030, 0x102030, 0x102030},
                               {0x102030, 0x102030, 0x102030, 0x000000},
                               {0x405060, 0x405060, 0x102030, 0x102030}};
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      const uint32_t c = want[y][x];
      EXPECT_TRUE(pixel_is(data_, 0, x, y, static_cast<uint8_t>(c >> 16),
                           static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)))
          << x << "," << y;
    }
  }
  const uint32_t masks[4] = {0xff0000, 0xff00, 0xff, 0xff000000u};
  std::vector<uint8_t> clear = bmp_craft::headers(40, 2, 1, 32, 6, masks, {});
  bmp_craft::put32(clear, 0x00a0b0c0);
  bmp_craft::put32(clear, 0x00010203);
  ASSERT_EQ(read(write("c.bmp", bmp_craft::finish(clear)), Format::bmp), ReadResult::ok);
  EXPECT_TRUE(pixel_is(data_, 1, 0, 0, 0xa0, 0xb0, 0xc0));
  EXPECT_TRUE(pixel_is(data_, 1, 1, 0, 1, 2, 3));
}

// Asked to keep transparency, a page with alpha below 255 keeps it in the fourth byte and is
// marked; opaque pages are not, and their fourth bytes are 0.
TEST_F(BmpTest, TransparencyIsKeptWhenAsked) {
  std::vector<uint8_t> kept;
  hooks_.alpha = &kept;
  uint32_t page = 0;
  for (const bmp_craft::Layout& layout : bmp_craft::kLayouts) {
    SCOPED_TRACE(layout.name);
    bmp_craft::Picture want;
    ASSERT_EQ(read(write("a.bmp", bmp_craft::file(layout, 13, 5, &want)), Format::bmp),
              ReadResult::ok);
    const bool alpha = layout.masks[3] != 0;
    EXPECT_EQ(page < kept.size() && kept[page] == 1, alpha);
    const glib::ImageDesc& im = data_.images.data[page];
    int worst = 0;
    for (size_t i = 0; i < size_t{im.width} * im.height; ++i) {
      const glib::RGB32 p = im.pixels[i];
      const uint8_t* w = &want.rgba[i * 4];
      const int got[4] = {p.red, p.green, p.blue, p.fourth};
      const int expect[4] = {w[0], w[1], w[2], alpha ? w[3] : 0};
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(got[c] - expect[c]));
    }
    EXPECT_LE(worst, layout.tolerance);
    ++page;
  }
}

// A page not asked for is a record of its size without pixels, none of the budget spent.
TEST_F(BmpTest, PageNotAskedForIsCountedNotDecoded) {
  hooks_.wanted = [](uint32_t, bool) { return false; };
  bmp_craft::Picture picture;
  ASSERT_EQ(
      read(write("w.bmp", bmp_craft::file(bmp_craft::kLayouts[0], 9, 4, &picture)), Format::bmp),
      ReadResult::ok);
  ASSERT_EQ(data_.images.count, 1u);
  EXPECT_EQ(data_.images.data[0].pixels, nullptr);
  EXPECT_EQ(data_.images.data[0].width, 9u);
  EXPECT_EQ(data_.images.data[0].height, 4u);
  EXPECT_EQ(memory_.used_pixels, 0u);
}

// Rows are reported in order up to the height, for stored and RLE rasters; a false from the
// callback cancels, and the page goes.
TEST_F(BmpTest, RowsAreReportedAndCancelLeavesNothing) {
  for (const bmp_craft::Layout& layout : bmp_craft::kLayouts) {
    SCOPED_TRACE(layout.name);
    bmp_craft::Picture picture;
    const std::string file = write("p.bmp", bmp_craft::file(layout, 9, 6, &picture));
    std::vector<uint64_t> seen;
    hooks_.progress = [&](uint64_t done, uint64_t total) {
      EXPECT_EQ(total, 6u);
      seen.push_back(done);
      return true;
    };
    ASSERT_EQ(read(file, Format::bmp), ReadResult::ok);
    EXPECT_EQ(seen.back(), 6u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    pcxtool::release_image(data_.images.data[0]);
    data_.images.count = 0;
    hooks_.progress = [](uint64_t done, uint64_t) { return done < 3; };
    std::string error;
    EXPECT_EQ(read(file, Format::bmp, &error), ReadResult::cancelled);
    EXPECT_EQ(error, "cancelled");
    EXPECT_EQ(data_.images.count, 0u);
    EXPECT_EQ(memory_.used_pixels, 0u);
  }
}

TEST_F(BmpTest, CraftedFilesGetTheirRefusal) {
  ::testing::internal::CaptureStderr();
  for (const bmp_craft::Hostile& c : bmp_craft::hostile_files()) {
    SCOPED_TRACE(c.name);
    memory_.refused = pcxtool::Refusal::none;
    const std::string file = write("h.bmp", c.bytes);
    std::string error;
    const ReadResult r = read(file, Format::bmp, &error);
    EXPECT_TRUE(memory_.handed_out.empty());
    switch (c.outcome) {
      case bmp_craft::Outcome::read:
        ASSERT_EQ(r, ReadResult::ok) << error;
        ASSERT_EQ(data_.images.count, 1u);
        ASSERT_NE(data_.images.data[0].pixels, nullptr);
        pcxtool::release_image(data_.images.data[0]);
        data_.images.count = 0;
        break;
      case bmp_craft::Outcome::refused:
      case bmp_craft::Outcome::too_large:
        EXPECT_EQ(r, c.outcome == bmp_craft::Outcome::refused ? ReadResult::failed
                                                              : ReadResult::too_large)
            << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(data_.images.count, 0u);
        // What the header says is refused as read: the same words without decoding.
        if (c.outcome == bmp_craft::Outcome::refused && c.message != "truncated") {
          pcxtool::ImageInfo info;
          std::string info_error;
          EXPECT_FALSE(pcxtool::read_image_info(file, Format::bmp, &info, &info_error));
          EXPECT_EQ(info_error, error);
        }
        break;
    }
    EXPECT_EQ(memory_.used_pixels, 0u);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace format_tests
