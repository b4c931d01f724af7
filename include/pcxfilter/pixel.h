// Pixel and palette entry types shared by the host, its runtime library and filter modules.
#pragma once

#include <cstdint>

namespace glib {

// One pixel: bytes in memory order blue, green, red, and a fourth byte. The loader sets it to 0,
// except for images of 8 bits in 4 planes, where it holds the fourth plane (transparency).
struct RGB32 {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t fourth;
};

// One palette entry of the colour quantizer: blue, green, red.
struct RGB24 {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
};

static_assert(sizeof(RGB32) == 4 && alignof(RGB32) == 1);
static_assert(sizeof(RGB24) == 3 && alignof(RGB24) == 1);

}  // namespace glib
