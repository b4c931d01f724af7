// Appending through the real boundary: a host loads the module and saves with append_mode set
// onto copies of PCX and DCX files (its own, the oracle's, and real ones of other writers from
// the corpus); the old pages come back byte for byte and pixel for pixel, the new ones as they
// were saved, and a refused append leaves the file alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/module_host.h"
#include "support/pcx_oracle.h"
#include "support/test_support.h"

namespace {

using pcx_oracle::Bytes;
using pcx_oracle::dcx_pages;
using pcx_oracle::le32;
using testing_support::read_file;
using testing_support::write_file;

bool dir_is_empty(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  int entries = 0;
  while (readdir(dir) != nullptr) ++entries;
  closedir(dir);
  return entries == 2;  // "." and ".."
}

// RGB of every pixel of every image (the fourth byte is not part of a picture).
std::vector<std::vector<uint32_t>> pictures(const glib::ImageData& data) {
  std::vector<std::vector<uint32_t>> out;
  for (uint32_t i = 0; i < data.images.count; ++i) {
    const glib::ImageDesc& image = data.images.data[i];
    std::vector<uint32_t> pixels(size_t{image.width} * image.height);
    for (size_t p = 0; p < pixels.size(); ++p) {
      pixels[p] = testing_support::pixel_value(image.pixels[p]) & 0xFFFFFF;
    }
    out.push_back(std::move(pixels));
  }
  return out;
}

class ModuleAppend : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = dir_.file("tmp");
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = std::make_unique<std::string>(old);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    testing_support::TestAllocator::release_all();
  }

  std::vector<std::vector<uint32_t>> load(const std::string& path, bool expect_ok = true) {
    glib::ImageData data;
    testing_support::init_image_data(data);
    EXPECT_EQ(host_.load_image_data(path.c_str(), &data), expect_ok) << path;
    return pictures(data);
  }

  // Two images of few colours, which every layout keeps exactly: black and white, and a
  // picture of four colours (of black and white too when `bits` is 1).
  void add_images(glib::ImageData& data, uint32_t bits = 24) {
    testing_support::init_image_data(data);
    glib::ImageDesc& sheet = testing_support::add_image(data, 37, 21, 200, 200);
    for (uint32_t p = 0; p < 37 * 21; ++p) {
      sheet.pixels[p] = (p % 37 + p / 37) % 5 == 0 ? testing_support::rgb(0, 0, 0)
                                                   : testing_support::rgb(255, 255, 255);
    }
    glib::ImageDesc& picture = testing_support::add_image(data, 64, 40);
    const glib::RGB32 colours[] = {
        testing_support::rgb(200, 10, 10), testing_support::rgb(10, 200, 10),
        testing_support::rgb(10, 10, 200), testing_support::rgb(0, 0, 0)};
    const glib::RGB32 black_white[] = {testing_support::rgb(0, 0, 0),
                                       testing_support::rgb(255, 255, 255)};
    for (uint32_t p = 0; p < 64 * 40; ++p) {
      const uint32_t index = (p / 64 / 10 + p % 64 / 16) % 4;
      picture.pixels[p] = bits == 1 ? black_white[index % 2] : colours[index];
    }
  }

  void expect_pages_added(const Bytes& old_file, bool dcx, uint32_t bits);

  testing_support::ModuleHost host_;
  testing_support::TempDir dir_;
  std::string tmp_;
  std::unique_ptr<std::string> old_tmpdir_;
};

// Appends two images at `bits` to a copy of `old_file`: the old pages stay byte for byte and
// load as before, the table starts right behind itself, and the new pages load as saved.
void ModuleAppend::expect_pages_added(const Bytes& old_file, bool dcx, uint32_t bits) {
  const std::string source = dir_.file("old");
  const std::string target = dir_.file("target");
  write_file(source, old_file);
  write_file(target, old_file);
  const auto old_pictures = load(source);
  const std::vector<Bytes> old_pages = dcx ? dcx_pages(old_file) : std::vector<Bytes>{old_file};

  glib::ImageData data;
  add_images(data, bits);
  glib::PCXSave options(glib::kFormatPcx);
  options.bits_per_pixel = bits;
  options.append_mode = 1;
  ASSERT_TRUE(host_.save_image_data(target.c_str(), &data, &options));
  EXPECT_EQ(options.append_mode, 1);

  const Bytes result = read_file(target);
  const std::vector<Bytes> pages = dcx_pages(result);
  ASSERT_EQ(pages.size(), old_pages.size() + 2);
  for (size_t i = 0; i < old_pages.size(); ++i) EXPECT_EQ(pages[i], old_pages[i]) << "page " << i;
  EXPECT_EQ(le32(result, 4), 4 * (pages.size() + 2)) << "the first page follows the table";

  glib::BaseFormatDesc* raw = nullptr;
  EXPECT_TRUE(host_.get_file_info(target.c_str(), 0, &raw));
  std::unique_ptr<glib::BaseFormatDesc> info(raw);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->format_id, glib::kFormatDcx);
  EXPECT_EQ(info->pages, pages.size());

  auto want = old_pictures;
  const auto added = pictures(data);
  want.insert(want.end(), added.begin(), added.end());
  EXPECT_EQ(load(target), want);
  EXPECT_TRUE(dir_is_empty(tmp_)) << "temporary files left behind";
}

