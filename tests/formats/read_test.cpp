// The readers: pixels, pages, resolution and progress for each format, from files made with
// the formats' own encoders.
#if PCXTOOL_HAVE_GIF
#include <gif_lib.h>
#endif
#if PCXTOOL_HAVE_TIFF
#include <tiffio.h>
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "format_fixtures.h"

namespace format_tests {
namespace {

using pcxtool::Format;
using pcxtool::ReadResult;

TEST(Sniff, TellsFormatsByTheirFirstBytes) {
  struct Case {
    std::vector<uint8_t> head;
    Format format;
  };
  auto b = [](const char* s, size_t n) { return std::vector<uint8_t>(s, s + n); };
  const Case cases[] = {
      {b("\x89PNG\r\n\x1a\n", 8), Format::png},
      {b("\xff\xd8\xff\xe0\0\x10JFIF", 10), Format::jpeg},
      {b("II*\0\x08\0\0\0", 8), Format::tiff},
      {b("MM\0*\0\0\0\x08", 8), Format::tiff},
      {b("II+\0\x08\0\0\0", 8), Format::tiff},
      {b("GIF89a\x01\0", 8), Format::gif},
      {b("GIF87a\x01\0", 8), Format::gif},
      {b("RIFF\x10\0\0\0WEBPVP8L", 16), Format::webp},
      {b("RIFF\x10\0\0\0WAVEfmt ", 16), Format::unknown},
      {b("\xb1\x68\xde\x3a\x00\x10\0\0", 8), Format::dcx},
      {b("\x0a\x05\x01\x08\0\0\0\0", 8), Format::pcx},
      {b("\x0a\x01\x01\x08\0\0\0\0", 8), Format::unknown},  // no PCX version 1
      {b("P6\n3 2\n255\n", 11), Format::pnm},
      {b("P1 ", 3), Format::pnm},
      {b("P7\nWIDTH", 8), Format::pnm},
      {b("P8\n", 3), Format::unknown},
      {b("P6", 2), Format::unknown},
      {b("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0", 14), Format::bmp},
      {b("\xff\xd8", 2), Format::unknown},
      {{}, Format::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pcxtool::sniff(c.head.data(), c.head.size()), c.format)
        << "head of " << c.head.size() << " bytes";
  }
}

TEST(Sniff, NamesTheFormatsThisBuildReads) {
  EXPECT_STREQ(pcxtool::format_name(Format::tiff), "TIFF");
  EXPECT_TRUE(pcxtool::format_readable(Format::pnm));
  EXPECT_TRUE(pcxtool::format_readable(Format::png));
  EXPECT_TRUE(pcxtool::format_readable(Format::bmp));
  EXPECT_FALSE(pcxtool::format_readable(Format::pcx));
  EXPECT_FALSE(pcxtool::format_readable(Format::dcx));
  EXPECT_EQ(pcxtool::format_readable(Format::jpeg), PCXTOOL_HAVE_JPEG != 0);
  EXPECT_EQ(pcxtool::format_readable(Format::tiff), PCXTOOL_HAVE_TIFF != 0);
}

using ReadTest = FormatTest;

// Four flat quadrants: red, green, blue, white (or four grey levels).
[[maybe_unused]] Rgba quadrants(uint32_t side, bool grey) {
  Rgba im;
  im.width = im.height = side;
  im.px.resize(static_cast<size_t>(side) * side * 4);
  const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  const uint8_t greys[4] = {0, 85, 170, 255};
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const int q = (y >= side / 2 ? 2 : 0) + (x >= side / 2 ? 1 : 0);
      uint8_t* p = im.at(x, y);
      for (int k = 0; k < 3; ++k) p[k] = grey ? greys[q] : colours[q][k];
      p[3] = 255;
    }
  }
  return im;
}

