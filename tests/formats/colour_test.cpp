// Colour analysis of a page, and palette/grey PNG output read back through libpng and sized
// against ImageMagick and netpbm writing the same pixels.
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "format_fixtures.h"
#include "host/formats/colours.h"
#include "host/formats/image_write.h"

namespace format_tests {
namespace {

using pcxtool::Palette;
using pcxtool::scan_colours;

// A page of its own pixels, as the tool holds one.
struct Page {
  std::vector<glib::RGB32> pixels;
  glib::ImageDesc desc;
  Page(uint32_t w, uint32_t h) : pixels(size_t{w} * h, glib::RGB32{0, 0, 0, 0}) {
    desc.pixels = pixels.data();
    desc.width = w;
    desc.height = h;
  }
  glib::RGB32& at(uint32_t x, uint32_t y) { return pixels[size_t{y} * desc.width + x]; }
};

glib::RGB32 rgb(uint8_t r, uint8_t g, uint8_t b) { return {b, g, r, 0}; }

// A page of `n` colours (each a distinct grey when `grey`), in blocks and stripes.
Page page_of(uint32_t n, bool grey, uint32_t w = 64, uint32_t h = 40) {
  Page p(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t i = (x / 4 + (y / 4) * (w / 4)) % n;
      p.at(x, y) =
          grey ? rgb(static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i))
               : rgb(static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 3 + 1),
                     static_cast<uint8_t>(i >> 1));
    }
  }
  return p;
}

TEST(ScanColours, TellsBilevelGreyAndCountsToTwoHundredFiftySeven) {
  struct Case {
    const char* name;
    std::vector<glib::RGB32> pixels;
    bool bilevel, grey;
    uint32_t colours;
  };
  const glib::RGB32 black = rgb(0, 0, 0), white = rgb(255, 255, 255), mid = rgb(128, 128, 128);
  const glib::RGB32 red = rgb(255, 0, 0);
  glib::RGB32 white_x = white;
  white_x.fourth = 77;  // the fourth byte is not part of the colour
  const Case cases[] = {
      {"black", {black, black}, true, true, 1},
      {"white", {white}, true, true, 1},
      {"black and white", {black, white, black, white_x}, true, true, 2},
      {"three greys", {black, mid, white}, false, true, 3},
      {"red and white", {red, white}, false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glib::ImageDesc d;
    d.pixels = const_cast<glib::RGB32*>(c.pixels.data());
    d.width = static_cast<uint32_t>(c.pixels.size());
    d.height = 1;
    const pcxtool::ColourScan s = scan_colours(d);
    EXPECT_EQ(s.bilevel, c.bilevel);
    EXPECT_EQ(s.grey, c.grey);
    EXPECT_EQ(s.colours, c.colours);
    EXPECT_EQ(s.palette.size(), c.colours);
  }
  // At the limit: 256 colours come with their palette, 257 without.
  for (uint32_t n : {16u, 256u, 257u, 1000u}) {
    SCOPED_TRACE(n);
    for (bool grey : {false, true}) {
      Page p = page_of(std::min(n, grey ? 256u : n), grey, 512, 16);
      if (grey && n > 256) p.at(511, 15) = rgb(1, 2, 3);  // one non-grey pixel, last
      const pcxtool::ColourScan s = scan_colours(p.desc);
      const uint32_t distinct = grey && n > 256 ? 257 : std::min(n, 257u);
      EXPECT_EQ(s.colours, distinct);
      EXPECT_EQ(s.grey, grey && n <= 256);
      ASSERT_EQ(s.palette.size(), distinct <= 256 ? distinct : 0u);
      if (!s.palette.empty()) {  // in order of first appearance
        EXPECT_EQ(std::memcmp(&s.palette[0], &p.pixels[0], 3), 0);
        EXPECT_EQ(std::memcmp(&s.palette[1], &p.pixels[4], 3), 0);
      }
      const pcxtool::PaletteIndex index(s.palette);
      for (size_t i = 0; i < s.palette.size(); ++i) EXPECT_EQ(index.find(s.palette[i]), int(i));
      if (!s.palette.empty()) {
        EXPECT_EQ(index.find(rgb(250, 251, 252)), -1);
      }
    }
  }
}

TEST(ScanColours, SmallestDepthThatKeepsEveryPixel) {
  struct Case {
    const char* name;
    uint32_t colours;
    bool grey, bilevel;
    uint32_t bits;
    bool grey_pcx;
    pcxtool::TiffPageKind tiff;
  };
  using K = pcxtool::TiffPageKind;
  const Case cases[] = {
      {"black and white", 2, true, true, 1, false, K::bilevel},
      {"white only", 1, true, true, 1, false, K::bilevel},
      {"two greys", 2, true, false, 4, false, K::palette},
      {"16 colours", 16, false, false, 4, false, K::palette},
      {"17 colours", 17, false, false, 8, false, K::palette},
      {"17 greys", 17, true, false, 8, true, K::grey},
      {"256 greys", 256, true, false, 8, true, K::grey},
      {"256 colours", 256, false, false, 8, false, K::palette},
      {"more than 256", 257, false, false, 24, false, K::rgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pcxtool::ColourScan scan;
    scan.colours = c.colours;
    scan.grey = c.grey;
    scan.bilevel = c.bilevel;
    const pcxtool::PcxDepth d = pcxtool::smallest_pcx_depth(scan);
    EXPECT_EQ(d.bits, c.bits);
    EXPECT_EQ(d.grey, c.grey_pcx);
    EXPECT_EQ(pcxtool::smallest_tiff_kind(scan), c.tiff);
  }
}

// The PNG as libpng reads it: header fields and RGB pixels.
struct ReadBack {
  int bit_depth = 0, colour_type = 0;
  uint32_t x_ppm = 0;
  std::vector<uint8_t> rgb;
};
// libpng jumps back here on an error; nothing in this frame needs destroying.
bool decode(std::FILE* f, png_structp png, png_infop info, ReadBack* r) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_info(png, info);
  r->bit_depth = png_get_bit_depth(png, info);
  r->colour_type = png_get_color_type(png, info);
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &x, &y, &unit) != 0) r->x_ppm = x;
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  r->rgb.resize(size_t{w} * h * 3);
  for (uint32_t row = 0; row < h; ++row) png_read_row(png, &r->rgb[size_t{row} * w * 3], nullptr);
  return true;
}

