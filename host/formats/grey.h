// Grey levels from colour: Rec. 601 luma.
#pragma once

#include <cstdint>

#include "pcxfilter/records.h"

namespace pcxtool {

// Y = 0.299 R + 0.587 G + 0.114 B rounded to the nearest integer, in exact integer arithmetic.
inline uint8_t luma(uint8_t red, uint8_t green, uint8_t blue) {
  return static_cast<uint8_t>((299u * red + 587u * green + 114u * blue + 500u) / 1000u);
}

// Turns every pixel of the page into its luma (red = green = blue = Y); the fourth byte stays.
void to_grey(glib::ImageDesc& page);

}  // namespace pcxtool
