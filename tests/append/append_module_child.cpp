// Loads the filter module as a host does and appends one 24-bit image whose pixels tell
// `id`, once standard input ends (so that a test can start many at the same moment). Exits 0
// when SaveImageData returned true.
//   append_module_child <module> <target> <id>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "append/id_picture.h"
#include "pcxfilter/filter_api.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s module target id\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  auto save = reinterpret_cast<SaveImageDataFn>(dlsym(module, "SaveImageData"));
  if (save == nullptr) return 3;
  const uint32_t id = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  std::vector<glib::RGB32> pixels = testing_support::id_picture(id);
  glib::ImageData data;
  glib::ImageDesc image;
  image.pixels = pixels.data();
  image.width = testing_support::kIdPictureWidth;
  image.height = testing_support::kIdPictureHeight;
  if (!data.images.append(image)) return 3;
  glib::PCXSave options(glib::kFormatDcx);
  options.bits_per_pixel = 24;
  options.append_mode = 1;

  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  const bool ok = save(argv[2], &data, &options);
  dlclose(module);
  return ok ? 0 : 1;
}
