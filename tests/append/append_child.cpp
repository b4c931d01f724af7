// Appends `count` generated 24-bit images to the file at `target`; exits 0 when the append
// succeeded. The kill test runs it and kills it at random moments.
//   append_child <target> <count> <width> <height>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/appender.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s target count width height\n", argv[0]);
    return 2;
  }
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t width = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const uint32_t height = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  std::vector<std::vector<glib::RGB32>> pixels(count);
  glib::ImageData data;
  for (uint32_t i = 0; i < count; ++i) {
    pixels[i].resize(size_t{width} * height);
    for (size_t p = 0; p < pixels[i].size(); ++p) {
      pixels[i][p] = glib::RGB32{static_cast<uint8_t>(p / width + i), static_cast<uint8_t>(p % 97),
                                 static_cast<uint8_t>(i * 40), 0};
    }
    glib::ImageDesc image;
    image.pixels = pixels[i].data();
    image.width = width;
    image.height = height;
    if (!data.images.append(image)) return 3;
  }
  glib::PCXSave options(glib::kFormatDcx);
  options.bits_per_pixel = 24;
  return pcx::AppendPages(argv[1], data, options) ? 0 : 1;
}
