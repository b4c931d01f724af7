// Every layout as a file on disk, made at test time by the tests' oracle from a known picture,
// read through the loaded module as a host reads it: GetFileInfo gives the figures and
// LoadImageData the picture, alone and as pages of one DCX file. Odd widths and padded lines
// of every layout are among them, so a tree without the shared corpus still checks each one.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/module_host.h"
#include "support/pcx_oracle.h"
#include "support/test_support.h"

namespace {

using pcx_oracle::Bytes;
using testing_support::TestAllocator;

struct Layout {
  const char* name;
  uint8_t bits, planes;
  uint16_t width, bytes_per_line;
};

// One to four planes of 1 bit, 2 and 4 bits packed, 8 bits with the trailer, 24 and 32 bits;
// each at the smallest BytesPerLine and padded.
constexpr Layout kLayouts[] = {
    {"1 bit", 1, 1, 13, 2},
    {"1 bit, padded", 1, 1, 13, 4},
    {"1 bit in 2 planes", 1, 2, 10, 2},
    {"1 bit in 3 planes", 1, 3, 9, 2},
    {"1 bit in 4 planes (16 colours)", 1, 4, 11, 2},
    {"1 bit in 4 planes, padded", 1, 4, 9, 4},
    {"2 bits", 2, 1, 7, 2},
    {"2 bits, padded", 2, 1, 7, 4},
    {"4 bits", 4, 1, 5, 3},
    {"4 bits, padded", 4, 1, 5, 4},
    {"8 bits with trailer", 8, 1, 7, 7},
    {"8 bits with trailer, padded", 8, 1, 7, 8},
    {"8 bits in 3 planes", 8, 3, 5, 5},
    {"8 bits in 3 planes, padded", 8, 3, 5, 6},
    {"8 bits in 4 planes", 8, 4, 3, 3},
    {"8 bits in 4 planes, padded", 8, 4, 3, 4},
};
constexpr uint16_t kHeight = 4;

uint32_t colours(const Layout& l) { return 1u << (l.bits * l.planes); }

// The picture: a palette index, or for 8 bits in several planes one byte a plane.
uint8_t sample(uint32_t x, uint32_t y, uint32_t plane, uint32_t count) {
  return static_cast<uint8_t>((x * 5 + y * 3 + x * y + plane * 77) % count);
}

// Colormap entry i: (16 i + 3, 255 - 16 i, 7 i + 1); trailer entry i: (i, 255 - i, 7 i).
pcx_oracle::Header header_of(const Layout& l) {
  pcx_oracle::Header h;
  h.size(l.width, kHeight).layout(l.bits, l.planes, l.bytes_per_line);
  for (int i = 0; i < 16; ++i) {
    h.colormap[3 * i] = static_cast<uint8_t>(16 * i + 3);
    h.colormap[3 * i + 1] = static_cast<uint8_t>(255 - 16 * i);
    h.colormap[3 * i + 2] = static_cast<uint8_t>(7 * i + 1);
  }
  return h;
}
Bytes trailer_palette() {
  Bytes p;
  for (int i = 0; i < 256; ++i) {
    p.insert(p.end(),
             {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(7 * i)});
  }
  return p;
}

uint32_t value(uint8_t r, uint8_t g, uint8_t b, uint8_t fourth = 0) {
  return b | (g << 8) | (r << 16) | (static_cast<uint32_t>(fourth) << 24);
}

// The scan lines of the picture: each plane BytesPerLine bytes, pixels from the top bit down;
// the bits and bytes of the padding are set, since a reader must not look at them.
std::vector<Bytes> lines_of(const Layout& l) {
  std::vector<Bytes> lines;
  for (uint32_t y = 0; y < kHeight; ++y) {
    Bytes line;
    for (uint32_t plane = 0; plane < l.planes; ++plane) {
      Bytes bytes(l.bytes_per_line, 0xFF);
      if (l.bits == 8) {
        for (uint32_t x = 0; x < l.width; ++x) {
          bytes[x] = l.planes == 1 ? sample(x, y, 0, 256) : sample(x, y, plane, 256);
        }
      } else {
        for (uint32_t x = 0; x < l.width; ++x) {
          const uint32_t index = sample(x, y, 0, colours(l));
          // Packed: the whole index; in planes: bit `plane` of it.
          const uint32_t v = l.planes == 1 ? index : (index >> plane) & 1;
          const uint32_t bit = x * l.bits;
          const uint32_t shift = 8 - l.bits - bit % 8;
          const uint8_t mask = static_cast<uint8_t>(((1u << l.bits) - 1) << shift);
          bytes[bit / 8] = static_cast<uint8_t>((bytes[bit / 8] & ~mask) | (v << shift));
        }
      }
      line.insert(line.end(), bytes.begin(), bytes.end());
    }
    lines.push_back(line);
  }
  return lines;
}

Bytes file_of(const Layout& l) {
  const bool trailer = l.bits == 8 && l.planes == 1;
  return pcx_oracle::page(header_of(l), lines_of(l),
                          trailer ? pcx_oracle::trailer(12, trailer_palette()) : Bytes{});
}

// What the host must get: black and white at 1 bit, the Colormap as stored up to 16 colours,
// the trailer at 8 bits, the planes' bytes at 24 and 32 bits (the fourth in the fourth byte).
std::vector<uint32_t> picture_of(const Layout& l) {
  const pcx_oracle::Header h = header_of(l);
  const Bytes trailer = trailer_palette();
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < l.width; ++x) {
      if (l.bits == 8 && l.planes >= 3) {
        out.push_back(value(sample(x, y, 0, 256), sample(x, y, 1, 256), sample(x, y, 2, 256),
                            l.planes == 4 ? sample(x, y, 3, 256) : 0));
        continue;
      }
      const uint32_t index = sample(x, y, 0, l.bits == 8 ? 256 : colours(l));
      if (l.bits == 1 && l.planes == 1) {
        out.push_back(index != 0 ? 0xFFFFFFu : 0u);
      } else {
        const uint8_t* rgb = l.bits == 8 ? &trailer[3 * index] : &h.colormap[3 * index];
        out.push_back(value(rgb[0], rgb[1], rgb[2]));
      }
    }
  }
  return out;
}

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
