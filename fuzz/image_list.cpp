#include "fuzz/image_list.h"

#include <cstdio>
#include <cstring>

#include "host/base/pixel_alloc.h"

namespace fuzz {

glib::RGB32* add_owned_image(glib::ImageData& data, uint32_t width, uint32_t height, double x_dpi,
                             double y_dpi) {
  glib::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.x_resolution = x_dpi;
  desc.y_resolution = y_dpi;
  desc.pixels = pcxhost::alloc_heap_pixels(uint64_t{width} * height);
  require(desc.pixels != nullptr, "no memory for a source image");
  desc.owns_pixels = 1;
  require(data.images.append(desc), "image list full");
  desc.owns_pixels = 0;  // the list's copy owns the buffer now
  return data.images.data[data.images.count - 1].pixels;
}

void require_same_image(const glib::ImageDesc& loaded, const glib::ImageDesc& source, bool grey,
                        const char* what) {
  if (loaded.width != source.width || loaded.height != source.height) {
    std::fprintf(stderr, "%s: %ux%u read back as %ux%u\n", what, source.width, source.height,
                 loaded.width, loaded.height);
    fail("image size changed");
  }
  const uint64_t n = uint64_t{source.width} * source.height;
  for (uint64_t i = 0; i < n; ++i) {
    const glib::RGB32 want = expected_colour(source.pixels[i], grey);
    const glib::RGB32 got = loaded.pixels[i];
    if (std::memcmp(&want, &got, sizeof want) != 0) {
      std::fprintf(stderr,
                   "%s: pixel %llu (x %llu, y %llu) is %02x%02x%02x%02x, want %02x%02x%02x%02x\n",
                   what, static_cast<unsigned long long>(i),
                   static_cast<unsigned long long>(i % source.width),
                   static_cast<unsigned long long>(i / source.width), got.red, got.green, got.blue,
                   got.fourth, want.red, want.green, want.blue, want.fourth);
      fail("pixels changed");
    }
  }
}

}  // namespace fuzz
