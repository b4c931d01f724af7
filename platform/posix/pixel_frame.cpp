#include "platform/posix/pixel_frame.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {
namespace {

uint8_t* marker_of(const glib::RGB32* pixels) {
  return reinterpret_cast<uint8_t*>(const_cast<glib::RGB32*>(pixels)) - 4;
}

bool frame_bytes(uint64_t pixel_count, size_t frame, size_t* out) {
  if (pixel_count > (SIZE_MAX - frame) / sizeof(glib::RGB32)) return false;
  *out = frame + static_cast<size_t>(pixel_count) * sizeof(glib::RGB32);
  return true;
}

}  // namespace

glib::RGB32* alloc_heap_pixels(uint64_t pixel_count) noexcept {
  size_t bytes = 0;
  if (!frame_bytes(pixel_count, kHeapFrameSize, &bytes)) return nullptr;
  auto* block = static_cast<uint8_t*>(::operator new(bytes, std::nothrow));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, kHeapFrameSize);
  return reinterpret_cast<glib::RGB32*>(block + kHeapFrameSize);
}

glib::RGB32* alloc_mapped_pixels(uint64_t pixel_count, const char* directory) noexcept {
  size_t bytes = 0;
  if (!frame_bytes(pixel_count, kMappedFrameSize, &bytes)) return nullptr;
  if (directory == nullptr || *directory == '\0') {
    directory = std::getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp";
  }
  char path[kFramePathSize];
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
  auto* frame = static_cast<uint8_t*>(view);
  std::memcpy(frame, path, sizeof path);
  const uint32_t first = static_cast<uint32_t>(fd);
  const uint32_t second = 0;
  std::memcpy(frame + kFramePathSize, &first, 4);
  std::memcpy(frame + kFramePathSize + 4, &second, 4);
  frame[kFramePathSize + 8] = 1;
  return reinterpret_cast<glib::RGB32*>(frame + kMappedFrameSize);
}

bool is_mapped_frame(const glib::RGB32* pixels) noexcept {
  return pixels != nullptr && marker_of(pixels)[0] != 0;
}

void release_pixel_frame(glib::RGB32* pixels) noexcept {
  if (pixels == nullptr) return;
  uint8_t* marker = marker_of(pixels);
  if (marker[0] == 0) {
    ::operator delete(marker);
    return;
  }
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

}  // namespace platform
