// A host that hands the module's quantizer a palette of its own (pcxfilter/kestra_palette.h),
// found through the module's handle as a host that dlopens the module finds it: the saved
// pages hold that palette in its order, with the indices it implies.
#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pcxfilter/kestra_palette.h"
#include "support/module_host.h"
#include "support/pcx_oracle.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::add_image;
using testing_support::read_file;
using testing_support::rgb;
using testing_support::TempDir;
using testing_support::TestAllocator;

// A palette of `n` entries with two colours repeated (entry 5 as entry 2, entry 9 as entry 7).
std::vector<glib::RGB24> game_palette(unsigned n) {
  std::vector<glib::RGB24> p(n);
  for (unsigned i = 0; i < n; ++i) {
    p[i] = glib::RGB24{uint8_t(i * 7 + 3), uint8_t(255 - i), uint8_t(i * 53)};
  }
  if (n > 9) {
    p[5] = p[2];
    p[9] = p[7];
  }
  return p;
}

uint32_t key(const glib::RGB24& e) { return e.red << 16 | e.green << 8 | e.blue; }

// What an 8-bit page file holds: its trailer palette and its indices.
struct Page8 {
  std::vector<uint32_t> palette;  // 0xRRGGBB
  Bytes indices;
};
Page8 page8(const Bytes& file, uint32_t width, uint32_t height) {
  Page8 out;
  EXPECT_EQ(file.at(3), 8);
  EXPECT_EQ(file.at(65), 1);
  const size_t trailer = file.size() - 768;
  EXPECT_EQ(file.at(trailer - 1), pcx_oracle::kTrailerMarker);
  for (size_t i = 0; i < 256; ++i) {
    const size_t at = trailer + 3 * i;
    out.palette.push_back(uint32_t(file[at]) << 16 | file[at + 1] << 8 | file[at + 2]);
  }
  const Bytes coded(file.begin() + 128, file.begin() + static_cast<long>(trailer - 1));
  size_t at = 0;
  const uint16_t line = pcx_oracle::le16(file, 66);
  for (uint32_t y = 0; y < height; ++y) {
    const Bytes row = pcx_oracle::expand(coded, at, line);
    out.indices.insert(out.indices.end(), row.begin(), row.begin() + width);
  }
  return out;
}

class GivenPalette : public testing::Test {
 protected:
  void SetUp() override {
    set_ = host_.find<KestraSetPalettesFn>("kestra_set_palettes");
    clear_ = host_.find<KestraClearPalettesFn>("kestra_clear_palettes");
    ASSERT_NE(set_, nullptr);
    ASSERT_NE(clear_, nullptr);
  }
  void TearDown() override {
    clear_();
    TestAllocator::release_all();
  }

  bool set(const std::vector<glib::RGB24>& p, int transparent = kKestraNoTransparency,
           const Bytes* indices = nullptr, uint32_t width = 0, uint32_t height = 0) {
    const KestraPalette page{p.data(),    unsigned(p.size()),
                             transparent, indices != nullptr ? indices->data() : nullptr,
                             width,       height};
    return set_(&page, 1) == 1;
  }

  Bytes save(glib::ImageData& data, uint32_t bits, bool dither,
             uint32_t format = glib::kFormatPcx) {
    glib::PCXSave options(format);
    options.bits_per_pixel = bits;
    options.quantizer_switch = dither ? 1 : 0;
    const std::string path = dir_.file(format == glib::kFormatDcx ? "out.dcx" : "out.pcx");
    EXPECT_TRUE(host_.save_image_data(path.c_str(), &data, &options));
    return read_file(path);
  }

  testing_support::ModuleHost host_;
  TempDir dir_;
  KestraSetPalettesFn set_ = nullptr;
  KestraClearPalettesFn clear_ = nullptr;
};

