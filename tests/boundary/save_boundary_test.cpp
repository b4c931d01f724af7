// Saving through the real boundary: a host loads the module, builds its own glib::PCXSave (its
// own type information, compiled apart from the module) and saves; loading the file again
// through the module gives back what each layout keeps.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/module_host.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::add_image;
using testing_support::file_exists;
using testing_support::pixel_value;
using testing_support::read_file;
using testing_support::rgb;
using testing_support::TempDir;
using testing_support::TestAllocator;

using Picture = std::vector<uint32_t>;  // 0xRRGGBB per pixel

// How the loaded picture must look for a saved one.
enum class Expect { kExact, kGrey, kBilevel };

class ModuleSave : public testing::Test {
 protected:
  void TearDown() override { TestAllocator::release_all(); }

  struct Loaded {
    bool ok = false;
    std::vector<Picture> pictures;
    std::vector<glib::ImageDesc> images;
  };
  Loaded load(const std::string& path) {
    glib::ImageData data;
    testing_support::init_image_data(data);
    Loaded out;
    out.ok = host_.load_image_data(path.c_str(), &data);
    for (uint32_t i = 0; i < data.images.count; ++i) {
      out.pictures.push_back(picture_of(data.images.data[i]));
      out.images.push_back(data.images.data[i]);
    }
    return out;
  }

  static Picture picture_of(const glib::ImageDesc& image) {
    Picture out(size_t{image.width} * image.height);
    for (size_t p = 0; p < out.size(); ++p) out[p] = pixel_value(image.pixels[p]) & 0xFFFFFF;
    return out;
  }

