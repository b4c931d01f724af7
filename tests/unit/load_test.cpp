// Loading: runs, placing runs across lines, palettes, compositions, progress and cancel, DCX
// page tables, the failure table and the limits on hostile headers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/compose.h"
#include "codec/loader.h"
#include "support/load_fixtures.h"
#include "support/test_support.h"

namespace {

using load_fixtures::Bytes;
using load_fixtures::Page;
using load_fixtures::trailer_entry;
using testing_support::TestAllocator;

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0;

uint32_t pack(uint8_t r, uint8_t g, uint8_t b) { return b | (g << 8) | (r << 16); }

// A Colormap whose entry i is (16 i, 255 - 16 i, i + 1).
Page with_colormap(Page p) {
  for (int i = 0; i < 16; ++i) {
    p.colormap[3 * i] = static_cast<uint8_t>(16 * i);
    p.colormap[3 * i + 1] = static_cast<uint8_t>(255 - 16 * i);
    p.colormap[3 * i + 2] = static_cast<uint8_t>(i + 1);
  }
  return p;
}
uint32_t colormap_entry(int i) {
  return pack(static_cast<uint8_t>(16 * i), static_cast<uint8_t>(255 - 16 * i),
              static_cast<uint8_t>(i + 1));
}

// Records every progress report; can cancel or throw at the first in-between report.
struct Recorder {
  static inline std::vector<int32_t> currents;
  static inline std::vector<std::string> messages;
  static inline std::vector<uint32_t> totals, params, flags;
  static inline bool cancel = false;
  static inline bool raise = false;
  static void reset() {
    currents.clear();
    messages.clear();
    totals.clear();
    params.clear();
    flags.clear();
    cancel = raise = false;
  }
  static bool callback(glib::ProgressInfo* info) {
    currents.push_back(info->current);
    messages.emplace_back(info->message.c_str());
    totals.push_back(info->total);
    params.push_back(info->param);
    flags.push_back(info->flag);
    if (info->current >= 0 && raise) throw std::runtime_error("host gives up");
    return !(info->current >= 0 && cancel);
  }
};

class Load : public testing::Test {
 protected:
  void SetUp() override {
    TestAllocator::reset();
    Recorder::reset();
    testing_support::init_image_data(data_);
  }
  void TearDown() override {
    EXPECT_TRUE(TestAllocator::check_guards()) << "a pixel buffer was overrun";
    TestAllocator::release_all();
  }
  bool load(const Bytes& file) {
    pcx::ByteSource source(file.data(), file.size());
    return pcx::LoadImage(source, data_);
  }
  // Pixels of image i as values, checking that every fourth byte is 0.
  std::vector<uint32_t> pixels(uint32_t i = 0) {
    const glib::ImageDesc& d = data_.images.at(i);
    std::vector<uint32_t> out;
    for (size_t k = 0; k < static_cast<size_t>(d.width) * d.height; ++k) {
      EXPECT_EQ(d.pixels[k].fourth, 0) << "pixel " << k;
      out.push_back(testing_support::pixel_value(d.pixels[k]) & 0xFFFFFF);
    }
    return out;
  }
  std::vector<uint32_t> indices(std::initializer_list<uint32_t> list) {
    std::vector<uint32_t> out;
    for (uint32_t i : list) out.push_back(trailer_entry(i));
    return out;
  }
  glib::ImageData data_;
};

TEST_F(Load, RunsCrossScanLines) {
  // Line length 10: 8 x A and 5 x B give A x 8, B x 2, and the next line starts with B x 3.
  const Page p{.width = 10, .height = 2};
  ASSERT_TRUE(load(load_fixtures::page_with_data(p, {0xC8, 0x0A, 0xC5, 0x0B, 0xC7, 0x0C},
                                                 load_fixtures::trailer())));
  EXPECT_EQ(pixels(), indices({10, 10, 10, 10, 10, 10, 10, 10, 11, 11,  //
                               11, 11, 11, 12, 12, 12, 12, 12, 12, 12}));
}

TEST_F(Load, RunLongerThanSeveralLinesFillsThemAll) {
  // Lines of 2 bytes: a run of 63 covers 31 lines and half of the next.
  const Page p{.width = 2, .height = 40};
  ASSERT_TRUE(load(load_fixtures::page_with_data(p, {0xFF, 7, 0xD1, 9}, load_fixtures::trailer())));
  std::vector<uint32_t> expected(80, trailer_entry(9));
  for (int i = 0; i < 63; ++i) expected[i] = trailer_entry(7);
  EXPECT_EQ(pixels(), expected);
}

TEST_F(Load, CountZeroPlacesNothing) {
  const Page p{.width = 3, .height = 1};
  ASSERT_TRUE(load(load_fixtures::page_with_data(p, {1, 0xC0, 0x55, 2, 0xC0, 0xC7, 3},
                                                 load_fixtures::trailer())));
  EXPECT_EQ(pixels(), indices({1, 2, 3}));
}

TEST_F(Load, LiteralsAcrossTheReaderWindow) {
  // 24-bit 100 x 1,800: 540,000 bytes of lines, more than two of the loader's read windows,
  // mixing literals and runs so that codes straddle the window edges. Read from memory and
  // through a file.
  const Page p{.width = 100, .height = 1800, .bits = 8, .planes = 3};
  static_assert(100 * 3 * 1800 > 2 * pcx::kLoadWindowSize);
  std::vector<Bytes> lines;
  uint32_t seed = 1;
  for (int y = 0; y < p.height; ++y) {
    Bytes line(300);
    for (auto& b : line) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>((seed >> 16) % 7 == 0 ? 0xC9 : (seed >> 20));
    }
    lines.push_back(line);
  }
  const Bytes file = load_fixtures::page(p, lines);
  testing_support::TempDir dir;
  const std::string path = dir.file("window.pcx");
  testing_support::write_file(path, file);
  ASSERT_TRUE(load(file));
  ASSERT_TRUE(pcx::LoadImageFile(path.c_str(), data_));
  for (uint32_t i = 0; i < 2; ++i) {
    const auto got = pixels(i);
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < 100; ++x) {
        ASSERT_EQ(got[y * 100 + x], pack(lines[y][x], lines[y][100 + x], lines[y][200 + x]))
            << "image " << i << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(Load, TrailerPaletteByMarker) {
  struct Case {
    uint8_t marker;
    uint32_t expected;
  };
  // Components 63, 64, 1: as stored behind marker 12, times 4 mod 256 behind any other.
  const Case cases[] = {{12, pack(63, 64, 1)}, {0, pack(252, 0, 4)}, {13, pack(252, 0, 4)}};
  for (const Case& c : cases) {
    data_.images.count = 0;
    const Page p{.width = 1, .height = 1};
    ASSERT_TRUE(load(load_fixtures::page(p, {{0}}, load_fixtures::trailer(c.marker, {63, 64, 1}))));
    EXPECT_EQ(pixels(), std::vector<uint32_t>{c.expected}) << int{c.marker};
  }
}

TEST_F(Load, PaletteThatCannotBeReadIsBlack) {
  // A file shorter than the trailer: no entry can be read.
  const Page p{.width = 2, .height = 1};
  ASSERT_TRUE(load(load_fixtures::page(p, {{5, 200}})));
  EXPECT_EQ(pixels(), (std::vector<uint32_t>{kBlack, kBlack}));
}

TEST_F(Load, OneBitWidthTen) {
  // All 8 bits of the first byte and the 2 top bits of the second; the rest is ignored.
  Page p = with_colormap({.width = 10, .height = 1, .bits = 1, .planes = 1});
  ASSERT_TRUE(load(load_fixtures::page(p, {{0b10110011, 0b01111111}})));
  EXPECT_EQ(pixels(), (std::vector<uint32_t>{kWhite, kBlack, kWhite, kWhite, kBlack, kBlack, kWhite,
                                             kWhite, kBlack, kWhite}));
}

TEST_F(Load, FourPlanesUseColormapAsStored) {
  // Index 9 from bits 1, 0, 0, 1 in planes 3..0; index 6 from planes 2 and 1.
  Page p = with_colormap({.width = 2, .height = 1, .bits = 1, .planes = 4});
  p.colormap[27] = 63;  // entry 9 red: not scaled
  ASSERT_TRUE(load(load_fixtures::page(p, {{0x80, 0x40, 0x40, 0x80}})));
  EXPECT_EQ(pixels(), (std::vector<uint32_t>{pack(63, 255 - 144, 10), colormap_entry(6)}));
}

TEST_F(Load, TwentyFourBitsByteOrder) {
  const Page p{.width = 2, .height = 1, .bits = 8, .planes = 3};
  ASSERT_TRUE(load(load_fixtures::page(p, {{1, 2, 3, 4, 5, 6}})));
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data_.images.at(0).pixels);
  EXPECT_EQ(Bytes(bytes, bytes + 8), (Bytes{5, 3, 1, 0, 6, 4, 2, 0}));
}

TEST_F(Load, EarlyEndFillsTheRestWithBlack) {
  struct Case {
    const char* name;
    Bytes data;
  };
  // Row 0 complete, row 1 cut short: rows 1 and 2 are black, not what the buffer held.
  const Case cases[] = {
      {"cut inside a line", {0xC4, 9, 0xC2, 8, 1, 2}},
      {"count byte without value", {0xC4, 9, 0xC2, 8, 0xC5}},
      {"no data", {}},
  };
  for (const Case& c : cases) {
    TestAllocator::reset();
    data_.images.count = 0;
    const Page p{.width = 2, .height = 3, .bits = 8, .planes = 3};
    ASSERT_TRUE(load(load_fixtures::page_with_data(p, c.data))) << c.name;
    const glib::ImageDesc& d = data_.images.at(0);
    EXPECT_EQ(d.width, 2u);
    EXPECT_EQ(d.height, 3u);
    std::vector<uint32_t> expected(6, kBlack);
    if (c.data.size() > 2) expected[0] = expected[1] = pack(9, 9, 8);
    EXPECT_EQ(pixels(), expected) << c.name;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(d.pixels);
    for (size_t k = 8; k < 24; ++k) EXPECT_EQ(raw[k], 0) << c.name << " byte " << k;
  }
}

TEST_F(Load, ResolutionAndRecordFields) {
  struct Case {
    uint16_t hdpi, vdpi;
  };
  for (const Case& c : {Case{300, 150}, Case{0, 0}, Case{65535, 1}}) {
    data_.images.count = 0;
    const Page p{.width = 1, .height = 1, .bits = 1, .hdpi = c.hdpi, .vdpi = c.vdpi};
    ASSERT_TRUE(load(load_fixtures::page(p, {{0x80}})));
    const glib::ImageDesc& d = data_.images.at(0);
    EXPECT_EQ(d.x_resolution, static_cast<double>(c.hdpi));
    EXPECT_EQ(d.y_resolution, static_cast<double>(c.vdpi));
    EXPECT_EQ(d.aux, 0u);
    EXPECT_EQ(d.owns_pixels, 0);
    EXPECT_EQ(d.tag, 10u);
  }
}

TEST_F(Load, WindowOffsetsGiveTheSize) {
  const Page p{.width = 10, .height = 3, .bits = 1, .xmin = 5, .ymin = 40000};
  ASSERT_TRUE(load(load_fixtures::page(p, {{0, 0}, {0, 0}, {0, 0}})));
  EXPECT_EQ(data_.images.at(0).width, 10u);
  EXPECT_EQ(data_.images.at(0).height, 3u);
  EXPECT_EQ(TestAllocator::calls, 1u);
}

Bytes blank_1bit(uint16_t w, uint16_t h) {
  const Page p{.width = w, .height = h, .bits = 1};
  return load_fixtures::page(p, std::vector<Bytes>(h, Bytes((w + 7) / 8, 0xFF)));
}

TEST_F(Load, ProgressOfA640x480Image) {
  data_.progress = &Recorder::callback;
  data_.progress_param = 77;
  ASSERT_TRUE(load(blank_1bit(640, 480)));
  EXPECT_EQ(Recorder::currents, (std::vector<int32_t>{-1, 120, 240, 360, 480, -2}));
  for (size_t i = 0; i < Recorder::currents.size(); ++i) {
    EXPECT_EQ(Recorder::messages[i], "loading...");
    EXPECT_EQ(Recorder::totals[i], 480u);
    EXPECT_EQ(Recorder::params[i], 77u);
    EXPECT_EQ(Recorder::flags[i], 1u);
  }
}

TEST_F(Load, SmallImagesAreNotReported) {
  data_.progress = &Recorder::callback;
  ASSERT_TRUE(load(blank_1bit(100, 100)));
  EXPECT_TRUE(Recorder::currents.empty());
}

TEST_F(Load, EarlyEndStillMakesTheFinalReport) {
  data_.progress = &Recorder::callback;
  Bytes file = blank_1bit(640, 480);
  file.resize(128 + 200 * 4);  // each line codes as FF FF D1 FF
  ASSERT_TRUE(load(file));
  EXPECT_EQ(Recorder::currents, (std::vector<int32_t>{-1, 120, -2}));
}

// What the host sees in its final report of a page whose data ended early.
struct FinalLook {
  static inline glib::RGB32* pixels = nullptr;
  static inline bool last_row_black = false;
  static glib::RGB32* alloc(uint32_t n) { return pixels = TestAllocator::alloc(n); }
  static bool callback(glib::ProgressInfo* info) {
    if (info->current == -2) {
      last_row_black = true;
      for (uint32_t x = 0; x < 640; ++x) {
        last_row_black = last_row_black && testing_support::pixel_value(pixels[479 * 640 + x]) == 0;
      }
    }
    return true;
  }
};

TEST_F(Load, EarlyEndIsBlackBeforeTheFinalReport) {
  data_.alloc_pixels = &FinalLook::alloc;
  data_.progress = &FinalLook::callback;
  Bytes file = blank_1bit(640, 480);
  file.resize(128 + 200 * 4);
  ASSERT_TRUE(load(file));
  EXPECT_TRUE(FinalLook::last_row_black);
}

TEST_F(Load, CancelAtTheFirstReport) {
  data_.progress = &Recorder::callback;
  Recorder::cancel = true;
  EXPECT_FALSE(load(blank_1bit(640, 480)));
  EXPECT_EQ(Recorder::currents, (std::vector<int32_t>{-1, 120, -2}));
  EXPECT_EQ(data_.images.count, 0u);
  EXPECT_EQ(TestAllocator::calls, 1u);
}

// What the host's buffer holds at the first in-between report (row 120 of 480).
struct AtReport {
  static inline glib::RGB32* pixels = nullptr;
  static inline uint32_t width = 0;
  static inline std::vector<uint32_t> row_118, row_119;
  static glib::RGB32* alloc(uint32_t n) { return pixels = TestAllocator::alloc(n); }
  static bool callback(glib::ProgressInfo* info) {
    if (info->current != 120) return true;
    row_118.assign(width, 0);
    row_119.assign(width, 0);
    for (uint32_t x = 0; x < width; ++x) {
      row_118[x] = testing_support::pixel_value(pixels[118 * width + x]);
      row_119[x] = testing_support::pixel_value(pixels[119 * width + x]);
    }
    return false;  // cancel
  }
};

TEST_F(Load, AReportedRowBecomesPixelsOnlyAfterItsReport) {
  // 640 wide: the lines are the rows, decoded straight into pixels; 636 wide: padded lines.
  for (const uint16_t width : {640, 636}) {
    SCOPED_TRACE(width);
    TestAllocator::release_all();
    data_.images.count = 0;
    data_.alloc_pixels = &AtReport::alloc;
    data_.progress = &AtReport::callback;
    AtReport::width = width;
    EXPECT_FALSE(load(blank_1bit(width, 480)));
    ASSERT_EQ(AtReport::row_118.size(), width);
    const uint32_t fresh = 0xA5A5A5A5u;  // the test allocator's fill
    EXPECT_EQ(AtReport::row_118, std::vector<uint32_t>(width, 0xFFFFFFu));
    EXPECT_EQ(AtReport::row_119, std::vector<uint32_t>(width, fresh));
  }
}

TEST_F(Load, CancelStopsLaterDcxPages) {
  data_.progress = &Recorder::callback;
  Recorder::cancel = true;
  const Bytes small = blank_1bit(8, 8);
  EXPECT_FALSE(load(load_fixtures::dcx_file({small, blank_1bit(640, 480), small})));
  EXPECT_EQ(data_.images.count, 1u);
  EXPECT_EQ(TestAllocator::calls, 2u);
}

TEST_F(Load, ThrowingProgressPassesThrough) {
  data_.progress = &Recorder::callback;
  Recorder::raise = true;
  EXPECT_THROW(load(blank_1bit(640, 480)), std::runtime_error);
  EXPECT_EQ(data_.images.count, 0u);
}

TEST_F(Load, DcxPagesAndTrailersPerPage) {
  // Each 8-bit page takes its trailer from the 769 bytes before the next page (the file's
  // end for the last).
  std::vector<Bytes> pages;
  for (uint8_t k = 0; k < 3; ++k) {
    const Page p{.width = 1, .height = 1, .hdpi = static_cast<uint16_t>(100 + k)};
    pages.push_back(
        load_fixtures::page(p, {{1}}, load_fixtures::trailer(12, {0, 0, 0, k, 10, 20})));
  }
  ASSERT_TRUE(load(load_fixtures::dcx_file(pages)));
  ASSERT_EQ(data_.images.count, 3u);
  for (uint8_t k = 0; k < 3; ++k) {
    EXPECT_EQ(pixels(k), std::vector<uint32_t>{pack(k, 10, 20)});
    EXPECT_EQ(data_.images.at(k).x_resolution, 100.0 + k);
  }
}

TEST_F(Load, DcxStopsAtTheFirstBadPage) {
  Page bad{.width = 8, .height = 8, .bits = 1};
  bad.manufacturer = 9;
  const Bytes good = blank_1bit(8, 8);
  EXPECT_FALSE(load(load_fixtures::dcx_file(
      {good, load_fixtures::page(bad, std::vector<Bytes>(8, Bytes{0})), good})));
  EXPECT_EQ(data_.images.count, 1u);
  EXPECT_EQ(TestAllocator::calls, 1u);
}

TEST_F(Load, DcxPageTables) {
  struct Case {
    const char* name;
    Bytes file;
    bool ok;
  };
  const Bytes sig{0xB1, 0x68, 0xDE, 0x3A};
  auto with = [&](Bytes tail) {
    Bytes out = sig;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const Case cases[] = {
      {"first entry 0", with({0, 0, 0, 0, 1, 2, 3, 4}), true},
      {"table cut short before any entry", with({8, 0, 0}), true},
      {"entry without a 0, page cut short", with({8, 0, 0, 0, 10, 5}), false},
      {"page beyond the end", with({0, 1, 0, 0, 0, 0, 0, 0}), false},
      {"signature alone", sig, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.file), c.ok) << c.name;
    EXPECT_EQ(data_.images.count, 0u) << c.name;
    EXPECT_EQ(TestAllocator::calls, 0u) << c.name;
  }
}

TEST_F(Load, ShortFilesAreReadAsOnePcx) {
  EXPECT_FALSE(load({0xB1, 0x68, 0xDE}));
  EXPECT_FALSE(load({}));
  Bytes header = load_fixtures::header({.width = 1, .height = 1});
  header.resize(127);
  EXPECT_FALSE(load(header));
  EXPECT_EQ(TestAllocator::calls, 0u);
}

// A header that is patched after it was built.
Bytes patched(const Page& p, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  Bytes file = load_fixtures::page_with_data(p, Bytes(64, 0));
  for (auto [at, v] : bytes) file[at] = v;
  return file;
}

TEST_F(Load, UndecodableHeadersFailBeforeAllocating) {
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"manufacturer 9", patched({.width = 4, .height = 4}, {{0, 9}})},
      {"wrapped width (xmax below xmin - 1)", patched({.width = 4, .height = 4}, {{8, 0}, {4, 5}})},
      {"wrapped height", patched({.width = 4, .height = 4}, {{10, 0}, {6, 5}})},
      {"width 0", patched({.width = 4, .height = 4, .xmin = 5}, {{8, 4}, {9, 0}})},
      {"65536 x 65536 wraps to 0",
       patched({.width = 4, .height = 4}, {{8, 0xFF}, {9, 0xFF}, {10, 0xFF}, {11, 0xFF}})},
      {"BytesPerLine 0", patched({.width = 4, .height = 4}, {{66, 0}, {67, 0}})},
      {"NPlanes 0", patched({.width = 4, .height = 4}, {{65, 0}})},
      {"1 bit, BytesPerLine short", patched({.width = 17, .height = 1, .bits = 1}, {{66, 2}})},
      {"8 bits, BytesPerLine short", patched({.width = 10, .height = 1}, {{66, 9}})},
      {"24 bits, BytesPerLine short", patched({.width = 10, .height = 1, .planes = 3}, {{66, 9}})},
      {"24 bits in one plane", patched({.width = 2, .height = 1, .bits = 24}, {{66, 6}})},
      {"4 planes, BytesPerLine short",
       patched({.width = 9, .height = 1, .bits = 1, .planes = 4}, {{66, 1}})},
      {"4 bits packed, BytesPerLine short",
       patched({.width = 5, .height = 1, .bits = 4}, {{66, 2}})},
      {"8 x 4, BytesPerLine short", patched({.width = 5, .height = 1, .planes = 4}, {{66, 4}})},
      {"2 bits in 2 planes", patched({.width = 4, .height = 1, .bits = 2, .planes = 2}, {})},
      {"8 bits in 2 planes (16)", patched({.width = 4, .height = 1, .planes = 2}, {})},
      {"1 bit in 5 planes", patched({.width = 4, .height = 1, .bits = 1, .planes = 5}, {})},
      {"0 bits", patched({.width = 4, .height = 1, .bits = 0}, {{66, 4}})},
  };
  data_.progress = &Recorder::callback;
  for (const Case& c : cases) {
    EXPECT_FALSE(load(c.file)) << c.name;
    EXPECT_EQ(TestAllocator::calls, 0u) << c.name;
  }
  EXPECT_EQ(data_.images.count, 0u);
  EXPECT_TRUE(Recorder::currents.empty());
}