#if PCXTOOL_HAVE_JPEG
TEST_F(ReadTest, JpegColourGreyAndCmyk) {
  write_jpeg(path("rgb.jpg"), quadrants(64, false), 100, false, 300);
  write_jpeg(path("grey.jpg"), quadrants(64, true), 100, true, 0);
  const uint8_t magenta[4] = {255, 0, 255, 255};  // Adobe CMYK stores inverted inks
  write_jpeg_cmyk(path("cmyk.jpg"), 16, 8, magenta);
  ASSERT_EQ(read(path("rgb.jpg"), Format::jpeg), ReadResult::ok);
  ASSERT_EQ(read(path("grey.jpg"), Format::jpeg), ReadResult::ok);
  ASSERT_EQ(read(path("cmyk.jpg"), Format::jpeg), ReadResult::ok);
  ASSERT_EQ(data_.images.count, 3u);
  EXPECT_TRUE(pixel_is(data_, 0, 16, 16, 255, 0, 0, 3));
  EXPECT_TRUE(pixel_is(data_, 0, 48, 16, 0, 255, 0, 3));
  EXPECT_TRUE(pixel_is(data_, 0, 16, 48, 0, 0, 255, 3));
  EXPECT_TRUE(pixel_is(data_, 0, 48, 48, 255, 255, 255, 3));
  EXPECT_EQ(data_.images.data[0].x_resolution, 300.0);
  EXPECT_TRUE(pixel_is(data_, 1, 48, 16, 85, 85, 85, 1));
  EXPECT_TRUE(pixel_is(data_, 1, 16, 48, 170, 170, 170, 1));
  EXPECT_EQ(data_.images.data[1].x_resolution, 72.0);  // no density: the record's default
  EXPECT_TRUE(pixel_is(data_, 2, 5, 5, 255, 0, 255, 2));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(data_.images.data[i].owns_pixels, 1);
  EXPECT_TRUE(memory_.handed_out.empty());

  pcxtool::ImageInfo info;
  std::string error;
  ASSERT_TRUE(pcxtool::read_image_info(path("grey.jpg"), Format::jpeg, &info, &error));
  ASSERT_EQ(info.pages.size(), 1u);
  EXPECT_EQ(info.pages[0].colour, "grey");
  EXPECT_EQ(info.pages[0].bits_per_pixel, 8u);
  ASSERT_TRUE(pcxtool::read_image_info(path("rgb.jpg"), Format::jpeg, &info, &error));
  EXPECT_EQ(info.format, "JPEG");
  EXPECT_EQ(info.pages[0].width, 64u);
  EXPECT_EQ(info.pages[0].bits_per_pixel, 24u);
  EXPECT_EQ(info.pages[0].x_resolution, 300.0);
}

TEST_F(ReadTest, TruncatedJpegIsRefusedOrKeepsItsRowsOnBlack) {
  write_jpeg(path("whole.jpg"), quadrants(256, false), 100, false, 0);
  // Cut halfway through the entropy-coded data, after the start-of-scan marker.
  std::vector<uint8_t> bytes = bytes_of(path("whole.jpg"));
  size_t scan = 2;
  while (scan + 1 < bytes.size() && !(bytes[scan] == 0xff && bytes[scan + 1] == 0xda)) ++scan;
  bytes.resize(scan + (bytes.size() - scan) / 2);
  const std::string cut = write("cut.jpg", bytes);
  std::string warning;
  hooks_.warning = &warning;
  std::string error;
  EXPECT_EQ(read(cut, Format::jpeg, &error), ReadResult::failed);
  EXPECT_NE(error.find("truncated (--keep-truncated"), std::string::npos) << error;
  EXPECT_EQ(data_.images.count, 0u);
  EXPECT_TRUE(warning.empty());

  hooks_.keep_truncated = true;
  ASSERT_EQ(read(cut, Format::jpeg, &error), ReadResult::ok) << error;
  ASSERT_EQ(data_.images.count, 1u);
  uint32_t kept = 0;
  ASSERT_EQ(std::sscanf(warning.c_str(),
                        "the JPEG file is truncated: kept the first %u of 256 rows", &kept),
            1)
      << warning;
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 256u);
  for (uint32_t y = 0; y < 256; ++y) {
    const bool top = y < 128;
    if (y < kept) {
      EXPECT_TRUE(pixel_is(data_, 0, 8, y, top ? 255 : 0, 0, top ? 0 : 255, 3)) << y;
    } else {
      EXPECT_TRUE(pixel_is(data_, 0, 8, y, 0, 0, 0)) << y;
      EXPECT_TRUE(pixel_is(data_, 0, 200, y, 0, 0, 0)) << y;
    }
  }

  // A whole file says nothing.
  warning.clear();
  ASSERT_EQ(read(path("whole.jpg"), Format::jpeg), ReadResult::ok);
  EXPECT_TRUE(warning.empty()) << warning;
}
#endif

