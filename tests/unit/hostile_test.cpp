// Hostile input: the crafted-file table, a refused and an absurd pixel buffer, the one
// deterministic mutation and truncation sweep, and the faults fuzzing found, each replayed.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/loader.h"
#include "codec/saver.h"
#include "hostile/cases.h"
#include "support/load_fixtures.h"
#include "support/test_support.h"

namespace {

using hostile::Bytes;
using testing_support::pixel_value;
using testing_support::TestAllocator;

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { TestAllocator::reset(); }
  void TearDown() override {
    EXPECT_TRUE(TestAllocator::check_guards()) << "a write behind a pixel buffer";
    TestAllocator::reset();
  }
  bool load_file(const Bytes& bytes, glib::ImageData& data) {
    const std::string path = dir_.file("input.pcx");
    testing_support::write_file(path, bytes);
    testing_support::init_image_data(data);
    return pcx::LoadImageFile(path.c_str(), data);
  }
  testing_support::TempDir dir_;
};

// Every pixel of every appended record was written: the loader always clears the fourth byte,
// and the test allocator hands out buffers filled with 0xA5.
void expect_fully_written(const glib::ImageData& data) {
  for (uint32_t i = 0; i < data.images.count; ++i) {
    const glib::ImageDesc& d = data.images.data[i];
    const uint64_t n = uint64_t{d.width} * d.height;
    for (uint64_t p = 0; p < n; ++p) {
      if (d.pixels[p].fourth != 0) {
        ADD_FAILURE() << "image " << i << " pixel " << p << " left as the buffer held it";
        return;
      }
    }
  }
}

void expect_outcome(const hostile::Case& c, bool result, const glib::ImageData& data) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(result, c.load.result);
  ASSERT_EQ(data.images.count, c.load.images);
  EXPECT_EQ(TestAllocator::calls, c.load.allocs);
  if (c.load.images == 0) return;
  const glib::ImageDesc& first = data.images.data[0];
  EXPECT_EQ(first.width, c.load.width);
  EXPECT_EQ(first.height, c.load.height);
  if (!c.load.pixels.empty()) {
    ASSERT_EQ(uint64_t{first.width} * first.height, c.load.pixels.size());
    for (size_t i = 0; i < c.load.pixels.size(); ++i) {
      EXPECT_EQ(pixel_value(first.pixels[i]), c.load.pixels[i]) << "pixel " << i;
    }
  }
  expect_fully_written(data);
}

TEST_F(Hostile, CraftedFilesGiveTheirOutcome) {
  for (const hostile::Case& c : hostile::load_cases()) {
    TestAllocator::reset();
    glib::ImageData data;
    const bool result = load_file(c.bytes, data);
    expect_outcome(c, result, data);
    EXPECT_TRUE(TestAllocator::check_guards()) << c.name;
  }
}

// The same table from memory, where offsets beyond the data are clamped rather than sought.
TEST_F(Hostile, CraftedFilesFromMemoryGiveTheSameOutcome) {
  for (const hostile::Case& c : hostile::load_cases()) {
    TestAllocator::reset();
    glib::ImageData data;
    testing_support::init_image_data(data);
    pcx::ByteSource source(c.bytes.data(), c.bytes.size());
    const bool result = pcx::LoadImage(source, data);
    expect_outcome(c, result, data);
  }
}

TEST_F(Hostile, RefusedPixelBufferFailsWithoutAnImage) {
  glib::ImageData data;
  TestAllocator::refuse = true;
  EXPECT_FALSE(load_file(hostile::small_8bit(), data));
  EXPECT_EQ(data.images.count, 0u);
  EXPECT_EQ(TestAllocator::calls, 1u);

  // In a DCX file the pages before the refused one stay; later ones are not read.
  TestAllocator::reset();
  glib::ImageData pages;
  TestAllocator::max_pixels = 15;
  const Bytes dcx = hostile::dcx(
      {hostile::small_8bit(5, 3), hostile::small_8bit(4, 4), hostile::small_8bit(2, 2)});
  EXPECT_FALSE(load_file(dcx, pages));
  EXPECT_EQ(pages.images.count, 1u);
  EXPECT_EQ(TestAllocator::calls, 2u);
}

