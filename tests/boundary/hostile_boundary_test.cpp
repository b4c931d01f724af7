// Hostile input through the real boundary: a host dlopens the module, hands it the crafted
// files of the hostile table through LoadImageData and GetFileInfo with a guarding allocator,
// and checks the outcomes, the guards, and that a descriptor always comes back.
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "hostile/cases.h"
#include "support/module_host.h"
#include "support/test_support.h"

namespace {

using testing_support::TestAllocator;

class HostileBoundary : public ::testing::Test {
 protected:
  void SetUp() override { TestAllocator::reset(); }
  void TearDown() override { TestAllocator::reset(); }
  std::string put(const hostile::Bytes& bytes) {
    const std::string path = dir_.file("input");
    testing_support::write_file(path, bytes);
    return path;
  }
  testing_support::ModuleHost module_;
  testing_support::TempDir dir_;
};

TEST_F(HostileBoundary, LoadImageDataGivesEachOutcome) {
  for (const hostile::Case& c : hostile::load_cases()) {
    SCOPED_TRACE(c.name);
    TestAllocator::reset();
    const std::string path = put(c.bytes);
    glib::ImageData data;
    testing_support::init_image_data(data);
    EXPECT_EQ(module_.load_image_data(path.c_str(), &data), c.load.result);
    ASSERT_EQ(data.images.count, c.load.images);
    EXPECT_EQ(TestAllocator::calls, c.load.allocs);
    EXPECT_TRUE(TestAllocator::check_guards());
    if (c.load.images > 0) {
      EXPECT_EQ(data.images.data[0].width, c.load.width);
      EXPECT_EQ(data.images.data[0].height, c.load.height);
    }
  }
}

// Probing reads one header and walks the table: whatever the file, the descriptor is handed
// out, and tables pointing anywhere never make it read a header from the wrong place.
TEST_F(HostileBoundary, GetFileInfoOnEveryCraftedFile) {
  struct Probe {
    const char* name;
    bool result;
    uint32_t format_id, pages;
  };
  const Probe expected[] = {
      {"dcx-entry-beyond-end", false, 8, 1},       {"dcx-entry-2-pow-31", false, 8, 1},
      {"dcx-entry-all-ones", false, 8, 1},         {"dcx-entry-points-into-table", false, 8, 1},
      {"dcx-second-entry-beyond-end", true, 8, 3}, {"dcx-table-without-0", true, 8, 33},
      {"dcx-table-cut-short", false, 8, 1},        {"dcx-3000-entries-one-page", true, 8, 3000},
      {"dcx-first-entry-0", true, 8, 0},           {"dcx-signature-only", true, 8, 0},
      {"window-wraps-horizontally", true, 7, 1},   {"empty-file", false, 7, 1},
      {"header-cut-short", false, 7, 1},           {"manufacturer-9", false, 7, 1},
  };
  size_t matched = 0;
  for (const hostile::Case& c : hostile::load_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = put(c.bytes);
    glib::BaseFormatDesc* desc = nullptr;
    const bool result = module_.get_file_info(path.c_str(), 0, &desc);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(typeid(*desc), typeid(glib::PCXInfo));
    EXPECT_EQ(desc->file_size, c.bytes.size());
    for (const Probe& p : expected) {
      if (c.name != p.name) continue;
      ++matched;
      EXPECT_EQ(result, p.result);
      EXPECT_EQ(desc->format_id, p.format_id);
      EXPECT_EQ(desc->pages, p.pages);
    }
    delete desc;
  }
  EXPECT_EQ(matched, std::size(expected)) << "a probe row names no crafted file";
}

TEST_F(HostileBoundary, RefusedAndAbsurdPixelBuffers) {
  // A host that refuses every buffer, and one that refuses 65,535 x 65,535 pixels.
  glib::ImageData data;
  testing_support::init_image_data(data);
  TestAllocator::refuse = true;
  EXPECT_FALSE(module_.load_image_data(put(hostile::small_8bit()).c_str(), &data));
  EXPECT_EQ(data.images.count, 0u);

  TestAllocator::reset();
  hostile::Header h = hostile::with_size(65535, 65535, 8, 1, 65535);
  hostile::Bytes claim = hostile::pcx(h, hostile::runs(30000, 1));
  claim.resize(1024 + 128);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(module_.load_image_data(put(claim).c_str(), &data));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  EXPECT_EQ(TestAllocator::calls, 1u);
  EXPECT_EQ(data.images.count, 0u);
}

// Found by fuzzing, through the exported functions: one dark colour saved at 1 bit.
TEST_F(HostileBoundary, OneDarkColourAtOneBitReadsBackDark) {
  glib::ImageData source;
  glib::ImageDesc& image = testing_support::add_image(source, 7, 3);
  for (uint32_t i = 0; i < 21; ++i) image.pixels[i] = testing_support::rgb(20, 10, 30);
  glib::PCXSave options;
  options.bits_per_pixel = 1;
  const std::string path = dir_.file("dark.pcx");
  ASSERT_TRUE(module_.save_image_data(path.c_str(), &source, &options));
  glib::ImageData loaded;
  testing_support::init_image_data(loaded);
  ASSERT_TRUE(module_.load_image_data(path.c_str(), &loaded));
  ASSERT_EQ(loaded.images.count, 1u);
  for (uint32_t i = 0; i < 21; ++i) {
    EXPECT_EQ(testing_support::pixel_value(loaded.images.data[0].pixels[i]), 0u);
  }
}

}  // namespace