#if PCXTOOL_HAVE_TIFF
// Writes one page of a TIFF file with libtiff; rows hold the samples as the page stores them.
void put_page(TIFF* tif, uint32_t w, uint32_t h, uint16_t bits, uint16_t samples,
              uint16_t photometric, uint16_t compression, const std::vector<uint8_t>& rows,
              float dpi = 0, uint16_t orientation = ORIENTATION_TOPLEFT) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3u);
  if (samples == 4 || samples == 2) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> r(256, 0), g(256, 0), b(256, 0);
    r[1] = 65535;                 // 1: red
    g[2] = 65535;                 // 2: green
    b[3] = 65535;                 // 3: blue
    r[4] = g[4] = b[4] = 0x8080;  // 4: grey 128
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  if (dpi > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, dpi);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, dpi / 2);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  const size_t row_bytes = (static_cast<size_t>(w) * bits * samples + 7) / 8;
  for (uint32_t y = 0; y < h; ++y) {
    ASSERT_EQ(TIFFWriteScanline(tif, const_cast<uint8_t*>(&rows[y * row_bytes]), y, 0), 1);
  }
  ASSERT_EQ(TIFFWriteDirectory(tif), 1);
}

TEST_F(ReadTest, TiffPagesOfEveryKind) {
  TIFF* tif = TIFFOpen(path("pages.tif").c_str(), "w");
  ASSERT_NE(tif, nullptr);
  // 1: a 20x7 fax page, white is 0; the left 8 columns black.
  std::vector<uint8_t> fax(3 * 7, 0);
  for (uint32_t y = 0; y < 7; ++y) fax[y * 3] = 0xFF;
  put_page(tif, 20, 7, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, fax, 204);
  // 2: 8-bit palette, indexes 0..4 across.
  std::vector<uint8_t> pal(5 * 2);
  for (int i = 0; i < 10; ++i) pal[i] = static_cast<uint8_t>(i % 5);
  put_page(tif, 5, 2, 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, pal);
  // 3: RGBA, unassociated alpha 0, 255 and 128.
  const std::vector<uint8_t> rgba = {10, 20, 30, 0, 10, 20, 30, 255, 200, 100, 0, 128};
  put_page(tif, 3, 1, 8, 4, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, rgba);
  // 4: 16-bit grey stored bottom row first.
  const std::vector<uint8_t> grey16 = {0xFF, 0xFF, 0x00, 0x00,
                                       0x00, 0x80, 0x00, 0x40};  // little-endian
  put_page(tif, 2, 2, 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, grey16, 0,
           ORIENTATION_BOTLEFT);
  TIFFClose(tif);

  hooks_.background = {0, 0, 255, 0};  // red
  std::vector<uint64_t> reports;
  hooks_.progress = [&](uint64_t done, uint64_t total) {
    reports.push_back(done * 1000 + total);
    return true;
  };
  std::string error;
  ASSERT_EQ(read(path("pages.tif"), Format::tiff, &error), ReadResult::ok) << error;
  ASSERT_EQ(data_.images.count, 4u);
  EXPECT_EQ(data_.images.data[0].width, 20u);
  EXPECT_EQ(data_.images.data[0].x_resolution, 204.0);
  EXPECT_EQ(data_.images.data[0].y_resolution, 102.0);
  EXPECT_TRUE(pixel_is(data_, 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(pixel_is(data_, 0, 7, 6, 0, 0, 0));
  EXPECT_TRUE(pixel_is(data_, 0, 8, 6, 255, 255, 255));
  EXPECT_TRUE(pixel_is(data_, 0, 19, 0, 255, 255, 255));
  EXPECT_TRUE(pixel_is(data_, 1, 0, 1, 0, 0, 0));
  EXPECT_TRUE(pixel_is(data_, 1, 1, 1, 255, 0, 0));
  EXPECT_TRUE(pixel_is(data_, 1, 2, 0, 0, 255, 0));
  EXPECT_TRUE(pixel_is(data_, 1, 3, 0, 0, 0, 255));
  EXPECT_TRUE(pixel_is(data_, 1, 4, 0, 128, 128, 128));
  EXPECT_TRUE(pixel_is(data_, 2, 0, 0, 255, 0, 0));      // transparent: the background
  EXPECT_TRUE(pixel_is(data_, 2, 1, 0, 10, 20, 30));     // opaque
  EXPECT_TRUE(pixel_is(data_, 2, 2, 0, 227, 50, 0, 1));  // half over red
  EXPECT_TRUE(pixel_is(data_, 3, 0, 0, 128, 128, 128));  // the bottom row, turned up
  EXPECT_TRUE(pixel_is(data_, 3, 1, 0, 64, 64, 64));
  EXPECT_TRUE(pixel_is(data_, 3, 0, 1, 255, 255, 255));
  EXPECT_TRUE(pixel_is(data_, 3, 1, 1, 0, 0, 0));
  // Every page ends with a report of all its rows.
  for (uint64_t end : {7007u, 2002u, 1001u, 2002u}) {
    EXPECT_NE(std::find(reports.begin(), reports.end(), end), reports.end()) << end;
  }

  pcxtool::ImageInfo info;
  ASSERT_TRUE(pcxtool::read_image_info(path("pages.tif"), Format::tiff, &info, &error));
  ASSERT_EQ(info.pages.size(), 4u);
  EXPECT_EQ(info.pages[0].colour, "bilevel");
  EXPECT_EQ(info.pages[0].compression, "CCITT G4");
  EXPECT_EQ(info.pages[0].bits_per_pixel, 1u);
  EXPECT_EQ(info.pages[0].x_resolution, 204.0);
  EXPECT_EQ(info.pages[1].colour, "palette");
  EXPECT_EQ(info.pages[1].compression, "LZW");
  EXPECT_TRUE(info.pages[2].alpha);
  EXPECT_EQ(info.pages[2].bits_per_pixel, 32u);
  EXPECT_EQ(info.pages[3].colour, "grey");
  EXPECT_EQ(info.pages[3].bits_per_pixel, 16u);
}

TEST_F(ReadTest, TiffTiledPage) {
  TIFF* tif = TIFFOpen(path("tiled.tif").c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const uint32_t w = 40, h = 36;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
  std::vector<uint8_t> tile(16 * 16 * 3);
  for (uint32_t ty = 0; ty < h; ty += 16) {
    for (uint32_t tx = 0; tx < w; tx += 16) {
      for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
          uint8_t* p = &tile[(y * 16 + x) * 3];
          p[0] = static_cast<uint8_t>(tx + x);
          p[1] = static_cast<uint8_t>(ty + y);
          p[2] = 7;
        }
      }
      ASSERT_GT(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
    }
  }
  TIFFClose(tif);
  ASSERT_EQ(read(path("tiled.tif"), Format::tiff), ReadResult::ok);
  for (uint32_t y = 0; y < h; y += 5) {
    for (uint32_t x = 0; x < w; x += 3) {
      ASSERT_TRUE(pixel_is(data_, 0, x, y, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7));
    }
  }
}

// Each Orientation tag on the stored picture "abc/def" (rows split by /), as Pillow's
// exif_transpose and libtiff's tiff2rgba show it; 5 to 8 are 2 wide and 3 tall.
TEST_F(ReadTest, TiffOrientationsTurnThePicture) {
  const struct {
    uint16_t orientation;
    const char* shown;
  } cases[] = {
      {ORIENTATION_TOPLEFT, "abc/def"},   {ORIENTATION_TOPRIGHT, "cba/fed"},
      {ORIENTATION_BOTRIGHT, "fed/cba"},  {ORIENTATION_BOTLEFT, "def/abc"},
      {ORIENTATION_LEFTTOP, "ad/be/cf"},  {ORIENTATION_RIGHTTOP, "da/eb/fc"},
      {ORIENTATION_RIGHTBOT, "fc/eb/da"}, {ORIENTATION_LEFTBOT, "cf/be/ad"},
  };
  const auto grey = [](char c) { return static_cast<uint8_t>((c - 'a' + 1) * 40); };
  TIFF* tif = TIFFOpen(path("turned.tif").c_str(), "w");
  ASSERT_NE(tif, nullptr);
  std::vector<uint8_t> stored;
  for (const char c : std::string("abcdef")) stored.push_back(grey(c));
  for (const auto& c : cases) {
    put_page(tif, 3, 2, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, stored, 300, c.orientation);
  }
  TIFFClose(tif);
  ASSERT_EQ(read(path("turned.tif"), Format::tiff), ReadResult::ok);
  ASSERT_EQ(data_.images.count, 8u);
  for (uint32_t page = 0; page < 8; ++page) {
    SCOPED_TRACE(cases[page].orientation);
    const std::string shown = cases[page].shown;
    const uint32_t width = static_cast<uint32_t>(shown.find('/'));
    const uint32_t height = static_cast<uint32_t>((shown.size() + 1) / (width + 1));
    const glib::ImageDesc& image = data_.images.data[page];
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    // The resolution follows the picture's axes: 300 across the stored rows, 150 down.
    EXPECT_EQ(image.x_resolution, width == 3 ? 300.0 : 150.0);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t v = grey(shown[y * (width + 1) + x]);
        EXPECT_TRUE(pixel_is(data_, page, x, y, v, v, v)) << x << "," << y;
      }
    }
  }
}
#endif

