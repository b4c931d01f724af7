// Types shared by the parts of the colour quantizer (internal; libkestra.so exports only
// glib::Quantize).
#pragma once

#include <cstdint>

namespace glib {
namespace kestra {

// A palette entry while it is being refined, at full precision.
struct Centre {
  float r, g, b;
};

// A colour packed as 0x00RRGGBB.
inline uint32_t pack(unsigned r, unsigned g, unsigned b) { return (r << 16) | (g << 8) | b; }
inline unsigned red_of(uint32_t key) { return key >> 16; }
inline unsigned green_of(uint32_t key) { return (key >> 8) & 0xFFu; }
inline unsigned blue_of(uint32_t key) { return key & 0xFFu; }

// One distinct colour of the image and the number of pixels that have it.
struct WeightedColour {
  uint32_t key;
  uint32_t weight;
};

// A weighted point of colour space: a distinct colour with its pixel count.
struct Point {
  float r, g, b;
  double weight;
};

// Perceived lightness, used to order the two colours of bilevel output.
inline int luma(int r, int g, int b) { return 299 * r + 587 * g + 114 * b; }

// Thrown by the progress reporting when the callback asks to stop.
struct Stopped {};

}  // namespace kestra
}  // namespace glib
