// Pixel buffers framed the way the host's allocator frames them.
//
// Every buffer is preceded by a 4-byte marker. A heap buffer is one block that starts at the
// marker (first byte 0). A mapped buffer is a view of a file that starts 272 bytes in front of
// the pixels with the NUL-terminated path of the backing file (260 bytes) and two 32-bit
// handles (on Linux the first is the file descriptor, the second is unused and 0), then the
// marker (first byte 1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/pixel.h"

namespace platform {

inline constexpr size_t kFramePathSize = 260;
inline constexpr size_t kHeapFrameSize = 4;
inline constexpr size_t kMappedFrameSize = kFramePathSize + 4 + 4 + 4;

// A heap buffer of `pixel_count` pixels, or null when it cannot be had.
glib::RGB32* alloc_heap_pixels(uint64_t pixel_count) noexcept;

// A buffer mapped from a new private file in `directory` (TMPDIR or /tmp when null), or null.
glib::RGB32* alloc_mapped_pixels(uint64_t pixel_count, const char* directory) noexcept;

// True when the frame in front of `pixels` is a mapped one.
bool is_mapped_frame(const glib::RGB32* pixels) noexcept;

// Releases a framed buffer by its marker: a heap block is returned to the heap; a mapped view is
// unmapped, its handles closed and its backing file deleted when it may be written.
void release_pixel_frame(glib::RGB32* pixels) noexcept;

}  // namespace platform