#if PCXTOOL_HAVE_GIF
TEST_F(ReadTest, GifFramesComposedWithDisposalAndTransparency) {
  // 0 black, 1 white, 2 red, 3 green.
  const std::vector<uint8_t> palette = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0};
  std::vector<GifFrame> frames(4);
  frames[0] = {0, 0, 4, 4, std::vector<uint8_t>(16, 2), DISPOSE_DO_NOT, 1};
  frames[0].indexes[3] = 1;  // (3,0) transparent: the background shows
  frames[1] = {1, 1, 2, 2, {1, 3, 3, 3}, DISPOSE_PREVIOUS, 1};
  frames[2] = {0, 0, 1, 1, {0}, DISPOSE_BACKGROUND, -1};
  frames[3] = {3, 3, 1, 1, {1}, DISPOSAL_UNSPECIFIED, -1};
  write_gif(path("anim.gif"), 4, 4, palette, frames);
  hooks_.background = {255, 0, 0, 0};  // blue
  ASSERT_EQ(read(path("anim.gif"), Format::gif), ReadResult::ok);
  ASSERT_EQ(data_.images.count, 4u);
  // Expected canvases, one letter a pixel: R red, G green, B background, K black, W white.
  const char* expected[4] = {
      "RRRB"
      "RRRR"
      "RRRR"
      "RRRR",  //
      "RRRB"
      "RRGR"
      "RGGR"
      "RRRR",  // (1,1) transparent
      "KRRB"
      "RRRR"
      "RRRR"
      "RRRR",  // frame 2 put back
      "BRRB"
      "RRRR"
      "RRRR"
      "RRRW"};  // frame 3 cleared
  for (uint32_t page = 0; page < 4; ++page) {
    for (uint32_t i = 0; i < 16; ++i) {
      const char c = expected[page][i];
      const uint8_t r = c == 'R' || c == 'W' ? 255 : 0;
      const uint8_t g = c == 'G' || c == 'W' ? 255 : 0;
      const uint8_t b = c == 'B' || c == 'W' ? 255 : 0;
      EXPECT_TRUE(pixel_is(data_, page, i % 4, i / 4, r, g, b));
    }
  }
  pcxtool::ImageInfo info;
  std::string error;
  ASSERT_TRUE(pcxtool::read_image_info(path("anim.gif"), Format::gif, &info, &error));
  EXPECT_EQ(info.pages.size(), 4u);
  EXPECT_EQ(info.pages[0].colour, "palette");
}