TEST_F(Load, RefusedPixelBufferFailsThePage) {
  TestAllocator::refuse = true;
  EXPECT_FALSE(load(blank_1bit(8, 8)));
  EXPECT_EQ(TestAllocator::calls, 1u);
  // 65536 x 65535 pixels fit in 32 bits and go to the allocator, which refuses them.
  TestAllocator::refuse = false;
  EXPECT_FALSE(load(patched({.width = 4, .height = 4, .bits = 1},
                            {{8, 0xFF}, {9, 0xFF}, {10, 0xFE}, {11, 0xFF}, {66, 0}, {67, 0x20}})));
  EXPECT_EQ(TestAllocator::calls, 2u);
  EXPECT_EQ(data_.images.count, 0u);
}

TEST_F(Load, FullListThatCannotGrow) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(data_.images.append(glib::ImageDesc{}));
  data_.images.growth = 0;
  EXPECT_FALSE(load(blank_1bit(8, 8)));
  EXPECT_EQ(TestAllocator::calls, 0u);
  EXPECT_EQ(data_.images.count, 64u);
  EXPECT_EQ(data_.images.capacity, 64u);
  // With growth 32 the 65th image lands at position 64 of a list of 96.
  data_.images.growth = 32;
  ASSERT_TRUE(load(blank_1bit(8, 8)));
  EXPECT_EQ(data_.images.capacity, 96u);
  EXPECT_EQ(data_.images.count, 65u);
  EXPECT_EQ(data_.images.at(64).width, 8u);
}