ReadBack read_back(const std::string& path) {
  ReadBack r;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return r;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (!decode(f, png, info, &r)) r = ReadBack();
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return r;
}

using PngIndexedTest = FormatTest;

TEST_F(PngIndexedTest, RoundTripsAtTheSmallestDepth) {
  struct Case {
    const char* name;
    uint32_t colours;
    bool grey;
    std::vector<uint8_t> levels;  // grey levels to use instead of 0, 1, 2, ...
    int bit_depth, colour_type;
  };
  const Case cases[] = {
      {"2 colours", 2, false, {}, 1, PNG_COLOR_TYPE_PALETTE},
      {"3 colours", 3, false, {}, 2, PNG_COLOR_TYPE_PALETTE},
      {"16 colours", 16, false, {}, 4, PNG_COLOR_TYPE_PALETTE},
      {"17 colours", 17, false, {}, 8, PNG_COLOR_TYPE_PALETTE},
      {"256 colours", 256, false, {}, 8, PNG_COLOR_TYPE_PALETTE},
      {"black and white", 2, true, {0, 255}, 1, PNG_COLOR_TYPE_GRAY},
      {"four grey levels", 4, true, {0, 85, 170, 255}, 2, PNG_COLOR_TYPE_GRAY},
      {"sixteen grey levels", 3, true, {0, 17, 255}, 2, PNG_COLOR_TYPE_PALETTE},
      {"odd greys", 3, true, {1, 2, 3}, 2, PNG_COLOR_TYPE_PALETTE},
      {"200 greys", 200, true, {}, 8, PNG_COLOR_TYPE_GRAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = page_of(c.colours, c.grey, 67, 64);
    for (glib::RGB32& px : p.pixels) {
      if (!c.levels.empty()) px.red = px.green = px.blue = c.levels[px.red];
    }
    p.desc.x_resolution = p.desc.y_resolution = 300;
    const pcxtool::ColourScan s = scan_colours(p.desc);
    ASSERT_EQ(s.palette.size(), c.colours);
    // The default level, and the ends of the range: stored (0) and smallest (9).
    for (const int level : {-1, 0, 9}) {
      SCOPED_TRACE(level);
      std::string error;
      const std::string file = path("out.png");
      const pcxtool::WriteResult written =
          level < 0 ? pcxtool::write_png_indexed(file, p.desc, s.palette, &error)
                    : pcxtool::write_png_indexed(file, p.desc, s.palette, &error, {}, level);
      ASSERT_EQ(written, pcxtool::WriteResult::ok) << error;
      const ReadBack r = read_back(file);
      EXPECT_EQ(r.bit_depth, c.bit_depth);
      EXPECT_EQ(r.colour_type, c.colour_type);
      EXPECT_EQ(r.x_ppm, 11811u);  // 300 dpi
      ASSERT_EQ(r.rgb.size(), p.pixels.size() * 3);
      for (size_t i = 0; i < p.pixels.size(); ++i) {
        ASSERT_EQ(r.rgb[i * 3], p.pixels[i].red) << i;
        ASSERT_EQ(r.rgb[i * 3 + 1], p.pixels[i].green) << i;
        ASSERT_EQ(r.rgb[i * 3 + 2], p.pixels[i].blue) << i;
      }
    }
  }
}

TEST_F(PngIndexedTest, RefusesWhatItCannotWriteAndStopsWhenCancelled) {
  Page p = page_of(5, false);
  Palette four = scan_colours(p.desc).palette;
  four.pop_back();
  std::string error;
  EXPECT_EQ(pcxtool::write_png_indexed(path("a.png"), p.desc, four, &error),
            pcxtool::WriteResult::failed);
  EXPECT_EQ(error, "a pixel's colour is not in the palette");
  EXPECT_EQ(pcxtool::write_png_indexed(path("b.png"), p.desc, Palette(), &error),
            pcxtool::WriteResult::failed);
  EXPECT_EQ(pcxtool::write_png_indexed(path("no/such/dir.png"), p.desc,
                                       scan_colours(p.desc).palette, &error),
            pcxtool::WriteResult::failed);
  EXPECT_NE(error.find("cannot write"), std::string::npos);
  uint64_t rows = 0;
  EXPECT_EQ(pcxtool::write_png_indexed(path("c.png"), p.desc, scan_colours(p.desc).palette, &error,
                                       [&](uint64_t done, uint64_t total) {
                                         rows = done;
                                         EXPECT_EQ(total, 40u);
                                         return done < 10;
                                       }),
            pcxtool::WriteResult::cancelled);
  EXPECT_EQ(rows, 10u);
}

off_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void write_ppm(const std::string& path, const Page& p) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << p.desc.width << " " << p.desc.height << "\n255\n";
  for (const glib::RGB32& c : p.pixels) out << c.red << c.green << c.blue;
}