TEST_F(ReadTest, GifInterlacedAndClippedFrames) {
  std::vector<uint8_t> palette(16 * 3);
  for (int i = 0; i < 16; ++i) palette[i * 3] = static_cast<uint8_t>(i * 16);
  GifFrame fr{0, 0, 2, 11, {}, DISPOSAL_UNSPECIFIED, -1, true};
  for (int y = 0; y < 11; ++y) fr.indexes.insert(fr.indexes.end(), 2, static_cast<uint8_t>(y));
  // A frame reaching past the canvas is cut to it.
  GifFrame wide{1, 9, 4, 4, std::vector<uint8_t>(16, 15), DISPOSAL_UNSPECIFIED, -1};
  write_gif(path("il.gif"), 2, 11, palette, {fr, wide});
  ASSERT_EQ(read(path("il.gif"), Format::gif), ReadResult::ok);
  ASSERT_EQ(data_.images.count, 2u);
  for (uint32_t y = 0; y < 11; ++y) {
    EXPECT_TRUE(pixel_is(data_, 0, 1, y, static_cast<uint8_t>(y * 16), 0, 0));
  }
  EXPECT_TRUE(pixel_is(data_, 1, 0, 10, 160, 0, 0));
  EXPECT_TRUE(pixel_is(data_, 1, 1, 10, 240, 0, 0));
  EXPECT_TRUE(pixel_is(data_, 1, 1, 8, 128, 0, 0));
}