  static Picture expected(const Picture& in, Expect how) {
    Picture out = in;
    if (how == Expect::kGrey) {
      for (uint32_t& p : out) {
        const uint32_t q = ((p >> 16) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
        p = q << 16 | q << 8 | q;
      }
    } else if (how == Expect::kBilevel) {
      // The lighter of the two colours reads back white, the darker black.
      auto luma = [](uint32_t p) {
        return (p >> 16) * 299 + ((p >> 8) & 0xFF) * 587 + (p & 0xFF) * 114;
      };
      uint32_t light = in.empty() ? 0 : in[0];
      uint32_t dark = light;
      for (uint32_t p : in) {
        if (luma(p) > luma(light)) light = p;
        if (luma(p) < luma(dark)) dark = p;
      }
      for (uint32_t& p : out) p = p == light && light != dark ? 0xFFFFFF : 0x000000;
      if (light == dark) {
        for (uint32_t& p : out) p = 0xFFFFFF;
      }
    }
    return out;
  }

  // An image of `colours` distinct colours (0: random pixels) in a random arrangement.
  static void fill(glib::ImageDesc& image, uint32_t colours, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<glib::RGB32> palette;
    for (uint32_t c = 0; c < colours; ++c) {
      palette.push_back(rgb(static_cast<uint8_t>(c * 37 + seed), static_cast<uint8_t>(c),
                            static_cast<uint8_t>(gen())));
    }
    const size_t n = size_t{image.width} * image.height;
    for (size_t p = 0; p < n; ++p) {
      if (colours == 0) {
        image.pixels[p] = rgb(static_cast<uint8_t>(gen()), static_cast<uint8_t>(gen()),
                              static_cast<uint8_t>(gen()));
      } else {
        // Every colour at least once, then at random.
        image.pixels[p] = palette[p < colours ? p : gen() % colours];
      }
      image.pixels[p].fourth = static_cast<uint8_t>(gen());  // never part of the picture
    }
  }

  testing_support::ModuleHost host_;
  TempDir dir_;
};

TEST_F(ModuleSave, HostMadeOptionsAreRecognisedOthersRefused) {
  glib::ImageData data;
  testing_support::init_image_data(data);
  fill(add_image(data, 5, 5), 0, 1);

  const std::string refused = dir_.file("refused.pcx");
  glib::PCXInfo info(glib::kFormatPcx);
  info.bits_per_pixel = 24;
  glib::BaseFormatDesc base(glib::kFormatPcx);
  base.bits_per_pixel = 24;
  EXPECT_FALSE(host_.save_image_data(refused.c_str(), &data, &info));
  EXPECT_FALSE(host_.save_image_data(refused.c_str(), &data, &base));
  EXPECT_FALSE(file_exists(refused));

  const std::string saved = dir_.file("saved.pcx");
  glib::PCXSave options(glib::kFormatPcx);
  options.bits_per_pixel = 24;
  options.append_mode = 1;  // no file yet: cleared, and a new file is written
  EXPECT_TRUE(host_.save_image_data(saved.c_str(), &data, &options));
  EXPECT_EQ(options.append_mode, 0);
  EXPECT_EQ(read_file(saved).at(0), 10);
}

TEST_F(ModuleSave, RoundTripsKeepWhatEachLayoutHolds) {
  struct Case {
    const char* name;
    uint32_t bits;
    uint32_t colours;  // 0: random pixels
    bool grey;
    Expect expect;
  };
  const Case cases[] = {
      {"24 bits, any picture", 24, 0, false, Expect::kExact},
      {"24 bits grey", 24, 0, true, Expect::kGrey},
      {"8 bits, 256 colours", 8, 256, false, Expect::kExact},
      {"8 bits, 3 colours", 8, 3, false, Expect::kExact},
      {"8 bits grey, 200 colours", 8, 200, true, Expect::kGrey},
      {"4 bits, 16 colours", 4, 16, false, Expect::kExact},
      {"4 bits grey, 11 colours", 4, 11, true, Expect::kGrey},
      {"1 bit, black and white", 1, 0, false, Expect::kBilevel},
      {"1 bit, two colours", 1, 2, false, Expect::kBilevel},
  };
  for (const Case& c : cases) {
    for (const uint32_t format : {glib::kFormatPcx, glib::kFormatDcx}) {
      SCOPED_TRACE(std::string(c.name) + (format == glib::kFormatDcx ? " DCX" : " PCX"));
      glib::ImageData data;
      testing_support::init_image_data(data);
      // A width that is no multiple of 8 checks the padding of every plane.
      glib::ImageDesc& image = add_image(data, 45, 31, 300.0, 150.0);
      if (c.expect == Expect::kBilevel) {
        // Black and white, or two colours of which the first is plainly the lighter.
        const bool bw = c.colours == 0;
        const glib::RGB32 light = bw ? rgb(255, 255, 255) : rgb(200, 180, 40);
        const glib::RGB32 dark = bw ? rgb(0, 0, 0) : rgb(30, 60, 90);
        std::mt19937 gen(2);
        for (size_t p = 0; p < 45 * 31; ++p) image.pixels[p] = gen() % 2 ? light : dark;
      } else {
        fill(image, c.colours, c.bits + c.colours);
      }
      const Picture before = picture_of(image);

      glib::PCXSave options(format);
      options.bits_per_pixel = c.bits;
      options.greyscale = c.grey;
      const std::string path = dir_.file("round.pcx");
      ASSERT_TRUE(host_.save_image_data(path.c_str(), &data, &options));
      const Loaded loaded = load(path);
      ASSERT_TRUE(loaded.ok);
      ASSERT_EQ(loaded.pictures.size(), 1u);
      EXPECT_EQ(loaded.images[0].width, 45u);
      EXPECT_EQ(loaded.images[0].height, 31u);
      EXPECT_EQ(loaded.images[0].x_resolution, 300.0);
      EXPECT_EQ(loaded.images[0].y_resolution, 150.0);
      EXPECT_EQ(loaded.pictures[0], expected(before, c.expect));
    }
  }
}

TEST_F(ModuleSave, DcxOfSeveralPagesLoadsPageByPage) {
  glib::ImageData data;
  testing_support::init_image_data(data);
  std::vector<Picture> before;
  for (uint32_t i = 0; i < 4; ++i) {
    glib::ImageDesc& image = add_image(data, 17 + 9 * i, 5 + 3 * i, i == 0 ? 204.0 : 96.0);
    fill(image, 50 + i, i);
    before.push_back(picture_of(image));
  }
  for (const uint32_t bits : {8u, 24u}) {
    glib::PCXSave options(glib::kFormatPcx);
    options.bits_per_pixel = bits;
    const std::string path = dir_.file("pages.dcx");
    ASSERT_TRUE(host_.save_image_data(path.c_str(), &data, &options));
    const Loaded loaded = load(path);
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(loaded.pictures.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(loaded.pictures[i], before[i]) << bits << " page " << i;
      EXPECT_EQ(loaded.images[i].x_resolution, 204.0) << "every page has the first's resolution";
    }
    glib::BaseFormatDesc* probed = nullptr;
    ASSERT_TRUE(host_.get_file_info(path.c_str(), 0, &probed));
    EXPECT_EQ(probed->format_id, glib::kFormatDcx);
    EXPECT_EQ(probed->pages, 4u);
    EXPECT_EQ(probed->bits_per_pixel, bits);
    delete probed;
  }
}

TEST_F(ModuleSave, RefusedSaveLeavesTheOldFile) {
  glib::ImageData data;
  testing_support::init_image_data(data);
  fill(add_image(data, 8, 8), 0, 3);
  const std::string path = dir_.file("keep.pcx");
  glib::PCXSave good(glib::kFormatPcx);
  good.bits_per_pixel = 24;
  ASSERT_TRUE(host_.save_image_data(path.c_str(), &data, &good));
  const Bytes old = read_file(path);
  glib::PCXSave bad(glib::kFormatPcx);
  bad.bits_per_pixel = 2;
  EXPECT_FALSE(host_.save_image_data(path.c_str(), &data, &bad));
  EXPECT_EQ(read_file(path), old);
}

}  // namespace
