// How pixel buffers are framed, and how a framed buffer is released.
//
// Every buffer is preceded by a 4-byte marker. A heap buffer is one block that starts at the
// marker (first byte 0). A mapped buffer is a view of a file that starts 272 bytes in front of
// the pixels with the NUL-terminated path of the backing file (260 bytes) and two 32-bit
// handles (on Linux the first is the file descriptor, the second is unused and 0), then the
// marker (first byte 1).
//
// A heap block may also start on a larger boundary than operator new gives (a host's huge-page
// buffers). Its marker then reads 0, kAlignedTag, log2 of the boundary, kAlignedTag, and the
// block is returned with the same alignment; it still starts at the marker.
//
// A host allocates its buffers its own way and frames them so; a record releases them by the
// frame (ImageDesc::release).
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "pcxfilter/pixel.h"

namespace glib {

inline constexpr size_t kFramePathSize = 260;
inline constexpr size_t kHeapFrameSize = 4;
inline constexpr size_t kMappedFrameSize = kFramePathSize + 4 + 4 + 4;

// Second and fourth byte of the marker of a heap block allocated with an alignment.
inline constexpr uint8_t kAlignedTag = 0xA7;

// Bytes of a block holding `frame` bytes of frame and `pixel_count` pixels; false when they do
// not fit a size_t.
inline bool frame_bytes(uint64_t pixel_count, size_t frame, size_t* out) noexcept {
  if (pixel_count > (SIZE_MAX - frame) / sizeof(RGB32)) return false;
  *out = frame + static_cast<size_t>(pixel_count) * sizeof(RGB32);
  return true;
}

// Marks the heap block at `block`, allocated with plain operator new, as a heap frame and
// returns its pixels.
inline RGB32* frame_heap_block(uint8_t* block) noexcept {
  std::memset(block, 0, kHeapFrameSize);
  return reinterpret_cast<RGB32*>(block + kHeapFrameSize);
}

// Marks the heap block at `block`, allocated with operator new and `alignment` (a power of
// two), as such a frame.
inline void mark_aligned_heap_frame(uint8_t* block, size_t alignment) noexcept {
  block[0] = 0;
  block[1] = kAlignedTag;
  block[2] = static_cast<uint8_t>(__builtin_ctzll(alignment));
  block[3] = kAlignedTag;
}

// Writes the frame of a mapped buffer at the start of the view `frame` of a file that holds
// the frame and the pixels: the path of the file (empty for a file without a name; at most
// kFramePathSize - 1 bytes, longer paths are cut) and its descriptor. Returns the pixels.
inline RGB32* frame_mapped_block(uint8_t* frame, const char* path, int fd) noexcept {
  std::memset(frame, 0, kFramePathSize);
  const size_t length = strnlen(path, kFramePathSize - 1);
  std::memcpy(frame, path, length);
  const uint32_t first = static_cast<uint32_t>(fd);
  const uint32_t second = 0;
  std::memcpy(frame + kFramePathSize, &first, 4);
  std::memcpy(frame + kFramePathSize + 4, &second, 4);
  frame[kFramePathSize + 8] = 1;
  return reinterpret_cast<RGB32*>(frame + kMappedFrameSize);
}

namespace frame_detail {

// The marker in front of a buffer. The empty asm hides where the pointer came from, so that
// the compiler does not judge a frame by the allocation it can see inlined.
inline uint8_t* marker_of(const RGB32* pixels) noexcept {
  auto* p = reinterpret_cast<uint8_t*>(const_cast<RGB32*>(pixels));
  asm("" : "+r"(p));
  return p - 4;
}

// A mapped view is unmapped, its handles closed and its backing file deleted when it may be
// written.
inline void release_mapped_frame(uint8_t* marker) noexcept {
  uint8_t* frame = marker - kFramePathSize - 8;
  char path[kFramePathSize];
  uint32_t first = 0;
  uint32_t second = 0;
  std::memcpy(path, frame, sizeof path);
  path[sizeof path - 1] = '\0';
  std::memcpy(&first, frame + kFramePathSize, 4);
  std::memcpy(&second, frame + kFramePathSize + 4, 4);
  // The view spans the whole backing file, so its length is the file's.
  struct stat st {};
  const bool sized = first != 0 ? fstat(static_cast<int>(first), &st) == 0 : stat(path, &st) == 0;
  if (sized) munmap(frame, static_cast<size_t>(st.st_size));
  if (first != 0) close(static_cast<int>(first));
  if (second != 0) close(static_cast<int>(second));
  if (path[0] != '\0' && access(path, W_OK) == 0) unlink(path);
}

}  // namespace frame_detail

// True when the frame in front of `pixels` is a mapped one.
inline bool is_mapped_frame(const RGB32* pixels) noexcept {
  return pixels != nullptr && frame_detail::marker_of(pixels)[0] != 0;
}

// Releases a framed buffer by its marker: a heap block is returned to the heap, a mapped view
// is unmapped and its file handled as above.
inline void release_pixel_frame(RGB32* pixels) noexcept {
  if (pixels == nullptr) return;
  uint8_t* marker = frame_detail::marker_of(pixels);
  if (marker[0] == 0) {
    if (marker[1] == kAlignedTag && marker[3] == kAlignedTag && marker[2] < 64) {
      ::operator delete (marker, std::align_val_t{size_t{1} << marker[2]});
    } else {
      ::operator delete(marker);
    }
  } else {
    frame_detail::release_mapped_frame(marker);
  }
}

}  // namespace glib