// A GIF without a screen size takes its first frame's extent as the canvas: info says the size
// the reader makes.
TEST_F(ReadTest, GifWithoutAScreenSizeReportsTheCanvasItReads) {
  const std::vector<uint8_t> palette = {0, 0, 0, 255, 255, 255};
  write_gif(path("z.gif"), 0, 0, palette, {{3, 4, 10, 10, std::vector<uint8_t>(100, 1), 0, -1}});
  ASSERT_EQ(read(path("z.gif"), Format::gif), ReadResult::ok);
  ASSERT_EQ(data_.images.count, 1u);
  pcxtool::ImageInfo info;
  std::string error;
  ASSERT_TRUE(pcxtool::read_image_info(path("z.gif"), Format::gif, &info, &error)) << error;
  ASSERT_EQ(info.pages.size(), 1u);
  EXPECT_EQ(info.pages[0].width, data_.images.data[0].width);
  EXPECT_EQ(info.pages[0].height, data_.images.data[0].height);
  EXPECT_EQ(info.pages[0].width, 13u);
  EXPECT_EQ(info.pages[0].height, 14u);
}

TEST_F(ReadTest, GifWithoutTrailerKeepsItsFrames) {
  const std::vector<uint8_t> palette = {0, 0, 0, 255, 255, 255};
  write_gif(path("t.gif"), 2, 2, palette, {{0, 0, 2, 2, {0, 1, 1, 0}, 0, -1}});
  std::vector<uint8_t> bytes = bytes_of(path("t.gif"));
  ASSERT_EQ(bytes.back(), 0x3B);
  bytes.pop_back();
  ASSERT_EQ(read(write("t2.gif", bytes), Format::gif), ReadResult::ok);
  EXPECT_TRUE(pixel_is(data_, 0, 1, 0, 255, 255, 255));
}
#endif

#if PCXTOOL_HAVE_WEBP
TEST_F(ReadTest, WebpStillAndAnimated) {
  const Rgba opaque = pattern(33, 17, false);
  const Rgba clear = pattern(9, 9, true);
  write_webp_lossless(path("o.webp"), opaque);
  write_webp_lossless(path("a.webp"), clear);
  ASSERT_EQ(read(path("o.webp"), Format::webp), ReadResult::ok);
  ASSERT_EQ(read(path("a.webp"), Format::webp), ReadResult::ok);
  for (uint32_t y = 0; y < 17; ++y) {
    for (uint32_t x = 0; x < 33; ++x) {
      const uint8_t* p = &opaque.px[(y * 33 + x) * 4];
      ASSERT_TRUE(pixel_is(data_, 0, x, y, p[0], p[1], p[2]));
    }
  }
  for (uint32_t y = 0; y < 9; ++y) {
    for (uint32_t x = 0; x < 9; ++x) {
      const uint8_t* p = &clear.px[(y * 9 + x) * 4];
      const unsigned a = p[3];
      auto on_white = [&](unsigned c) {
        return static_cast<uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
      };
      ASSERT_TRUE(pixel_is(data_, 1, x, y, on_white(p[0]), on_white(p[1]), on_white(p[2])));
    }
  }
  Rgba red = pattern(6, 4, false);
  Rgba blue = red;
  for (size_t i = 0; i < red.px.size(); i += 4) {
    red.px[i] = 255, red.px[i + 1] = 0, red.px[i + 2] = 0;
    blue.px[i] = 0, blue.px[i + 1] = 0, blue.px[i + 2] = 255;
  }
  write_webp_animation(path("anim.webp"), {red, blue, red});
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_EQ(read(path("anim.webp"), Format::webp), ReadResult::ok);
  ASSERT_EQ(data_.images.count, 5u);
  EXPECT_TRUE(pixel_is(data_, 2, 5, 3, 255, 0, 0));
  EXPECT_TRUE(pixel_is(data_, 3, 5, 3, 0, 0, 255));
  EXPECT_TRUE(pixel_is(data_, 4, 0, 0, 255, 0, 0));
  pcxtool::ImageInfo info;
  std::string error;
  ASSERT_TRUE(pcxtool::read_image_info(path("anim.webp"), Format::webp, &info, &error));
  EXPECT_EQ(info.pages.size(), 3u);
  EXPECT_EQ(info.pages[0].width, 6u);
}
#endif

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(ReadTest, PnmEveryKind) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Expected pixels as r,g,b triples, row after row.
    std::vector<uint8_t> rgb;
  };
  std::vector<uint8_t> p4 = text("P4\n10 2\n");
  p4.insert(p4.end(), {0x80, 0x40, 0xFF, 0xC0});
  std::vector<uint8_t> p5 = text("P5 2 1 65535\n");
  p5.insert(p5.end(), {0xFF, 0xFF, 0x80, 0x00});
  std::vector<uint8_t> p6 = text("P6\n# a comment\n2 1\n# another\n255\n");
  p6.insert(p6.end(), {1, 2, 3, 250, 251, 252});
  std::vector<uint8_t> pam =
      text("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n");
  pam.insert(pam.end(), {10, 20, 30, 255, 200, 100, 0, 0});
  std::vector<uint8_t> pam_grey =
      text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 3\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n");
  pam_grey.insert(pam_grey.end(), {1, 3});
  const Case cases[] = {
      {"p1",
       text("P1\n3 2\n0 1 0\n101"),
       {255, 255, 255, 0, 0, 0, 255, 255, 255,  //
        0, 0, 0, 255, 255, 255, 0, 0, 0}},
      {"p2", text("P2 2 1 4 0 4"), {0, 0, 0, 255, 255, 255}},
      {"p3", text("P3\n1 1\n15\n15 0 5\n"), {255, 0, 85}},
      {"p4", p4, {0,   0,   0,   255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                  255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0,   0,   0,
                  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0}},
      {"p5", p5, {255, 255, 255, 128, 128, 128}},
      {"p6", p6, {1, 2, 3, 250, 251, 252}},
      {"pam", pam, {10, 20, 30, 255, 255, 255}},
      {"pamgrey", pam_grey, {85, 85, 85}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t before = data_.images.count;
    std::string error;
    ASSERT_EQ(read(write(c.name, c.bytes), Format::pnm, &error), ReadResult::ok) << error;
    ASSERT_EQ(data_.images.count, before + 1);
    const glib::ImageDesc& im = data_.images.data[before];
    ASSERT_EQ(size_t{im.width} * im.height * 3, c.rgb.size());
    for (uint32_t i = 0; i < im.width * im.height; ++i) {
      EXPECT_TRUE(pixel_is(data_, before, i % im.width, i / im.width, c.rgb[i * 3],
                           c.rgb[i * 3 + 1], c.rgb[i * 3 + 2]));
    }
  }
}

