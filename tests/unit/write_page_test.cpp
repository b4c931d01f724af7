// The page writer byte by byte: the header of each layout, the packing of the bit planes, the
// palette and grey conversion, the resolution, progress and cancel, and the refusals that must
// leave the stream untouched. The run coder itself is checked in runs_test.cpp.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/page_writer.h"
#include "codec/pcx_format.h"
#include "support/pcx_oracle.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::add_image;
using testing_support::rgb;

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Decodes `lines` scan lines of `line_length` bytes from `at`; `at` ends behind the last code.
// Each line must be coded on its own: a run that crosses a line end fails the test.
std::vector<Bytes> decode_lines(const Bytes& file, size_t& at, size_t line_length, size_t lines) {
  std::vector<Bytes> out;
  for (size_t l = 0; l < lines; ++l) {
    Bytes line = pcx_oracle::expand(file, at, line_length);
    if (line.size() < line_length) {
      ADD_FAILURE() << "data ends in line " << l;
      return out;
    }
    EXPECT_EQ(line.size(), line_length) << "a run crosses the end of line " << l;
    out.push_back(line);
  }
  return out;
}

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

struct Writer {
  glib::ImageData data;
  glib::PCXSave options;
  Bytes out;

  Writer() { testing_support::init_image_data(data); }
  ~Writer() {
    for (uint32_t i = 0; i < data.images.count; ++i) data.images.data[i].release();
  }
  glib::ImageDesc& image(uint32_t w, uint32_t h, double dpi = 72.0) {
    return add_image(data, w, h, dpi, dpi);
  }
  bool write(uint32_t bits, uint32_t index = 0) {
    options.bits_per_pixel = bits;
    pcx::ByteSink sink(&out);
    return pcx::WritePcxPage(sink, data, options, index);
  }
};

// Progress reports seen by the host; cancels at the report whose current equals cancel_at.
struct Reports {
  static inline std::vector<int32_t> currents;
  static inline std::vector<std::string> messages;
  static inline std::vector<uint32_t> totals;
  static inline int32_t cancel_at = 0;
  static inline bool throw_at_cancel = false;
  static void reset(int32_t cancel = 0, bool throws = false) {
    currents.clear();
    messages.clear();
    totals.clear();
    cancel_at = cancel;
    throw_at_cancel = throws;
  }
  static bool callback(glib::ProgressInfo* info) {
    currents.push_back(info->current);
    messages.emplace_back(info->message.count ? info->message.data : "");
    totals.push_back(info->total);
    EXPECT_EQ(info->flag, 1);
    EXPECT_EQ(info->param, 77u);
    if (cancel_at != 0 && info->current == cancel_at) {
      if (throw_at_cancel) throw std::runtime_error("host stops");
      return false;
    }
    return true;
  }
};

void fill(glib::ImageDesc& image, uint32_t seed, uint32_t colours = 0) {
  std::mt19937 gen(seed);
  const size_t n = size_t{image.width} * image.height;
  std::vector<glib::RGB32> palette;
  for (uint32_t c = 0; c < colours; ++c) {
    palette.push_back(
        rgb(static_cast<uint8_t>(gen()), static_cast<uint8_t>(gen()), static_cast<uint8_t>(gen())));
  }
  for (size_t i = 0; i < n; ++i) {
    image.pixels[i] = colours != 0 ? palette[i % colours]
                                   : rgb(static_cast<uint8_t>(gen()), static_cast<uint8_t>(gen()),
                                         static_cast<uint8_t>(gen()));
  }
}