TEST_F(Load, LayoutsBeyondTheFour) {
  struct Case {
    const char* name;
    Page page;
    Bytes line;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"2 bits packed",
       with_colormap({.width = 5, .bits = 2}),
       {0b00011011, 0b10111111},
       {colormap_entry(0), colormap_entry(1), colormap_entry(2), colormap_entry(3),
        colormap_entry(2)}},
      {"4 bits packed",
       with_colormap({.width = 3, .bits = 4}),
       {0x9A, 0x5F},
       {colormap_entry(9), colormap_entry(10), colormap_entry(5)}},
      {"1 bit in 2 planes",
       with_colormap({.width = 3, .bits = 1, .planes = 2}),
       {0b10111111, 0b01111111},
       {colormap_entry(1), colormap_entry(2), colormap_entry(3)}},
      {"1 bit in 3 planes",
       with_colormap({.width = 2, .bits = 1, .planes = 3}),
       {0b10000000, 0b01000000, 0b11000000},
       {colormap_entry(5), colormap_entry(6)}},
  };
  for (const Case& c : cases) {
    data_.images.count = 0;
    Page p = c.page;
    p.height = 2;
    ASSERT_TRUE(load(load_fixtures::page(p, {c.line, c.line}))) << c.name;
    std::vector<uint32_t> expected = c.expected;
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(pixels(), expected) << c.name;
  }
}

