#include "host/formats/grey.h"

namespace pcxtool {

void to_grey(glib::ImageDesc& page) {
  if (page.pixels == nullptr) return;
  const size_t count = static_cast<size_t>(page.width) * page.height;
  for (size_t i = 0; i < count; ++i) {
    glib::RGB32& p = page.pixels[i];
    const uint8_t y = luma(p.red, p.green, p.blue);
    p.red = p.green = p.blue = y;
  }
}

}  // namespace pcxtool