TEST(WritePcxPage, HeaderFieldsOfEachLayout) {
  struct Case {
    uint32_t bits;
    uint8_t bits_per_plane;
    uint8_t planes;
    uint16_t bytes_per_line;
  };
  const Case cases[] = {{1, 1, 1, 2}, {4, 1, 4, 2}, {8, 8, 1, 10}, {24, 8, 3, 10}};
  for (const Case& c : cases) {
    Writer w;
    fill(w.image(10, 3, 150.0), 1, 2);
    ASSERT_TRUE(w.write(c.bits)) << c.bits;
    ASSERT_GE(w.out.size(), 128u);
    const Bytes& h = w.out;
    EXPECT_EQ(h[0], 10);
    EXPECT_EQ(h[1], 5);
    EXPECT_EQ(h[2], 1);
    EXPECT_EQ(h[3], c.bits_per_plane) << c.bits;
    EXPECT_EQ(le16(h, 4), 0);
    EXPECT_EQ(le16(h, 6), 0);
    EXPECT_EQ(le16(h, 8), 9);
    EXPECT_EQ(le16(h, 10), 2);
    EXPECT_EQ(le16(h, 12), 150);
    EXPECT_EQ(le16(h, 14), 150);
    if (c.bits != 4) {
      EXPECT_EQ(Bytes(h.begin() + 16, h.begin() + 64), Bytes(48, 0)) << c.bits;
    }
    EXPECT_EQ(h[64], 0);
    EXPECT_EQ(h[65], c.planes) << c.bits;
    EXPECT_EQ(le16(h, 66), c.bytes_per_line) << c.bits;
    EXPECT_EQ(le16(h, 68), 1);
    EXPECT_EQ(Bytes(h.begin() + 70, h.begin() + 128), Bytes(58, 0)) << c.bits;
    // The coded lines follow, and at 8 bits the trailer ends the page.
    size_t at = 128;
    decode_lines(w.out, at, size_t{c.bytes_per_line} * c.planes, 3);
    EXPECT_EQ(w.out.size(), at + (c.bits == 8 ? 769 : 0)) << c.bits;
  }
}

TEST(WritePcxPage, TwentyFourBitPlanesAndGrey) {
  for (const bool grey : {false, true}) {
    Writer w;
    glib::ImageDesc& image = w.image(1, 1);
    const uint8_t memory[4] = {0x10, 0x20, 0x30, 0x00};
    std::memcpy(image.pixels, memory, 4);
    w.options.greyscale = grey;
    ASSERT_TRUE(w.write(24));
    const Bytes expected = grey ? Bytes{0xC3, 0x20} : Bytes{0x30, 0x20, 0x10};
    EXPECT_EQ(Bytes(w.out.begin() + 128, w.out.end()), expected) << grey;
  }
}

TEST(WritePcxPage, TwentyFourBitLinesHoldTheThreePlanes) {
  for (const bool grey : {false, true}) {
    for (const uint32_t width : {7u, 8u, 19u, 64u}) {
      Writer w;
      glib::ImageDesc& image = w.image(width, 3);
      fill(image, width);
      w.options.greyscale = grey;
      ASSERT_TRUE(w.write(24));
      size_t at = 128;
      const auto lines = decode_lines(w.out, at, 3 * size_t{width}, 3);
      ASSERT_EQ(at, w.out.size());
      for (size_t r = 0; r < 3; ++r) {
        for (size_t x = 0; x < width; ++x) {
          const glib::RGB32 p = image.pixels[r * width + x];
          const uint8_t q = static_cast<uint8_t>((p.red + p.green + p.blue) / 3);
          ASSERT_EQ(lines[r][x], grey ? q : p.red) << width << " " << r << "," << x;
          ASSERT_EQ(lines[r][width + x], grey ? q : p.green) << width << " " << r << "," << x;
          ASSERT_EQ(lines[r][2 * width + x], grey ? q : p.blue) << width << " " << r << "," << x;
        }
      }
    }
  }
}

TEST(WritePcxPage, TwentyFourBitRunJoinsPlanesButNotLines) {
  Writer w;
  glib::ImageDesc& image = w.image(2, 2);
  // Row 0: red 7 7, green 7 9, blue 1 1; row 1 the same: a run may join red and green of one
  // line but never the blue of line 0 with the red of line 1.
  for (int r = 0; r < 2; ++r) {
    image.pixels[r * 2] = rgb(7, 7, 1);
    image.pixels[r * 2 + 1] = rgb(7, 9, 1);
  }
  ASSERT_TRUE(w.write(24));
  const Bytes line = {0xC3, 0x07, 0x09, 0xC2, 0x01};
  EXPECT_EQ(Bytes(w.out.begin() + 128, w.out.end()), concat(line, line));
}