TEST_F(Load, EightBitsInFourPlanesCarryTheFourthPlane) {
  // Red, green, blue from planes 0-2 and the fourth byte from plane 3, byte i of each plane
  // for pixel i, also where BytesPerLine is padded beyond the width; the padding is not read.
  struct Case {
    const char* name;
    uint16_t width, bytes_per_line;
    Bytes line;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"exact",
       3,
       3,
       {10, 11, 12, 20, 21, 22, 30, 31, 32, 0x00, 0x80, 0xFF},
       {0x000A141Eu, 0x800B151Fu, 0xFF0C1620u}},
      {"padded",
       2,
       4,
       {1, 2, 9, 9, 3, 4, 9, 9, 5, 6, 9, 9, 0xC8, 0x37, 9, 9},
       {0xC8010305u, 0x37020406u}},
  };
  for (const Case& c : cases) {
    data_.images.count = 0;
    const Page p{.width = c.width, .height = 2, .planes = 4, .bytes_per_line = c.bytes_per_line};
    ASSERT_TRUE(load(load_fixtures::page(p, {c.line, c.line}))) << c.name;
    const glib::ImageDesc& d = data_.images.at(0);
    std::vector<uint32_t> got;
    for (size_t k = 0; k < static_cast<size_t>(d.width) * d.height; ++k)
      got.push_back(testing_support::pixel_value(d.pixels[k]));
    std::vector<uint32_t> expected = c.expected;
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST_F(Load, EncodingZeroIsRawScanLines) {
  // Bytes from 0xC0 up are pixels here, not counts.
  const Page p{.width = 3, .height = 2, .encoding = 0};
  const Bytes page =
      load_fixtures::page(p, {{0xC5, 1, 0xFF}, {2, 0xC0, 3}}, load_fixtures::trailer());
  const std::vector<uint32_t> expected = indices({0xC5, 1, 0xFF, 2, 0xC0, 3});
  ASSERT_TRUE(load(page));
  EXPECT_EQ(pixels(), expected);
  ASSERT_TRUE(load(load_fixtures::dcx_file({blank_1bit(8, 1), page})));
  EXPECT_EQ(pixels(2), expected);
  // Cut short: the incomplete line is black.
  Bytes cut = load_fixtures::page(Page{.width = 2, .height = 2, .planes = 3, .encoding = 0},
                                  {{1, 2, 3, 4, 5, 6}, {7, 8, 9}});
  data_.images.count = 0;
  ASSERT_TRUE(load(cut));
  EXPECT_EQ(pixels(), (std::vector<uint32_t>{pack(1, 3, 5), pack(2, 4, 6), kBlack, kBlack}));
}

TEST_F(Load, FromAFile) {
  testing_support::TempDir dir;
  const std::string path = dir.file("two.dcx");
  testing_support::write_file(path, load_fixtures::dcx_file({blank_1bit(9, 2), blank_1bit(3, 1)}));
  ASSERT_TRUE(pcx::LoadImageFile(path.c_str(), data_));
  EXPECT_EQ(data_.images.count, 2u);
  EXPECT_EQ(pixels(1), std::vector<uint32_t>(3, kWhite));
  EXPECT_FALSE(pcx::LoadImageFile(dir.file("missing.pcx").c_str(), data_));
  EXPECT_EQ(data_.images.count, 2u);
}

}  // namespace

