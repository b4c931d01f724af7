// Fixtures of the format tests: a scratch folder, the tool's allocator set up, and small
// images written with the formats' own encoders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/base/host_memory.h"
#include "host/formats/image_read.h"

namespace format_tests {

// Pixels as red, green, blue, alpha bytes, row after row.
struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> px;
  uint8_t* at(uint32_t x, uint32_t y) { return &px[(static_cast<size_t>(y) * width + x) * 4]; }
};
Rgba pattern(uint32_t width, uint32_t height, bool alpha);

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  static std::vector<uint8_t> bytes_of(const std::string& file);
  // Reads with read_image after sniffing the file; expects the sniffed format.
  pcxtool::ReadResult read(const std::string& file, pcxtool::Format expected,
                           std::string* error = nullptr);

  pcxtool::HostMemory memory_;
  glib::ImageData data_;
  pcxtool::ReadHooks hooks_;
  std::string dir_;
};

// Expects page `i` of data to hold the colour at (x, y), within `tolerance` per channel.
::testing::AssertionResult pixel_is(const glib::ImageData& data, uint32_t page, uint32_t x,
                                    uint32_t y, uint8_t r, uint8_t g, uint8_t b, int tolerance = 0);

void write_jpeg(const std::string& path, const Rgba& image, int quality, bool grey, int dpi,
                bool progressive = false);
void write_jpeg_cmyk(const std::string& path, uint32_t width, uint32_t height,
                     const uint8_t cmyk[4]);

// A GIF frame: its rectangle, indexes (width x height), disposal and transparent index.
struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indexes;
  int disposal = 0;
  int transparent = -1;
  bool interlace = false;
};
// Global palette of r,g,b triples (a power of two entries).
void write_gif(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
               const std::vector<GifFrame>& frames);

void write_webp_lossless(const std::string& path, const Rgba& image);
void write_webp_animation(const std::string& path, const std::vector<Rgba>& frames);

}  // namespace format_tests