TEST(WritePcxPage, OneBitRowPacksTheComplementOfIndexBitZero) {
  Writer w;
  glib::ImageDesc& image = w.image(10, 2);
  // The two-colour quantizer gives the lighter colour index 0: indices 0,1,0,1,0,1,0,1,1,1.
  const int dark[10] = {0, 1, 0, 1, 0, 1, 0, 1, 1, 1};
  for (int r = 0; r < 2; ++r) {
    for (int x = 0; x < 10; ++x) {
      image.pixels[r * 10 + x] = dark[x] ? rgb(0, 0, 0) : rgb(255, 255, 255);
    }
  }
  ASSERT_TRUE(w.write(1));
  EXPECT_EQ(Bytes(w.out.begin() + 128, w.out.end()), (Bytes{0xAA, 0x00, 0xAA, 0x00}));
}

TEST(WritePcxPage, OneBitWideRowsMatchPixelByPixel) {
  for (const uint32_t width : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 1728u}) {
    Writer w;
    glib::ImageDesc& image = w.image(width, 3);
    std::mt19937 gen(width);
    std::vector<bool> white(size_t{width} * 3);
    for (size_t i = 0; i < white.size(); ++i) {
      white[i] = gen() % 3 != 0;
      image.pixels[i] = white[i] ? rgb(250, 250, 250) : rgb(5, 5, 5);
    }
    ASSERT_TRUE(w.write(1));
    const size_t bpl = (width + 7) / 8;
    size_t at = 128;
    const auto lines = decode_lines(w.out, at, bpl, 3);
    ASSERT_EQ(lines.size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
      for (size_t x = 0; x < bpl * 8; ++x) {
        const bool bit = (lines[r][x / 8] >> (7 - x % 8)) & 1;
        const bool want = x < width && white[r * width + x];
        ASSERT_EQ(bit, want) << "width " << width << " row " << r << " x " << x;
      }
    }
  }
}

TEST(WritePcxPage, FourBitPlanesHoldTheIndexBitsOfTheColormap) {
  for (const bool grey : {false, true}) {
    Writer w;
    glib::ImageDesc& image = w.image(19, 4);
    fill(image, 9, 16);
    w.options.greyscale = grey;
    ASSERT_TRUE(w.write(4));
    const uint8_t* map = w.out.data() + 16;
    size_t at = 128;
    const auto lines = decode_lines(w.out, at, 4 * 3, 4);
    EXPECT_EQ(at, w.out.size());
    bool saw_nine = false;
    for (size_t r = 0; r < 4; ++r) {
      for (size_t x = 0; x < 24; ++x) {
        unsigned index = 0;
        for (unsigned k = 0; k < 4; ++k)
          index |= ((lines[r][k * 3 + x / 8] >> (7 - x % 8)) & 1u) << k;
        if (x >= 19) {
          EXPECT_EQ(index, 0u) << "bits beyond the row must be 0";
          continue;
        }
        const glib::RGB32 p = image.pixels[r * 19 + x];
        const uint8_t q = static_cast<uint8_t>((p.red + p.green + p.blue) / 3);
        const uint8_t want[3] = {grey ? q : p.red, grey ? q : p.green, grey ? q : p.blue};
        EXPECT_EQ(Bytes(map + 3 * index, map + 3 * index + 3), Bytes(want, want + 3))
            << "row " << r << " x " << x << " index " << index;
        saw_nine |= index == 9;
      }
    }
    EXPECT_TRUE(saw_nine);
  }
}

TEST(WritePcxPage, EightBitLinesComeFromTheIndicesWithTheTrailer) {
  Writer w;
  glib::ImageDesc& image = w.image(641, 3);
  fill(image, 4, 200);
  ASSERT_TRUE(w.write(8));
  EXPECT_EQ(le16(w.out, 66), 641);
  size_t at = 128;
  const auto lines = decode_lines(w.out, at, 641, 3);
  ASSERT_EQ(w.out.size(), at + 769);
  EXPECT_EQ(w.out[at], 12);
  const uint8_t* palette = w.out.data() + at + 1;
  for (size_t r = 0; r < 3; ++r) {
    for (size_t x = 0; x < 641; ++x) {
      const glib::RGB32 p = image.pixels[r * 641 + x];
      const uint8_t* e = palette + 3 * lines[r][x];
      ASSERT_EQ(Bytes(e, e + 3), (Bytes{p.red, p.green, p.blue})) << r << "," << x;
    }
  }
}