// Claims of 2^31 pixels (65,536 x 32,768), of just above 2^31 (46,341 x 46,341) and of
// 65,535 x 65,535 are asked for exactly, without wrapping; a careful host refuses them, and the
// page fails with nothing appended.
TEST_F(Hostile, GigapixelClaimsAreAskedForExactlyAndRefused) {
  struct Claim {
    uint32_t width, height;
  };
  for (const Claim claim : {Claim{65536, 32768}, Claim{46341, 46341}, Claim{65535, 65535}}) {
    TestAllocator::reset();
    static uint64_t asked;
    asked = 0;
    glib::ImageData data;
    const std::string path = dir_.file("claim.pcx");
    hostile::Header h = hostile::with_size(claim.width, claim.height, 1, 1, 8192);
    testing_support::write_file(path, hostile::pcx(h, hostile::runs(1000, 0xAA)));
    testing_support::init_image_data(data);
    data.alloc_pixels = [](uint32_t n) -> glib::RGB32* {
      asked = n;
      return TestAllocator::alloc(n);
    };
    EXPECT_FALSE(pcx::LoadImageFile(path.c_str(), data));
    EXPECT_EQ(asked, uint64_t{claim.width} * claim.height);
    EXPECT_EQ(data.images.count, 0u);
  }
}

// Two DCX files for the sweep: pages of the 1-bit and 8-bit layouts, and pages of the 8-bit
// layout with its trailer, of 16 colours in four planes and of 24 bits.
Bytes small_dcx() {
  using hostile::pcx;
  using hostile::runs;
  return hostile::dcx({hostile::small_8bit(3, 2),
                       pcx(hostile::with_size(4, 2, 1, 1, 1), runs(2, 0x90)),
                       hostile::small_8bit(2, 5)});
}
Bytes layouts_dcx() {
  using load_fixtures::Page;
  Page four{.width = 9, .height = 3, .bits = 1, .planes = 4};
  for (int i = 0; i < 16; ++i) {
    four.colormap[3 * i] = static_cast<uint8_t>(16 * i);
    four.colormap[3 * i + 1] = static_cast<uint8_t>(255 - 16 * i);
    four.colormap[3 * i + 2] = static_cast<uint8_t>(i + 1);
  }
  return load_fixtures::dcx_file({
      load_fixtures::page({.width = 5, .height = 2}, {{1, 2, 0xC5, 4, 5}, {6, 6, 6, 6, 6}},
                          load_fixtures::trailer()),
      load_fixtures::page(
          four, std::vector<Bytes>(3, Bytes{0xA5, 0x80, 0x0F, 0x00, 0xFF, 0x80, 0x33, 0x00})),
      load_fixtures::page({.width = 3, .height = 2, .planes = 3},
                          {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}}),
  });
}

