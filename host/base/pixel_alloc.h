// The plain pixel allocators our hosts share (pcxtool, the gdk-pixbuf loader, the tests and
// the benchmarks): buffers framed as pcxfilter/pixel_frame.h says, so that a record releases
// them.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pcxfilter/pixel_frame.h"

namespace pcxhost {

// A heap buffer of `pixel_count` pixels, or null when it cannot be had.
inline glib::RGB32* alloc_heap_pixels(uint64_t pixel_count) noexcept {
  size_t bytes = 0;
  if (!glib::frame_bytes(pixel_count, glib::kHeapFrameSize, &bytes)) return nullptr;
  auto* block = static_cast<uint8_t*>(::operator new(bytes, std::nothrow));
  if (block == nullptr) return nullptr;
  return glib::frame_heap_block(block);
}

// A buffer mapped from a new private file in `directory` (TMPDIR or /tmp when null), or null.
inline glib::RGB32* alloc_mapped_pixels(uint64_t pixel_count, const char* directory) noexcept {
  size_t bytes = 0;
  if (!glib::frame_bytes(pixel_count, glib::kMappedFrameSize, &bytes)) return nullptr;
  if (directory == nullptr || *directory == '\0') {
    directory = std::getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp";
  }
  char path[glib::kFramePathSize];
  const int n = std::snprintf(path, sizeof path, "%s/pixels-XXXXXX", directory);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
  const int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    unlink(path);
    return nullptr;
  }
  void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    close(fd);
    unlink(path);
    return nullptr;
  }
  return glib::frame_mapped_block(static_cast<uint8_t*>(view), path, fd);
}

}  // namespace pcxhost
