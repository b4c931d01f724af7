// Saving a list as a PCX or DCX file: the choice between the two, the page table written twice,
// the type test of the options, append_mode without a file, and every failure row, including
// the refusals that must leave an existing file alone and the writes that fail.
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/page_writer.h"
#include "codec/saver.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::add_image;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::rgb;
using testing_support::TempDir;
using testing_support::write_file;

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

struct Saver {
  TempDir dir;
  std::string path = dir.file("out.pcx");
  glib::ImageData data;
  glib::PCXSave options;

  Saver(uint32_t images, uint32_t bits = 8, uint32_t format = glib::kFormatPcx) {
    testing_support::init_image_data(data);
    options.format_id = format;
    options.bits_per_pixel = bits;
    std::mt19937 gen(images);
    for (uint32_t i = 0; i < images; ++i) {
      // Sizes differ from page to page so that wrong offsets cannot pass by chance.
      glib::ImageDesc& image = add_image(data, 40 + 13 * i, 30 + 7 * i, 200.0 + i, 100.0);
      for (size_t p = 0; p < size_t{image.width} * image.height; ++p) {
        image.pixels[p] = rgb(static_cast<uint8_t>(gen() % 8 * 30), static_cast<uint8_t>(p),
                              static_cast<uint8_t>(i * 40));
      }
    }
  }
  ~Saver() {
    for (uint32_t i = 0; i < data.images.count; ++i) data.images.data[i].release();
  }
  bool save() { return pcx::SaveImage(path.c_str(), data, &options); }
  // Page `index` as the page writer writes it on its own.
  Bytes page(uint32_t index) {
    Bytes out;
    pcx::ByteSink sink(&out);
    EXPECT_TRUE(pcx::WritePcxPage(sink, data, options, index));
    sink.flush();
    return out;
  }
};

struct Cancel {
  static inline int calls = 0;
  static inline int cancel_at_call = 0;
  static bool callback(glib::ProgressInfo* info) {
    ++calls;
    return !(calls == cancel_at_call && info->current > 0);
  }
};

TEST(SaveImage, OneImageOfFormatSevenIsASinglePcx) {
  Saver s(1);
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(s.path), s.page(0));
}

TEST(SaveImage, DcxTablesHoldThePageOffsets) {
  struct Case {
    uint32_t images, format;
  };
  const Case cases[] = {
      {1, glib::kFormatDcx}, {2, glib::kFormatPcx}, {3, glib::kFormatPcx}, {3, glib::kFormatDcx}};
  for (const Case& c : cases) {
    Saver s(c.images, 8, c.format);
    ASSERT_TRUE(s.save());
    const Bytes file = read_file(s.path);
    const size_t table = 4 * (c.images + 2);
    ASSERT_GE(file.size(), table);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0xB1, 0x68, 0xDE, 0x3A}));
    EXPECT_EQ(le32(file, table - 4), 0u);
    size_t expected_offset = table;
    for (uint32_t i = 0; i < c.images; ++i) {
      const Bytes page = s.page(i);
      ASSERT_EQ(le32(file, 4 + 4 * i), expected_offset) << c.images << " page " << i;
      ASSERT_LE(expected_offset + page.size(), file.size());
      EXPECT_EQ(Bytes(file.begin() + expected_offset, file.begin() + expected_offset + page.size()),
                page);
      // Every page carries the resolution of the first image.
      EXPECT_EQ(file[expected_offset + 12], 200);
      expected_offset += page.size();
    }
    EXPECT_EQ(file.size(), expected_offset) << "the file ends with the last page";
  }
}

TEST(SaveImage, EmptyLists) {
  {
    Saver s(0, 8, glib::kFormatDcx);
    ASSERT_TRUE(s.save());
    EXPECT_EQ(read_file(s.path), (Bytes{0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0}));
  }
  Saver s(0, 8, glib::kFormatPcx);
  try {
    s.save();
    FAIL() << "no exception";
  } catch (const gen::genlib_out_of_range& e) {
    EXPECT_EQ(e.index, 0u);
    EXPECT_EQ(e.size, 0u);
  }
  ASSERT_TRUE(file_exists(s.path)) << "the file was created before the page writer threw";
  EXPECT_TRUE(read_file(s.path).empty());
}

