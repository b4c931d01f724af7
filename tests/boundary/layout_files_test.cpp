// Every layout as a file on disk, made at test time by the tests' oracle from a known picture,
// read through the loaded module as a host reads it: GetFileInfo gives the figures and
// LoadImageData the picture, alone and as pages of one DCX file. Odd widths and padded lines
// of every layout are among them, so a tree without the shared corpus still checks each one.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/layout_files.h"
#include "support/module_host.h"
#include "support/pcx_oracle.h"
#include "support/test_support.h"

namespace {

using pcx_oracle::Bytes;
using testing_support::TestAllocator;

using layout_files::file_of;
using layout_files::kHeight;
using layout_files::kLayouts;
using layout_files::Layout;
using layout_files::picture_of;

class LayoutFiles : public ::testing::Test {
 protected:
  void SetUp() override { TestAllocator::reset(); }
  void TearDown() override {
    EXPECT_TRUE(TestAllocator::check_guards());
    TestAllocator::reset();
  }
  std::string put(const std::string& name, const Bytes& bytes) {
    testing_support::write_file(dir_.file(name), bytes);
    return dir_.file(name);
  }
  void expect_figures(const std::string& path, uint32_t format, const Layout& first, uint32_t pages,
                      size_t size) {
    glib::BaseFormatDesc* desc = nullptr;
    EXPECT_TRUE(module_.get_file_info(path.c_str(), 0, &desc));
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->format_id, format);
    EXPECT_EQ(desc->width, first.width);
    EXPECT_EQ(desc->height, kHeight);
    EXPECT_EQ(desc->bits_per_pixel, uint32_t{first.bits} * first.planes);
    EXPECT_EQ(desc->pages, pages);
    EXPECT_EQ(desc->file_size, size);
    delete desc;
  }
  static void expect_picture(const glib::ImageDesc& image, const Layout& l) {
    ASSERT_EQ(image.width, l.width);
    ASSERT_EQ(image.height, kHeight);
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < uint32_t{l.width} * kHeight; ++i) {
      got.push_back(testing_support::pixel_value(image.pixels[i]));
    }
    EXPECT_EQ(got, picture_of(l));
  }
  testing_support::ModuleHost module_;
  testing_support::TempDir dir_;
};

TEST_F(LayoutFiles, EachLayoutAloneGivesItsFiguresAndPicture) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    TestAllocator::reset();
    const Bytes bytes = file_of(l);
    const std::string path = put("layout.pcx", bytes);
    expect_figures(path, glib::kFormatPcx, l, 1, bytes.size());
    glib::ImageData data;
    testing_support::init_image_data(data);
    ASSERT_TRUE(module_.load_image_data(path.c_str(), &data));
    ASSERT_EQ(data.images.count, 1u);
    expect_picture(data.images.data[0], l);
  }
}

TEST_F(LayoutFiles, EveryLayoutAsPagesOfOneDcx) {
  std::vector<Bytes> pages;
  for (const Layout& l : kLayouts) pages.push_back(file_of(l));
  const Bytes bytes = pcx_oracle::dcx(pages);
  const std::string path = put("layouts.dcx", bytes);
  expect_figures(path, glib::kFormatDcx, kLayouts[0], static_cast<uint32_t>(pages.size()),
                 bytes.size());
  glib::ImageData data;
  testing_support::init_image_data(data);
  ASSERT_TRUE(module_.load_image_data(path.c_str(), &data));
  ASSERT_EQ(data.images.count, pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(kLayouts[i].name);
    expect_picture(data.images.data[i], kLayouts[i]);
  }
}

}  // namespace
