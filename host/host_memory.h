// Pixel buffers the tool hands to the module: heap buffers, or file-backed mapped buffers
// above a size, both framed so that glib::ImageDesc can release them; a limit per image and a
// budget for the whole run.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "pcxfilter/records.h"

namespace pcxtool {

// Why the last request was refused.
enum class Refusal {
  none,
  over_limit,   // the image alone is above max_pixels
  over_budget,  // the images of the run together would pass max_total_pixels
  no_memory,    // the heap or the address space gave no buffer
  no_temp_dir,  // the backing file of a mapped buffer could not be made (errno in refused_errno)
  no_space,     // the backing file could not be given its disk space
};

struct HostMemory {
  uint64_t max_pixels = uint64_t{1} << 28;         // larger requests are refused
  uint64_t max_total_pixels = uint64_t{1} << 28;   // all buffers of the run together
  uint64_t map_above_bytes = uint64_t{512} << 20;  // larger buffers are mapped from a file

  // Pixels of the buffers handed out and not given back.
  uint64_t used_pixels = 0;

  // What went wrong with the last refused request, for the message.
  Refusal refused = Refusal::none;
  uint64_t refused_pixels = 0;
  uint64_t refused_total_pixels = 0;  // over_budget: what the run would have held with it
  int refused_errno = 0;

  // Buffers handed out and not yet owned by a record, with their pixel counts.
  std::unordered_map<glib::RGB32*, uint64_t> handed_out;
};

// Makes `memory` the context of alloc_pixels on this thread (the callback has no context
// argument). Null clears it.
void set_host_memory(HostMemory* memory);

// The alloc_pixels callback: a framed buffer of `pixel_count` pixels, or null.
glib::RGB32* alloc_pixels(uint32_t pixel_count) noexcept;
// The same for the tool's own readers, with a 64-bit count.
glib::RGB32* alloc_pixels_wide(uint64_t pixel_count) noexcept;

// True when a request of `pixel_count` pixels would pass the limits; records the refusal as
// alloc_pixels_wide would. Lets a reader refuse before it allocates anything else.
bool over_limits(uint64_t pixel_count) noexcept;

// After a load: the records of data.images from `first` on that hold a buffer the tool handed
// out take ownership of it; buffers handed out but held by no record are released.
void adopt_buffers(glib::ImageData& data, uint32_t first) noexcept;

// Releases the buffer a record owns and gives its pixels back to this thread's budget, so that
// pages dropped during a run (a failed read, a finished file of a batch) make room for others.
void release_image(glib::ImageDesc& image) noexcept;

// Heap buffers of at least this many bytes start on a boundary of this size and are advised
// to the kernel for huge pages.
inline constexpr uint64_t kHugePage = uint64_t{2} << 20;

// A heap buffer whose frame starts on a 2 MiB boundary, released by the usual rule; and a
// mapped one from an unnamed file in `directory`, its disk space reserved up front. Null on
// failure (errno tells why; ENOSPC when the disk space cannot be had).
glib::RGB32* alloc_aligned_heap_pixels(uint64_t pixel_count) noexcept;
glib::RGB32* alloc_reserved_mapped_pixels(uint64_t pixel_count, const char* directory) noexcept;

}  // namespace pcxtool