namespace {

// A host allocator whose buffers start 16-byte aligned, as large hosts' buffers usually do.
struct AlignedHost {
  static inline std::vector<uint8_t*> blocks;
  static glib::RGB32* alloc(uint32_t n) {
    auto* block = static_cast<uint8_t*>(
        ::operator new (16 + static_cast<size_t>(n) * 4, std::align_val_t{16}));
    std::memset(block, 0x5A, 16 + static_cast<size_t>(n) * 4);
    std::memset(block + 12, 0, 4);  // heap frame marker
    blocks.push_back(block);
    return reinterpret_cast<glib::RGB32*>(block + 16);
  }
  static void release() {
    for (uint8_t* b : blocks) ::operator delete (b, std::align_val_t{16});
    blocks.clear();
  }
};

// Pages of more than 8 MiB of pixels, in widths whose rows start on and off 16-byte
// boundaries, in the layouts written with streaming stores, decode to their source.
TEST(LoadLarge, PagesMatchTheirSource) {
  std::mt19937 random(5);
  struct Case {
    uint16_t width, height;
    uint8_t bits, planes;
  };
  for (const Case& c : {Case{2501, 1000, 1, 1}, Case{1501, 1500, 8, 3}, Case{1600, 1400, 8, 3}}) {
    SCOPED_TRACE(c.width);
    const Page p{.width = c.width, .height = c.height, .bits = c.bits, .planes = c.planes};
    const size_t bpl = load_fixtures::min_bytes_per_line(p);
    std::vector<Bytes> lines(c.height, Bytes(bpl * c.planes));
    for (Bytes& line : lines) {
      for (size_t i = 0; i < line.size(); i += 7) {
        // Stretches of equal bytes and literals, as in real pictures.
        std::fill(line.begin() + i, line.begin() + std::min(i + 7, line.size()),
                  static_cast<uint8_t>(random() % 3 == 0 ? random() : 0xFF));
      }
    }
    const Bytes file = load_fixtures::page(p, lines);
    glib::ImageData data;
    data.alloc_pixels = &AlignedHost::alloc;
    pcx::ByteSource source(file.data(), file.size());
    ASSERT_TRUE(pcx::LoadImage(source, data));
    const glib::ImageDesc& image = data.images.at(0);
    size_t wrong = 0;
    for (uint32_t y = 0; y < c.height; ++y) {
      for (uint32_t x = 0; x < c.width; ++x) {
        const Bytes& l = lines[y];
        uint32_t expected;
        if (c.bits == 1) {
          expected = (l[x / 8] >> (7 - x % 8)) & 1 ? kWhite : kBlack;
        } else {
          expected = pack(l[x], l[bpl + x], l[2 * bpl + x]);
        }
        wrong += testing_support::pixel_value(image.pixels[size_t{y} * c.width + x]) != expected;
      }
    }
    EXPECT_EQ(wrong, 0u);
    AlignedHost::release();
  }
}

}  // namespace