TEST(WritePcxPage, GreyPaletteTruncates) {
  Writer w;
  glib::ImageDesc& image = w.image(2, 1);
  image.pixels[0] = rgb(1, 1, 0);
  image.pixels[1] = rgb(255, 255, 254);
  w.options.greyscale = 1;
  ASSERT_TRUE(w.write(8));
  size_t at = 128;
  const auto lines = decode_lines(w.out, at, 2, 1);
  const uint8_t* palette = w.out.data() + at + 1;
  EXPECT_EQ(Bytes(palette + 3 * lines[0][0], palette + 3 * lines[0][0] + 3), Bytes(3, 0));
  EXPECT_EQ(Bytes(palette + 3 * lines[0][1], palette + 3 * lines[0][1] + 3), Bytes(3, 254));
}

TEST(WritePcxPage, ResolutionComesFromTheFirstImage) {
  struct Case {
    double dpi;
    uint16_t field;
  };
  const Case cases[] = {{96.9, 96},   {300.0, 300},  {0.4, 0},
                        {65541.7, 5}, {-1.5, 65535}, {std::numeric_limits<double>::quiet_NaN(), 0},
                        {1e300, 0}};
  for (const Case& c : cases) {
    Writer w;
    fill(w.image(2, 2, c.dpi), 1);
    fill(w.image(2, 2, 72.0), 2);
    ASSERT_TRUE(w.write(24, 1));
    EXPECT_EQ(le16(w.out, 12), c.field) << c.dpi;
    EXPECT_EQ(le16(w.out, 14), c.field) << c.dpi;
  }
}

TEST(WritePcxPage, ProgressReportsRowsAboutToBeWritten) {
  struct Case {
    uint32_t width, height;
    std::vector<int32_t> currents;
  };
  const Case cases[] = {{640, 480, {-1, 1, 121, 241, 361, -2}}, {100, 100, {}}};
  for (const Case& c : cases) {
    for (const uint32_t bits : {1u, 8u, 24u}) {
      Writer w;
      w.data.progress = &Reports::callback;
      w.data.progress_param = 77;
      fill(w.image(c.width, c.height), 3, 2);
      Reports::reset();
      ASSERT_TRUE(w.write(bits));
      EXPECT_EQ(Reports::currents, c.currents) << c.width << " bits " << bits;
      for (const std::string& m : Reports::messages) EXPECT_EQ(m, "saving...");
      for (uint32_t t : Reports::totals) EXPECT_EQ(t, c.height);
    }
  }
}

TEST(WritePcxPage, CancelAtTheFirstRowOfAnEightBitImageStillWritesTheTrailer) {
  Writer w;
  w.data.progress = &Reports::callback;
  w.data.progress_param = 77;
  fill(w.image(640, 480), 3, 50);
  Reports::reset(1);
  EXPECT_FALSE(w.write(8));
  EXPECT_EQ(Reports::currents, (std::vector<int32_t>{-1, 1, -2}));
  ASSERT_EQ(w.out.size(), 128u + 769u);
  EXPECT_EQ(w.out[128], 12);
}

TEST(WritePcxPage, CancelLaterKeepsTheRowsBefore) {
  Writer w;
  w.data.progress = &Reports::callback;
  w.data.progress_param = 77;
  glib::ImageDesc& image = w.image(640, 480);
  fill(image, 3);
  Reports::reset(241);
  EXPECT_FALSE(w.write(24));
  EXPECT_EQ(Reports::currents, (std::vector<int32_t>{-1, 1, 121, 241, -2}));
  size_t at = 128;
  const auto lines = decode_lines(w.out, at, 640 * 3, 240);
  EXPECT_EQ(at, w.out.size());
  ASSERT_EQ(lines.size(), 240u);
  EXPECT_EQ(lines[239][0], image.pixels[239 * 640].red);
}