// PCX and DCX files the module writes in each of its layouts, and a 2-bit PCX it does not
// write (made by the tests' oracle).
TEST_F(ModuleAppend, AddsPagesToFilesOfEveryLayoutAndKeepsTheOldOnes) {
  const struct {
    const char* name;
    uint32_t format, bits;  // of the old file
    uint32_t append_bits;
  } cases[] = {
      {"24-bit PCX", glib::kFormatPcx, 24, 24}, {"24-bit DCX", glib::kFormatDcx, 24, 24},
      {"8-bit DCX", glib::kFormatDcx, 8, 8},    {"4-bit PCX", glib::kFormatPcx, 4, 4},
      {"1-bit DCX", glib::kFormatDcx, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glib::ImageData old_images;
    add_images(old_images, c.bits);
    if (c.format == glib::kFormatPcx) {  // one image, so that the module writes a PCX file
      old_images.images.data[1].release();
      old_images.images.count = 1;
    }
    glib::PCXSave options(c.format);
    options.bits_per_pixel = c.bits;
    const std::string written = dir_.file("written");
    ASSERT_TRUE(host_.save_image_data(written.c_str(), &old_images, &options));
    expect_pages_added(read_file(written), c.format == glib::kFormatDcx, c.append_bits);
  }
  SCOPED_TRACE("2-bit PCX");
  pcx_oracle::Header two_bits;
  two_bits.size(9, 5).layout(2, 1, 4);
  for (int i = 0; i < 12; ++i) two_bits.colormap[i] = static_cast<uint8_t>(60 * i);
  const Bytes line{0x1B, 0xE4, 0x6C, 0x00};
  expect_pages_added(pcx_oracle::page(two_bits, std::vector<Bytes>(5, line)), false, 8);
}

// Files of other writers in the shared corpus.
TEST_F(ModuleAppend, AddsPagesToCorpusFilesAndKeepsTheOldOnes) {
  PCX_SKIP_WITHOUT_CORPUS();
  const struct {
    const char* file;
    bool dcx;
    uint32_t bits;
  } cases[] = {
      {"allegro5/mysha.pcx", false, 24},  {"onyx_image/multipage.dcx", true, 24},
      {"pillow/hopper.dcx", true, 8},     {"allegro5/mask.pcx", false, 4},
      {"imagemagick/input.dcx", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    expect_pages_added(read_file(testing_support::corpus_dir() + "/" + c.file), c.dcx, c.bits);
  }
}

bool cancel_at_first_row(glib::ProgressInfo* info) { return info->current != 1; }

TEST_F(ModuleAppend, RefusedAppendLeavesTheFile) {
  const std::string target = dir_.file("target.dcx");
  glib::ImageData old_images;
  add_images(old_images);
  glib::PCXSave written(glib::kFormatDcx);
  written.bits_per_pixel = 24;
  ASSERT_TRUE(host_.save_image_data(target.c_str(), &old_images, &written));
  const Bytes old_file = read_file(target);
  glib::ImageData data;
  add_images(data);
  glib::ImageDesc& big = testing_support::add_image(data, 400, 400);
  for (uint32_t p = 0; p < 400 * 400; ++p) big.pixels[p] = testing_support::rgb(1, 2, 3);

  glib::PCXSave options(glib::kFormatDcx);
  options.append_mode = 1;
  options.bits_per_pixel = 2;  // no such layout
  write_file(target, old_file);
  EXPECT_FALSE(host_.save_image_data(target.c_str(), &data, &options));
  EXPECT_EQ(read_file(target), old_file);

  options.bits_per_pixel = 24;  // the host cancels in the third new page
  data.progress = cancel_at_first_row;
  EXPECT_FALSE(host_.save_image_data(target.c_str(), &data, &options));
  EXPECT_EQ(read_file(target), old_file);

  write_file(target, {0xB1, 0x68, 0xDE});  // too short to say what it is
  EXPECT_FALSE(host_.save_image_data(target.c_str(), &data, &options));
  EXPECT_EQ(read_file(target), (Bytes{0xB1, 0x68, 0xDE}));
  EXPECT_TRUE(dir_is_empty(tmp_)) << "temporary files left behind";
}

// A DCX file whose table lists its pages in descending order: the append copies each page
// once (the file grows by the new page and its entry, not by copies of the file's end), and
// the old pages still load as before, in table order, with the new one behind them.
TEST_F(ModuleAppend, DescendingTableGrowsByTheNewPageOnly) {
  glib::ImageData pages;
  add_images(pages, 8);
  glib::ImageDesc& third = testing_support::add_image(pages, 30, 20);
  for (uint32_t p = 0; p < 30 * 20; ++p) {
    third.pixels[p] = testing_support::rgb(static_cast<uint8_t>(p), 0, 255);
  }
  glib::PCXSave options(glib::kFormatDcx);
  options.bits_per_pixel = 8;
  const std::string ascending = dir_.file("ascending.dcx");
  ASSERT_TRUE(host_.save_image_data(ascending.c_str(), &pages, &options));
  Bytes old_file = read_file(ascending);
  ASSERT_EQ(le32(old_file, 16), 0u);
  const Bytes offsets(old_file.begin() + 4, old_file.begin() + 16);
  for (int i = 0; i < 3; ++i) {  // entries 1..3 become 3, 2, 1
    std::copy(offsets.begin() + 4 * (2 - i), offsets.begin() + 4 * (3 - i),
              old_file.begin() + 4 + 4 * i);
  }
  const std::string target = dir_.file("target.dcx");
  write_file(target, old_file);
  auto old_pictures = load(ascending);
  std::reverse(old_pictures.begin(), old_pictures.end());

  glib::ImageData data;
  testing_support::init_image_data(data);
  glib::ImageDesc& added = testing_support::add_image(data, 16, 16);
  for (uint32_t p = 0; p < 256; ++p) added.pixels[p] = testing_support::rgb(0, p, 0);
  const std::string alone = dir_.file("alone.pcx");
  options.format_id = glib::kFormatPcx;
  ASSERT_TRUE(host_.save_image_data(alone.c_str(), &data, &options));
  options.append_mode = 1;
  ASSERT_TRUE(host_.save_image_data(target.c_str(), &data, &options));

  const Bytes result = read_file(target);
  EXPECT_EQ(result.size(), old_file.size() + 4 + read_file(alone).size());
  const std::vector<Bytes> now = dcx_pages(result);
  ASSERT_EQ(now.size(), 4u);
  const std::vector<Bytes> before = dcx_pages(read_file(ascending));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(now[i], before[2 - i]) << "page " << i;
  auto want = old_pictures;
  const auto added_pictures = pictures(data);
  want.insert(want.end(), added_pictures.begin(), added_pictures.end());
  EXPECT_EQ(load(target), want);
  EXPECT_TRUE(dir_is_empty(tmp_)) << "temporary files left behind";
}

// Another process holds the file's lock for a while (an append in progress): the append
// waits for it and then adds its pages.
TEST_F(ModuleAppend, WaitsForAnotherAppendToTheSameFile) {
  const std::string target = dir_.file("target.dcx");
  glib::ImageData pages;
  add_images(pages);
  glib::PCXSave options(glib::kFormatDcx);
  options.bits_per_pixel = 24;
  ASSERT_TRUE(host_.save_image_data(target.c_str(), &pages, &options));
  const size_t old_pages = dcx_pages(read_file(target)).size();
  int locked[2];
  ASSERT_EQ(pipe(locked), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open(target.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    if (write(locked[1], "x", 1) != 1) _exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);
  close(locked[0]);
  close(locked[1]);

  glib::ImageData data;
  add_images(data);
  options.append_mode = 1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(host_.save_image_data(target.c_str(), &data, &options));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300))
      << "the append did not wait for the lock";
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(dcx_pages(read_file(target)).size(), old_pages + 2);
}

}  // namespace
