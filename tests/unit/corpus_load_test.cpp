// Loads every PCX/DCX file of the shared corpus and compares the pixels with the reference
// table made by tests/reference/make_reference.py from Pillow, ImageMagick, netpbm and the
// decodings shipped with the files (the table says which reader each file follows and why).
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/loader.h"
#include "support/test_support.h"

namespace {

using testing_support::TestAllocator;

struct PageRef {
  uint32_t width = 0, height = 0;
  std::string hash;  // "-" when not pinned
};
struct FileRef {
  bool ok = false;
  std::string reader, note;
  std::vector<PageRef> pages;
};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

std::map<std::string, FileRef> reference_table() {
  std::ifstream in(std::string(PCX_SOURCE_DIR) + "/tests/reference/corpus.tsv");
  std::map<std::string, FileRef> table;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line);
    if (f.size() != 10) {
      ADD_FAILURE() << "bad reference line: " << line;
      continue;
    }
    FileRef& ref = table[f[0]];
    ref.ok = f[2] == "ok";
    ref.reader = f[6];
    ref.note = f[9];
    if (ref.ok)
      ref.pages.push_back(
          {static_cast<uint32_t>(std::stoul(f[3])), static_cast<uint32_t>(std::stoul(f[4])), f[5]});
  }
  return table;
}

// The hash of make_reference.py: sum of byte[i] x K^(i+1) mod 2^64 over the red, green and
// blue bytes of every pixel, plus the number of bytes.
std::string pixel_hash(const glib::ImageDesc& image) {
  constexpr uint64_t kMultiplier = 0x100000001B3ull;
  uint64_t h = 0, power = 1;
  const size_t n = static_cast<size_t>(image.width) * image.height;
  for (size_t i = 0; i < n; ++i) {
    for (uint8_t v : {image.pixels[i].red, image.pixels[i].green, image.pixels[i].blue}) {
      power *= kMultiplier;
      h += v * power;
    }
  }
  h += 3 * n;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// The same hash over the fourth byte of every pixel.
std::string fourth_byte_hash(const glib::ImageDesc& image) {
  constexpr uint64_t kMultiplier = 0x100000001B3ull;
  uint64_t h = 0, power = 1;
  const size_t n = static_cast<size_t>(image.width) * image.height;
  for (size_t i = 0; i < n; ++i) {
    power *= kMultiplier;
    h += image.pixels[i].fourth * power;
  }
  h += n;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::set<std::string> corpus_images() {
  std::set<std::string> files;
  for (const auto& row : testing_support::corpus_manifest()) {
    if (row.at("kind") == "pcx" || row.at("kind") == "dcx") files.insert(row.at("file"));
  }
  return files;
}

TEST(Corpus, EveryFileMatchesItsReference) {
  PCX_SKIP_WITHOUT_CORPUS();
  const auto images = corpus_images();
  ASSERT_FALSE(images.empty()) << "no PCX or DCX file in " << testing_support::corpus_dir();
  const auto table = reference_table();
  for (const std::string& name : images) {
    SCOPED_TRACE(name);
    const auto it = table.find(name);
    ASSERT_NE(it, table.end()) << "not in tests/reference/corpus.tsv: rerun make_reference.py";
    const FileRef& ref = it->second;
    TestAllocator::reset();
    glib::ImageData data;
    testing_support::init_image_data(data);
    const std::string path = testing_support::corpus_dir() + "/" + name;
    EXPECT_EQ(pcx::LoadImageFile(path.c_str(), data), ref.ok) << ref.note;
    EXPECT_TRUE(TestAllocator::check_guards());
    if (!ref.ok) {
      EXPECT_EQ(data.images.count, 0u);
      EXPECT_EQ(TestAllocator::calls, 0u) << "failed pages must fail before allocating";
      continue;
    }
    ASSERT_EQ(data.images.count, ref.pages.size());
    for (uint32_t i = 0; i < data.images.count; ++i) {
      const glib::ImageDesc& image = data.images.at(i);
      const PageRef& page = ref.pages[i];
      EXPECT_EQ(image.width, page.width) << "page " << i;
      EXPECT_EQ(image.height, page.height) << "page " << i;
      if (page.hash != "-" && image.width == page.width && image.height == page.height) {
        EXPECT_EQ(pixel_hash(image), page.hash) << "page " << i << ", reference " << ref.reader;
      }
    }
  }
  TestAllocator::reset();
}

TEST(Corpus, FourPlaneFilesCarryTheirFourthPlane) {
  // Files of 8 bits in 4 planes: the fourth byte of each pixel is the fourth plane, which is
  // the alpha of the PNG shipped beside each file (ImageMagick's `-alpha extract` agrees).
  struct Case {
    const char* name;
    const char* hash;  // pixel_hash's sum over the PNG's alpha bytes
  };
  const Case cases[] = {{"kimageformats/rgba.pcx", "c6693b578c7349d6"},
                        {"kimageformats/dice_rgba.pcx", "c3aed212811aa665"}};
  PCX_SKIP_WITHOUT_CORPUS();
  const auto images = corpus_images();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (images.count(c.name) == 0) {
      ADD_FAILURE() << "not in the corpus";
      continue;
    }
    TestAllocator::reset();
    glib::ImageData data;
    testing_support::init_image_data(data);
    const std::string path = testing_support::corpus_dir() + "/" + c.name;
    ASSERT_TRUE(pcx::LoadImageFile(path.c_str(), data));
    ASSERT_EQ(data.images.count, 1u);
    EXPECT_EQ(fourth_byte_hash(data.images.at(0)), c.hash);
  }
  TestAllocator::reset();
}

}  // namespace