TEST(WritePcxPage, ThrowingCallbackPassesThrough) {
  Writer w;
  w.data.progress = &Reports::callback;
  w.data.progress_param = 77;
  fill(w.image(640, 480), 3, 2);
  Reports::reset(121, true);
  EXPECT_THROW(w.write(4), std::runtime_error);
}

TEST(WritePcxPage, RefusalsWriteAndReportNothing) {
  struct Case {
    const char* name;
    uint32_t bits, width, height;
    bool null_pixels;
  };
  const Case cases[] = {
      {"2 bits", 2, 4, 4, false},
      {"16 bits", 16, 4, 4, false},
      {"0 bits", 0, 4, 4, false},
      {"32 bits", 32, 4, 4, false},
      {"8 bits 65536 wide", 8, 65536, 1, false},
      {"24 bits 65536 wide", 24, 65536, 1, false},
      {"1 bit 65537 wide", 1, 65537, 1, false},
      {"65537 rows", 24, 1, 65537, false},
      {"no pixels at 24 bits", 24, 4, 4, true},
      {"no pixels at 8 bits", 8, 4, 4, true},
      {"no pixels at 1 bit", 1, 4, 4, true},
  };
  for (const Case& c : cases) {
    Writer w;
    w.data.progress = &Reports::callback;
    w.data.progress_param = 77;
    glib::ImageDesc& image = w.image(c.width, c.height);
    fill(image, 1, 2);
    if (c.null_pixels) {
      image.release();
      image.pixels = nullptr;
    }
    Reports::reset();
    w.options.bits_per_pixel = c.bits;
    EXPECT_FALSE(pcx::CanWritePage(w.data, w.options, 0)) << c.name;
    EXPECT_FALSE(w.write(c.bits)) << c.name;
    EXPECT_TRUE(w.out.empty()) << c.name;
    EXPECT_TRUE(Reports::currents.empty()) << c.name;
  }
}

TEST(WritePcxPage, LargestDescribableImagesAreWritten) {
  struct Case {
    uint32_t bits, width, height;
    uint16_t xmax, ymax, bytes_per_line;
  };
  const Case cases[] = {{24, 65535, 1, 65534, 0, 65535},
                        {8, 65535, 1, 65534, 0, 65535},
                        {1, 65536, 1, 65535, 0, 8192},
                        {4, 65536, 1, 65535, 0, 8192},
                        {1, 1, 65536, 0, 65535, 1}};
  for (const Case& c : cases) {
    Writer w;
    fill(w.image(c.width, c.height), 2, 2);
    ASSERT_TRUE(w.write(c.bits)) << c.bits << " " << c.width;
    EXPECT_EQ(le16(w.out, 8), c.xmax);
    EXPECT_EQ(le16(w.out, 10), c.ymax);
    EXPECT_EQ(le16(w.out, 66), c.bytes_per_line);
  }
}

TEST(WritePcxPage, EmptyImagesWriteTheHeaderOnly) {
  for (const uint32_t bits : {1u, 4u, 24u}) {
    Writer w;
    w.data.progress = &Reports::callback;
    w.image(5, 0);
    Reports::reset();
    ASSERT_TRUE(w.write(bits));
    ASSERT_EQ(w.out.size(), 128u) << bits;
    EXPECT_EQ(le16(w.out, 10), 65535);
    EXPECT_TRUE(Reports::currents.empty());
  }
  Writer w;
  w.image(0, 3);
  ASSERT_TRUE(w.write(8));
  EXPECT_EQ(le16(w.out, 8), 65535);
  EXPECT_EQ(w.out.size(), 128u + 769u) << "empty lines, then the trailer";
}

TEST(WritePcxPage, IndexOutsideTheListThrowsBeforeWriting) {
  Writer w;
  try {
    w.write(24, 0);
    FAIL() << "no exception";
  } catch (const gen::genlib_out_of_range& e) {
    EXPECT_EQ(e.index, 0u);
    EXPECT_EQ(e.size, 0u);
  }
  fill(w.image(2, 2), 1);
  try {
    w.write(2, 3);
    FAIL() << "no exception";
  } catch (const gen::genlib_out_of_range& e) {
    EXPECT_EQ(e.index, 3u);
    EXPECT_EQ(e.size, 1u);
  }
  EXPECT_TRUE(w.out.empty());
}

}  // namespace
