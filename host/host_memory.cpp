#include "host/host_memory.h"

#include <algorithm>

#include "platform/posix/pixel_frame.h"

namespace pcxtool {

namespace {
thread_local HostMemory* current = nullptr;
}

void set_host_memory(HostMemory* memory) { current = memory; }

glib::RGB32* alloc_pixels_wide(uint64_t pixel_count) noexcept {
  HostMemory* m = current;
  if (m == nullptr) return nullptr;
  if (pixel_count > m->max_pixels) {
    m->refused_pixels = pixel_count;
    m->refused_over_limit = true;
    return nullptr;
  }
  try {
    m->handed_out.reserve(m->handed_out.size() + 1);
  } catch (...) {
    m->refused_pixels = pixel_count;
    m->refused_no_memory = true;
    return nullptr;
  }
  // pixel_count is at most max_pixels here, so the byte count cannot wrap.
  const uint64_t bytes = pixel_count * sizeof(glib::RGB32);
  glib::RGB32* pixels = bytes > m->map_above_bytes
                            ? platform::alloc_mapped_pixels(pixel_count, nullptr)
                            : platform::alloc_heap_pixels(pixel_count);
  if (pixels == nullptr) {
    m->refused_pixels = pixel_count;
    m->refused_no_memory = true;
    return nullptr;
  }
  m->handed_out.push_back(pixels);
  return pixels;
}

glib::RGB32* alloc_pixels(uint32_t pixel_count) noexcept { return alloc_pixels_wide(pixel_count); }

void adopt_buffers(glib::ImageData& data, uint32_t first) noexcept {
  HostMemory* m = current;
  if (m == nullptr) return;
  auto& out = m->handed_out;
  for (uint32_t i = first; i < data.images.count; ++i) {
    glib::ImageDesc& image = data.images.data[i];
    const auto it = std::find(out.begin(), out.end(), image.pixels);
    if (image.pixels != nullptr && it != out.end()) {
      image.owns_pixels = 1;
      out.erase(it);
    }
  }
  for (glib::RGB32* pixels : out) platform::release_pixel_frame(pixels);
  out.clear();
}

}  // namespace pcxtool