TEST_F(ReadTest, PnmImagesOneAfterAnotherArePages) {
  std::vector<uint8_t> two = text("P5\n1 1\n255\n");
  two.push_back(7);
  const std::vector<uint8_t> second = text("P6\n1 1\n255\n");
  two.insert(two.end(), second.begin(), second.end());
  two.insert(two.end(), {1, 2, 3});
  two.push_back('\n');
  const std::string file = write("two.pnm", two);
  ASSERT_EQ(read(file, Format::pnm), ReadResult::ok);
  ASSERT_EQ(data_.images.count, 2u);
  EXPECT_TRUE(pixel_is(data_, 0, 0, 0, 7, 7, 7));
  EXPECT_TRUE(pixel_is(data_, 1, 0, 0, 1, 2, 3));
  pcxtool::ImageInfo info;
  std::string error;
  ASSERT_TRUE(pcxtool::read_image_info(file, Format::pnm, &info, &error)) << error;
  ASSERT_EQ(info.pages.size(), 2u);
  EXPECT_EQ(info.pages[0].colour, "grey");
  EXPECT_EQ(info.pages[1].colour, "RGB");
}

// With only the second page wanted, every page still gets its record, and only the pages
// wanted (and, for GIF, the frames drawn under them) get pixels; nothing is decoded after it.
TEST_F(ReadTest, PagesNotWantedAreCountedNotDecoded) {
  struct Case {
    const char* name;
    Format format;
    const char* decoded;  // per page: 1 when it has pixels
  };
  std::vector<Case> cases = {{"doc.pnm", Format::pnm, "010"}};
  write("doc.pnm", text("P5 1 1 255\n\x10P5 2 1 255\n\x20\x30P5 3 1 255\n\x01\x02\x03"));
#if PCXTOOL_HAVE_GIF
  {
    GifFrame frame{0, 0, 2, 2, {0, 1, 1, 0}, DISPOSE_DO_NOT, -1};
    write_gif(path("doc.gif"), 2, 2, {0, 0, 0, 255, 255, 255}, {frame, frame, frame});
    cases.push_back({"doc.gif", Format::gif, "110"});
  }
#endif
#if PCXTOOL_HAVE_TIFF
  {
    TIFF* tif = TIFFOpen(path("doc.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (uint32_t side : {3u, 5u, 7u}) {
      put_page(tif, side, side, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE,
               std::vector<uint8_t>(side * side, 9));
    }
    TIFFClose(tif);
    cases.push_back({"doc.tif", Format::tiff, "010"});
  }
#endif
  hooks_.wanted = [](uint32_t page, bool or_later) { return or_later ? page <= 1 : page == 1; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(read(path(c.name), c.format), ReadResult::ok);
    ASSERT_EQ(data_.images.count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(data_.images.data[i].pixels != nullptr, c.decoded[i] == '1') << i;
    }
    EXPECT_GT(data_.images.data[2].width, 0u);
    for (uint32_t i = 0; i < 3; ++i) pcxtool::release_image(data_.images.data[i]);
    data_.images.count = 0;
    EXPECT_EQ(memory_.used_pixels, 0u);
  }
}

TEST_F(ReadTest, CancelLeavesTheListAsItWas) {
  // A first image stays; the cancelled read adds nothing and keeps no buffer.
  ASSERT_EQ(read(write("keep.pgm", text("P2 1 1 255 9")), Format::pnm), ReadResult::ok);
  std::vector<uint8_t> big = text("P5\n300 200\n255\n");
  big.resize(big.size() + 300 * 200, 0x55);
  std::vector<uint8_t> many = big;
  many.insert(many.end(), big.begin(), big.end());
  const std::string file = write("many.pgm", many);
  for (int stop_at : {1, 150, 250}) {
    int calls = 0;
    hooks_.progress = [&](uint64_t, uint64_t) { return ++calls < stop_at; };
    std::string error;
    EXPECT_EQ(read(file, Format::pnm, &error), ReadResult::cancelled) << stop_at;
    EXPECT_EQ(error, "cancelled");
    EXPECT_EQ(calls, stop_at);
    EXPECT_EQ(data_.images.count, 1u);
    EXPECT_TRUE(memory_.handed_out.empty());
  }
  EXPECT_TRUE(pixel_is(data_, 0, 0, 0, 9, 9, 9));
}

// Inputs that are pipes: the formats read front to back work; TIFF, which seeks, says so.
TEST_F(ReadTest, FromAPipe) {
  std::vector<std::pair<std::string, Format>> files;
  std::vector<uint8_t> pgm = text("P5 3 1 255\n");
  pgm.insert(pgm.end(), {1, 2, 3});
  files.emplace_back(write("p.pgm", pgm), Format::pnm);
#if PCXTOOL_HAVE_JPEG
  write_jpeg(path("p.jpg"), quadrants(16, false), 90, false, 0);
  files.emplace_back(path("p.jpg"), Format::jpeg);
#endif
#if PCXTOOL_HAVE_GIF
  write_gif(path("p.gif"), 2, 1, {0, 0, 0, 255, 255, 255}, {{0, 0, 2, 1, {0, 1}, 0, -1}});
  files.emplace_back(path("p.gif"), Format::gif);
#endif
#if PCXTOOL_HAVE_WEBP
  write_webp_lossless(path("p.webp"), pattern(5, 4, false));
  files.emplace_back(path("p.webp"), Format::webp);
#endif
#if PCXTOOL_HAVE_TIFF
  TIFF* tif = TIFFOpen(path("p.tif").c_str(), "w");
  ASSERT_NE(tif, nullptr);
  put_page(tif, 2, 1, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, {5, 6});
  TIFFClose(tif);
  files.emplace_back(path("p.tif"), Format::tiff);
#endif
  const std::string fifo = path("fifo");
  for (const auto& [file, format] : files) {
    SCOPED_TRACE(file);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer gives up when the reader closes early.
    ASSERT_EQ(std::system(("timeout 20 cat '" + file + "' > '" + fifo + "' 2>/dev/null &").c_str()),
              0);
    const uint32_t before = data_.images.count;
    std::string error;
    const ReadResult r = pcxtool::read_image(fifo, format, data_, hooks_, &error);
    if (format == Format::tiff) {
      EXPECT_EQ(r, ReadResult::failed);
      EXPECT_NE(error.find("pipe"), std::string::npos) << error;
      // Let the writer finish: open and drain the pipe.
      if (FILE* f = std::fopen(fifo.c_str(), "rb")) {
        while (std::fgetc(f) != EOF) {
        }
        std::fclose(f);
      }
    } else {
      EXPECT_EQ(r, ReadResult::ok) << error;
      EXPECT_EQ(data_.images.count, before + 1);
    }
    unlink(fifo.c_str());
  }
}

}  // namespace
}  // namespace format_tests
