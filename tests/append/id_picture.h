// A small picture that tells a number: every appended page of the concurrency test carries
// its own, so that the result shows which appends arrived and how often.
#pragma once

#include <cstdint>
#include <vector>

#include "pcxfilter/records.h"

namespace testing_support {

inline constexpr uint32_t kIdPictureWidth = 24;
inline constexpr uint32_t kIdPictureHeight = 6;

inline std::vector<glib::RGB32> id_picture(uint32_t id) {
  std::vector<glib::RGB32> pixels(kIdPictureWidth * kIdPictureHeight);
  for (uint32_t p = 0; p < pixels.size(); ++p) {
    pixels[p] = glib::RGB32{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(p * 11), 0};
  }
  return pixels;
}

}  // namespace testing_support