// No larger than what ImageMagick and netpbm write for the same pixels.
TEST_F(PngIndexedTest, NoLargerThanPeers) {
  const bool have_convert = access("/usr/bin/convert", X_OK) == 0;
  const bool have_pnmtopng = access("/usr/bin/pnmtopng", X_OK) == 0;
  if (!have_convert && !have_pnmtopng) GTEST_SKIP() << "neither ImageMagick nor netpbm found";
  struct Case {
    const char* name;
    Page page;
  };
  Page text(400, 120);  // black strokes on white, like a scanned page
  for (uint32_t y = 0; y < 120; ++y) {
    for (uint32_t x = 0; x < 400; ++x) {
      const bool ink = (x % 23 < 3 && y % 30 < 20) || (y % 30 == 10 && x % 97 < 60);
      text.at(x, y) = ink ? rgb(0, 0, 0) : rgb(255, 255, 255);
    }
  }
  Page gradient(300, 200);
  for (uint32_t y = 0; y < 200; ++y) {
    for (uint32_t x = 0; x < 300; ++x) {
      const auto v = static_cast<uint8_t>((x + y) * 255 / 498);
      gradient.at(x, y) = rgb(v, v, v);
    }
  }
  Case cases[] = {{"19 colours", page_of(19, false, 320, 200)},
                  {"text", std::move(text)},
                  {"grey gradient", std::move(gradient)},
                  {"240 colours", page_of(240, false, 256, 256)}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::string ours = path("ours.png");
    ASSERT_EQ(
        pcxtool::write_png_indexed(ours, c.page.desc, scan_colours(c.page.desc).palette, &error),
        pcxtool::WriteResult::ok);
    write_ppm(path("in.ppm"), c.page);
    if (have_convert) {
      ASSERT_EQ(std::system(("/usr/bin/convert " + path("in.ppm") + " " + path("im.png")).c_str()),
                0);
      EXPECT_LE(size_of(ours), size_of(path("im.png")));
    }
    if (have_pnmtopng) {
      ASSERT_EQ(std::system(("/usr/bin/pnmtopng " + path("in.ppm") + " > " + path("nb.png") +
                             " 2>/dev/null")
                                .c_str()),
                0);
      EXPECT_LE(size_of(ours), size_of(path("nb.png")));
    }
    std::printf("%s: ours %lld, ImageMagick %lld, netpbm %lld bytes\n", c.name,
                static_cast<long long>(size_of(ours)),
                static_cast<long long>(size_of(path("im.png"))),
                static_cast<long long>(size_of(path("nb.png"))));
  }
}

}  // namespace
}  // namespace format_tests
