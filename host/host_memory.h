// Pixel buffers the tool hands to the module: heap buffers, or file-backed mapped buffers
// above a size, both framed so that glib::ImageDesc can release them; and a pixel limit.
#pragma once

#include <cstdint>
#include <vector>

#include "plugin/records.h"

namespace pcxtool {

struct HostMemory {
  uint64_t max_pixels = uint64_t{1} << 28;         // larger requests are refused
  uint64_t map_above_bytes = uint64_t{512} << 20;  // larger buffers are mapped from a file

  // What went wrong with the last refused request, for the message.
  uint64_t refused_pixels = 0;
  bool refused_over_limit = false;
  bool refused_no_memory = false;

  // Buffers handed out and not yet owned by a record.
  std::vector<glib::RGB32*> handed_out;
};

// Makes `memory` the context of alloc_pixels on this thread (the callback has no context
// argument). Null clears it.
void set_host_memory(HostMemory* memory);

// The alloc_pixels callback: a framed buffer of `pixel_count` pixels, or null.
glib::RGB32* alloc_pixels(uint32_t pixel_count) noexcept;
// The same for the tool's own readers, with a 64-bit count.
glib::RGB32* alloc_pixels_wide(uint64_t pixel_count) noexcept;

// After a load: the records of data.images from `first` on that hold a buffer the tool handed
// out take ownership of it; buffers handed out but held by no record are released.
void adopt_buffers(glib::ImageData& data, uint32_t first) noexcept;

}  // namespace pcxtool
