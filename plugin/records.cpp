#include "plugin/records.h"

#include "platform/posix/pixel_frame.h"

namespace glib {

void ImageDesc::release() noexcept {
  if (owns_pixels == 0 || pixels == nullptr) return;
  platform::release_pixel_frame(pixels);
  pixels = nullptr;
}

}  // namespace glib
