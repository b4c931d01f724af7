// Files written by netpbm's ppmtopcx in each layout it can make decode to the source pixels.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/loader.h"
#include "support/test_support.h"

namespace {

using testing_support::TestAllocator;

struct Layout {
  const char* name;
  const char* options;
  uint32_t colours;  // 0: any colour
  uint8_t bits, planes;
};

constexpr Layout kLayouts[] = {
    {"1 bit", "-planes 1", 2, 1, 1},        {"2 bits packed", "-packed", 4, 2, 1},
    {"4 bits packed", "-packed", 16, 4, 1}, {"2 planes", "-planes 2", 4, 1, 2},
    {"3 planes", "-planes 3", 8, 1, 3},     {"4 planes", "-planes 4", 16, 1, 4},
    {"8 bits", "-8bit", 200, 8, 1},         {"24 bits", "-24bit", 0, 8, 3},
};
constexpr uint32_t kWidths[] = {1, 7, 8, 9, 31, 641};
constexpr uint32_t kHeight = 20;

bool have_ppmtopcx() { return std::system("command -v ppmtopcx >/dev/null 2>&1") == 0; }

// A picture of `colours` distinct colours (black and white for two) as RGB bytes.
std::vector<uint8_t> picture(uint32_t width, uint32_t colours, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> palette;
  if (colours == 2) palette = {0x000000, 0xFFFFFF};
  while (palette.size() < colours) {
    const uint32_t c = random() & 0xFFFFFF;
    bool fresh = true;
    for (uint32_t p : palette) fresh = fresh && p != c;
    if (fresh) palette.push_back(c);
  }
  std::vector<uint8_t> rgb;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t c =
          colours == 0 ? random() & 0xFFFFFF : palette[(x * 7 + y * 3 + (x * y) % 5) % colours];
      rgb.push_back(static_cast<uint8_t>(c >> 16));
      rgb.push_back(static_cast<uint8_t>(c >> 8));
      rgb.push_back(static_cast<uint8_t>(c));
    }
  }
  return rgb;
}

TEST(Ppmtopcx, EveryLayoutAndWidthDecodesToTheSource) {
  if (!have_ppmtopcx()) GTEST_SKIP() << "netpbm's ppmtopcx is not installed";
  testing_support::TempDir dir;
  uint32_t seed = 1;
  for (const Layout& layout : kLayouts) {
    for (uint32_t width : kWidths) {
      SCOPED_TRACE(std::string(layout.name) + ", width " + std::to_string(width));
      const std::vector<uint8_t> rgb = picture(width, layout.colours, seed++);
      std::vector<uint8_t> ppm;
      const std::string head =
          "P6\n" + std::to_string(width) + " " + std::to_string(kHeight) + "\n255\n";
      ppm.assign(head.begin(), head.end());
      ppm.insert(ppm.end(), rgb.begin(), rgb.end());
      testing_support::write_file(dir.file("in.ppm"), ppm);
      const std::string command = std::string("ppmtopcx ") + layout.options + " " +
                                  dir.file("in.ppm") + " > " + dir.file("out.pcx") + " 2>/dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      const std::vector<uint8_t> pcx = testing_support::read_file(dir.file("out.pcx"));
      ASSERT_GT(pcx.size(), 128u);
      ASSERT_EQ(pcx[3], layout.bits) << "ppmtopcx chose another layout";
      ASSERT_EQ(pcx[65], layout.planes) << "ppmtopcx chose another layout";

      TestAllocator::reset();
      glib::ImageData data;
      testing_support::init_image_data(data);
      ASSERT_TRUE(pcx::LoadImageFile(dir.file("out.pcx").c_str(), data));
      ASSERT_EQ(data.images.count, 1u);
      const glib::ImageDesc& image = data.images.at(0);
      ASSERT_EQ(image.width, width);
      ASSERT_EQ(image.height, kHeight);
      uint32_t wrong = 0;
      for (size_t i = 0; i < static_cast<size_t>(width) * kHeight; ++i) {
        const glib::RGB32 p = image.pixels[i];
        if (p.red != rgb[3 * i] || p.green != rgb[3 * i + 1] || p.blue != rgb[3 * i + 2] ||
            p.fourth != 0) {
          if (wrong++ == 0) ADD_FAILURE() << "first wrong pixel " << i;
        }
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_TRUE(TestAllocator::check_guards());
    }
  }
  TestAllocator::reset();
}

}  // namespace
