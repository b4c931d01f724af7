// Loads a file through the filter module as a host would and writes the first image's pixels
// as they come from the module (bytes blue, green, red, fourth), for comparisons with what
// gdk-pixbuf shows. Prints "WIDTH HEIGHT" and exits 0, or exits 1 when the module gives no
// image.
//
// Usage: pixbuf_module_dump MODULE FILE OUT
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "host/base/pixel_alloc.h"
#include "pcxfilter/filter_api.h"

namespace {

glib::RGB32* first = nullptr;

glib::RGB32* alloc(uint32_t count) noexcept {
  glib::RGB32* p = pcxhost::alloc_heap_pixels(count);
  if (first == nullptr) first = p;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODULE FILE OUT\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto load = reinterpret_cast<LoadImageDataFn>(dlsym(module, "LoadImageData"));
  if (load == nullptr) return 2;
  glib::ImageData data;
  data.alloc_pixels = &alloc;
  try {
    load(argv[2], &data);
  } catch (...) {
  }
  if (data.images.count == 0 || data.images.data[0].pixels != first) {
    std::puts("no image");
    return 1;
  }
  for (uint32_t i = 0; i < data.images.count; ++i) data.images.data[i].owns_pixels = 1;
  const glib::ImageDesc& image = data.images.data[0];
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) return 2;
  const size_t bytes = size_t{image.width} * image.height * 4;
  const bool written = std::fwrite(image.pixels, 1, bytes, out) == bytes;
  if (std::fclose(out) != 0 || !written) return 2;
  std::printf("%u %u\n", image.width, image.height);
  return 0;
}