// Pixels of palette colours only, drawn from the given indices (repeated colours included).
TEST_F(GivenPalette, PaletteColoursKeepOrderAndIndices) {
  struct Case {
    const char* name;
    unsigned entries;
    bool hand_indices;
    bool dither;
    bool one_other;  // the last pixel of a colour outside the palette: the whole mapping runs
  };
  const Case cases[] = {
      {"256 entries, lowest index for repeats", 256, false, false, false},
      {"256 entries, the host's indices", 256, true, false, false},
      {"256 entries, the host's indices, another colour", 256, true, false, true},
      {"256 entries, the host's indices, dithering", 256, true, true, false},
      {"256 entries, the host's indices, dithering, another colour", 256, true, true, true},
      {"200 entries (the rest unused)", 200, true, true, false},
      {"16 entries", 16, true, false, false},
      {"16 entries, lowest index, another colour", 16, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<glib::RGB24> p = game_palette(c.entries);
    glib::ImageData data;
    testing_support::init_image_data(data);
    glib::ImageDesc& image = add_image(data, 37, 19);
    std::mt19937 gen(c.entries);
    Bytes indices(37 * 19);
    for (size_t i = 0; i < indices.size(); ++i) {
      // Only every other entry is used, the repeated ones (2 and 5, 7 and 9) among them.
      indices[i] = uint8_t(i < 4 ? Bytes{2, 5, 7, 9}[i] : (gen() % c.entries) & ~1u);
      image.pixels[i] = rgb(p[indices[i]].red, p[indices[i]].green, p[indices[i]].blue);
    }
    const size_t last = indices.size() - 1;
    if (c.one_other) image.pixels[last] = rgb(1, 2, 3);
    ASSERT_TRUE(set(p, kKestraNoTransparency, c.hand_indices ? &indices : nullptr, 37, 19));
    const Bytes file = save(data, 8, c.dither);
    Page8 page = page8(file, 37, 19);
    for (unsigned i = 0; i < 256; ++i) {
      EXPECT_EQ(page.palette[i], i < c.entries ? key(p[i]) : 0u) << "entry " << i;
    }
    Bytes want = indices;
    if (!c.hand_indices) {
      for (uint8_t& i : want) i = i == 5 ? 2 : i == 9 ? 7 : i;
    }
    if (c.one_other) {
      EXPECT_LT(page.indices[last], c.entries);
      want[last] = page.indices[last];
    }
    EXPECT_EQ(page.indices, want);
  }
}

// Colours outside the palette: each to its nearest entry, or diffused; none to the
// transparent index except its own colour.
TEST_F(GivenPalette, OtherColoursGoToNearestOrAreDiffused) {
  const std::vector<glib::RGB24> p = game_palette(32);
  const int transparent = 3;
  glib::ImageData data;
  testing_support::init_image_data(data);
  glib::ImageDesc& image = add_image(data, 64, 40);
  std::mt19937 gen(7);
  const size_t n = 64 * 40;
  for (size_t i = 0; i < n; ++i) {
    image.pixels[i] = rgb(uint8_t(gen()), uint8_t(gen()), uint8_t(gen()));
  }
  // The transparent entry's own colour, and a colour right beside it.
  image.pixels[0] = rgb(p[3].red, p[3].green, p[3].blue);
  image.pixels[1] = rgb(p[3].red, p[3].green, uint8_t(p[3].blue ^ 1));
  image.pixels[2] = rgb(p[20].red, p[20].green, p[20].blue);

  auto distance = [](const glib::RGB24& e, const glib::RGB32& q) {
    const int dr = e.red - q.red, dg = e.green - q.green, db = e.blue - q.blue;
    return dr * dr + dg * dg + db * db;
  };
  for (const bool dither : {false, true}) {
    SCOPED_TRACE(dither ? "dithered" : "nearest");
    ASSERT_TRUE(set(p, transparent));
    const Page8 page = page8(save(data, 8, dither), 64, 40);
    EXPECT_EQ(page.indices[0], transparent);
    EXPECT_EQ(page.indices[2], 20);
    for (size_t i = 1; i < n; ++i) {
      ASSERT_LT(page.indices[i], 32) << i;
      ASSERT_NE(page.indices[i], transparent) << i;
      ASSERT_NE(page.indices[i], 5) << "a repeat of entry 2, at " << i;
      if (dither) continue;
      int best = 1 << 30;
      for (int e = 0; e < 32; ++e) {
        if (e != transparent) best = std::min(best, distance(p[size_t(e)], image.pixels[i]));
      }
      ASSERT_EQ(distance(p[page.indices[i]], image.pixels[i]), best) << i;
    }
    if (dither) {
      // Diffusion keeps the local average: the mean colour of the page stays near the image's.
      double want = 0, got = 0;
      for (size_t i = 0; i < n; ++i) {
        want += image.pixels[i].red;
        got += p[page.indices[i]].red;
      }
      EXPECT_NEAR(got / double(n), want / double(n), 4.0);
    }
  }
}

// Page n of a save uses palette n; pages past the last use the last; clearing gives the
// quantizer's own palette again.
TEST_F(GivenPalette, PagesOfAMultiPageSaveAndClearing) {
  const std::vector<glib::RGB24> first = game_palette(16);
  std::vector<glib::RGB24> second = first;
  std::reverse(second.begin(), second.end());
  glib::ImageData data;
  testing_support::init_image_data(data);
  for (int page = 0; page < 3; ++page) {
    glib::ImageDesc& image = add_image(data, 9, 4);
    for (size_t i = 0; i < 36; ++i)
      image.pixels[i] = rgb(first[i % 3].red, first[i % 3].green, first[i % 3].blue);
  }
  const KestraPalette pages[] = {{first.data(), 16, kKestraNoTransparency, nullptr, 0, 0},
                                 {nullptr, 0, kKestraNoTransparency, nullptr, 0, 0},
                                 {second.data(), 16, kKestraNoTransparency, nullptr, 0, 0}};
  ASSERT_EQ(set_(pages, 3), 1);
  add_image(data, 9, 4);  // a fourth page, past the last palette
  for (size_t i = 0; i < 36; ++i) data.images.data[3].pixels[i] = data.images.data[0].pixels[i];
  const std::vector<Bytes> files = pcx_oracle::dcx_pages(save(data, 4, true, glib::kFormatDcx));
  ASSERT_EQ(files.size(), 4u);
  // The second page got the quantizer's own palette: its three colours, then black.
  EXPECT_EQ(files[1][16 + 3 * 15], 0);
  EXPECT_EQ(files[1][17 + 3 * 15], 0);
  for (const size_t page : {size_t{0}, size_t{2}, size_t{3}}) {
    const std::vector<glib::RGB24>& p = page == 0 ? first : second;
    for (size_t i = 0; i < 16; ++i) {
      const uint32_t entry = uint32_t(files[page][16 + 3 * i]) << 16 |
                             files[page][17 + 3 * i] << 8 | files[page][18 + 3 * i];
      EXPECT_EQ(entry, key(p[i])) << "page " << page << " entry " << i;
    }
  }

  clear_();
  const Bytes own = save(data, 4, true, glib::kFormatPcx);
  // Three colours: the quantizer's own palette has only them, the rest black.
  EXPECT_EQ(own[16 + 3 * 15], 0);
  EXPECT_NE(uint32_t(own[16]) << 16 | own[17] << 8 | own[18], key(first[15]));
}

TEST_F(GivenPalette, StateBelongsToTheThreadAndBadPalettesAreRefused) {
  const std::vector<glib::RGB24> p = game_palette(4);
  const std::vector<glib::RGB24> too_many(257);
  const KestraPalette no_count{p.data(), 0, kKestraNoTransparency, nullptr, 0, 0};
  const KestraPalette no_entries{nullptr, 4, kKestraNoTransparency, nullptr, 0, 0};
  EXPECT_EQ(set_(&no_count, 1), 0);
  EXPECT_EQ(set_(&no_entries, 1), 0);
  EXPECT_FALSE(set(too_many));
  EXPECT_FALSE(set(p, 4));
  EXPECT_FALSE(set(p, -2));
  EXPECT_EQ(set_(nullptr, 1), 0);

  ASSERT_TRUE(set(p));
  glib::ImageData data;
  testing_support::init_image_data(data);
  glib::ImageDesc& image = add_image(data, 4, 1);
  for (uint32_t i = 0; i < 4; ++i) image.pixels[i] = rgb(uint8_t(10 * i), 200, 100);
  Bytes elsewhere;
  std::thread other([&] { elsewhere = save(data, 8, false); });
  other.join();
  const Page8 theirs = page8(elsewhere, 4, 1);
  EXPECT_EQ(theirs.palette[0], 0x00C864u);  // the image's own colours
  const Page8 ours = page8(save(data, 8, false), 4, 1);
  EXPECT_EQ(ours.palette[3], key(p[3]));
}

}  // namespace
