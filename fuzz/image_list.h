// Building host image lists for the saving targets, and comparing loaded images with them.
#pragma once

#include <cstdint>

#include "fuzz/fuzz_host.h"
#include "pcxfilter/records.h"

namespace fuzz {

// Appends a width x height image that owns a heap buffer and returns its pixels.
glib::RGB32* add_owned_image(glib::ImageData& data, uint32_t width, uint32_t height,
                             double x_dpi = 72.0, double y_dpi = 72.0);

// The colour a saved pixel must read back as: its red, green and blue, or their integer mean
// in all three when the page was written in grey levels; the fourth byte 0.
inline glib::RGB32 expected_colour(const glib::RGB32& p, bool grey) {
  if (!grey) return glib::RGB32{p.blue, p.green, p.red, 0};
  const auto q = static_cast<uint8_t>((p.red + p.green + p.blue) / 3);
  return glib::RGB32{q, q, q, 0};
}

// Aborts unless `loaded` has the size of `source` and every pixel is expected_colour().
void require_same_image(const glib::ImageDesc& loaded, const glib::ImageDesc& source, bool grey,
                        const char* what);

}  // namespace fuzz