// Every truncation and every single-byte and single-bit change of small files of each layout:
// no read or write outside a buffer (the sanitizer build and the guards), every appended image
// fully written and never more images than buffers asked for, for a single image false exactly
// when the header is cut, and each file whole loads all its pages.
TEST_F(Hostile, MutationAndTruncationSweep) {
  using hostile::Header;
  using hostile::pcx;
  using hostile::runs;
  Header four = hostile::with_size(11, 3, 1, 4, 2);
  for (int i = 0; i < 48; ++i) four.colormap[i] = static_cast<uint8_t>(i * 5);
  struct File {
    Bytes bytes;
    uint32_t pages;
    bool dcx;
  };
  const std::vector<File> files = {
      {pcx(hostile::with_size(13, 4, 1, 1, 2), runs(8, 0x5A)), 1, false},
      {pcx(four, hostile::cat({runs(10, 0x0F), runs(14, 0xC3)})), 1, false},
      {hostile::small_8bit(7, 3), 1, false},
      {pcx(hostile::with_size(5, 3, 8, 3, 5), hostile::cat({runs(20, 9), runs(25, 0xC7)})), 1,
       false},
      {pcx(hostile::with_size(9, 2, 2, 1, 3), runs(6, 0x1B)), 1, false},
      {small_dcx(), 3, true},
      {layouts_dcx(), 3, true},
  };
  auto load = [&](const Bytes& bytes, bool& result) {
    TestAllocator::reset();
    TestAllocator::max_pixels = 1u << 22;
    glib::ImageData data;
    testing_support::init_image_data(data);
    pcx::ByteSource source(bytes.data(), bytes.size());
    result = pcx::LoadImage(source, data);
    expect_fully_written(data);
    EXPECT_TRUE(TestAllocator::check_guards());
    EXPECT_LE(data.images.count, TestAllocator::calls);
    for (uint32_t k = 0; k < data.images.count; ++k) EXPECT_NE(data.images.at(k).pixels, nullptr);
    return data.images.count;
  };
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE("file " + std::to_string(f));
    const Bytes& original = files[f].bytes;
    bool result = false;
    EXPECT_EQ(load(original, result), files[f].pages);
    EXPECT_TRUE(result);
    for (size_t cut = 0; cut < original.size(); ++cut) {
      const uint32_t images = load(Bytes(original.begin(), original.begin() + cut), result);
      if (!files[f].dcx) {
        EXPECT_EQ(result, cut >= 128) << "cut at " << cut;
        EXPECT_EQ(images, cut >= 128 ? 1u : 0u) << "cut at " << cut;
      }
    }
    for (size_t at = 0; at < original.size(); ++at) {
      const uint8_t b = original[at];
      std::vector<uint8_t> values = {static_cast<uint8_t>(~b), 0, 255};
      for (int bit = 0; bit < 8; ++bit) values.push_back(static_cast<uint8_t>(b ^ (1 << bit)));
      for (const uint8_t v : values) {
        Bytes mutated = original;
        mutated[at] = v;
        load(mutated, result);
      }
    }
  }
}

// Found by fuzzing: a DCX table with no 0 entry, megabytes long, took minutes to read while
// its storage grew by 32 entries at a time (82 s for 4 MiB).
TEST_F(Hostile, LongTableWithoutZeroIsReadInAMoment) {
  Bytes file = hostile::dcx_raw({});
  file.resize(file.size() + (size_t{4} << 20), 0x01);
  glib::ImageData data;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(load_file(file, data));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(data.images.count, 0u);
  EXPECT_EQ(TestAllocator::calls, 0u);
}

// Found by fuzzing: an image of one dark colour saved at 1 bit read back white, since its only
// colour took palette index 0, which the 1-bit layout shows as white.
TEST_F(Hostile, OneDarkColourAtOneBitReadsBackDark) {
  for (const uint8_t level : {0, 60, 200, 255}) {
    SCOPED_TRACE(static_cast<int>(level));
    glib::ImageData source;
    glib::ImageDesc& image = testing_support::add_image(source, 5, 42);
    for (uint32_t i = 0; i < 5 * 42; ++i)
      image.pixels[i] = testing_support::rgb(level, level, level);
    glib::PCXSave options;
    options.bits_per_pixel = 1;
    const std::string path = dir_.file("dark.pcx");
    ASSERT_TRUE(pcx::SaveImage(path.c_str(), source, &options));

    TestAllocator::reset();
    glib::ImageData loaded;
    testing_support::init_image_data(loaded);
    ASSERT_TRUE(pcx::LoadImageFile(path.c_str(), loaded));
    ASSERT_EQ(loaded.images.count, 1u);
    const uint32_t want = level < 128 ? hostile::kBlack : hostile::kWhite;
    for (uint32_t i = 0; i < 5 * 42; ++i)
      ASSERT_EQ(pixel_value(loaded.images.data[0].pixels[i]), want);
  }
}

}  // namespace