TEST(SaveImage, OptionsMustBePcxSave) {
  Saver s(1);
  glib::PCXInfo info(glib::kFormatPcx);
  info.bits_per_pixel = 8;
  info.append_mode = 1;
  glib::BaseFormatDesc base(glib::kFormatPcx);
  base.bits_per_pixel = 8;
  EXPECT_FALSE(pcx::SaveImage(s.path.c_str(), s.data, &info));
  EXPECT_FALSE(pcx::SaveImage(s.path.c_str(), s.data, &base));
  EXPECT_FALSE(pcx::SaveImage(s.path.c_str(), s.data, nullptr));
  EXPECT_FALSE(file_exists(s.path));
  EXPECT_EQ(info.append_mode, 1) << "append_mode untouched when the options are refused";

  // A type derived from PCXSave is a PCXSave.
  struct HostSave : glib::PCXSave {
    int extra = 5;
  } derived;
  derived.bits_per_pixel = 24;
  EXPECT_TRUE(pcx::SaveImage(s.path.c_str(), s.data, &derived));
}

TEST(SaveImage, AppendWithoutAFileWritesANewOneAndClearsTheFlag) {
  Saver s(2, 24);
  s.options.append_mode = 1;
  ASSERT_TRUE(s.save());
  EXPECT_EQ(s.options.append_mode, 0);
  const Bytes file = read_file(s.path);
  EXPECT_EQ(le32(file, 0), 987654321u);
  EXPECT_EQ(le32(file, 4), 16u);
}

TEST(SaveImage, CancelInTheSecondOfThreePagesLeavesZeroOffsets) {
  Saver s(0, 24);
  // Pages large enough for in-between reports.
  for (uint32_t i = 0; i < 3; ++i) {
    glib::ImageDesc& image = add_image(s.data, 640, 480);
    for (size_t p = 0; p < 640 * 480; ++p) image.pixels[p] = rgb(static_cast<uint8_t>(p), 1, 2);
  }
  const Bytes first = s.page(0);
  s.data.progress = &Cancel::callback;
  Cancel::calls = 0;
  Cancel::cancel_at_call = 6 + 3;  // page 1: -1, 1, 121, 241, 361, -2; page 2: -1, 1, 121
  EXPECT_FALSE(s.save());
  const Bytes file = read_file(s.path);
  ASSERT_GT(file.size(), 20u + first.size() + 128u);
  EXPECT_EQ(le32(file, 0), 987654321u);
  for (size_t at = 4; at < 20; at += 4) EXPECT_EQ(le32(file, at), 0u);
  EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 20 + first.size()), first);
  // The second page has its header and the 120 rows before the cancelled report.
  EXPECT_EQ(file[20 + first.size()], 10);
  EXPECT_LT(file.size(), 20u + 2 * first.size());
}

TEST(SaveImage, UnwritableImagesLeaveAnExistingFileUntouched) {
  struct Case {
    const char* name;
    uint32_t images, bits;
    bool big, null_pixels;
  };
  const Case cases[] = {
      {"2 bits", 1, 2, false, false},
      {"16 bits in a DCX", 3, 16, false, false},
      {"too wide", 1, 8, true, false},
      {"no pixels in the last page", 3, 24, false, true},
  };
  for (const Case& c : cases) {
    Saver s(c.images, c.bits);
    if (c.big) add_image(s.data, 70000, 1);
    if (c.null_pixels) {
      glib::ImageDesc& last = s.data.images.data[c.images - 1];
      last.release();
      last.pixels = nullptr;
    }
    const Bytes old = {1, 2, 3, 4, 5};
    write_file(s.path, old);
    EXPECT_FALSE(s.save()) << c.name;
    EXPECT_EQ(read_file(s.path), old) << c.name;
  }
}

TEST(SaveImage, FailedWritesAreReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  for (const uint32_t images : {1u, 3u}) {
    Saver s(images, 24);
    s.path = "/dev/full";
    EXPECT_FALSE(s.save()) << images;
  }
  Saver s(1);
  s.path = s.dir.file("no/such/folder/out.pcx");
  EXPECT_FALSE(s.save());
}

TEST(SaveImage, ExceptionFromTheHostLeavesWhatWasWritten) {
  Saver s(0, 8);
  glib::ImageDesc& image = add_image(s.data, 640, 480);
  for (size_t p = 0; p < 640 * 480; ++p) image.pixels[p] = rgb(static_cast<uint8_t>(p), 1, 2);
  s.data.progress = [](glib::ProgressInfo* info) -> bool {
    if (info->current == 121) throw std::runtime_error("host");
    return true;
  };
  EXPECT_THROW(s.save(), std::runtime_error);
  const Bytes file = read_file(s.path);
  ASSERT_GT(file.size(), 128u) << "header and the first rows were flushed on the way out";
  EXPECT_EQ(file[0], 10);
}

}  // namespace
