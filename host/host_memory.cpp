#include "host/host_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/pixel_alloc.h"
#include "host/signals.h"

namespace pcxtool {

namespace {

thread_local HostMemory* current = nullptr;

// Advice only: where huge pages are off or unsupported the call fails and nothing changes.
void advise_huge_pages(void* start, uint64_t bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// An unnamed file in `directory`: O_TMPFILE where the file system has it, else a named one
// removed at once. Either way no name is left to clean up.
int unnamed_file(const char* directory) {
  int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = std::string(directory) + "/.pcxtool-pixels-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

}  // namespace

glib::RGB32* alloc_aligned_heap_pixels(uint64_t pixel_count) noexcept {
  size_t bytes = 0;
  if (!glib::frame_bytes(pixel_count, glib::kHeapFrameSize, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (bytes < kHugePage) return pcxhost::alloc_heap_pixels(pixel_count);
  void* block = ::operator new (bytes, std::align_val_t{kHugePage}, std::nothrow);
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  glib::mark_aligned_heap_frame(static_cast<uint8_t*>(block), kHugePage);
  advise_huge_pages(block, bytes);
  return reinterpret_cast<glib::RGB32*>(static_cast<uint8_t*>(block) + glib::kHeapFrameSize);
}

glib::RGB32* alloc_reserved_mapped_pixels(uint64_t pixel_count, const char* directory) noexcept {
  size_t bytes = 0;
  if (!glib::frame_bytes(pixel_count, glib::kMappedFrameSize, &bytes) ||
      bytes > SIZE_MAX - kHugePage) {
    errno = ENOMEM;
    return nullptr;
  }
  const int fd = unnamed_file(directory);
  if (fd < 0) return nullptr;
  // Space reserved now cannot run out later, when a first write to a page would raise SIGBUS.
  int reserved = 0;
  do {
    reserved = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  } while (reserved == EINTR && !cancel_requested());
  if (reserved != 0) {
    close(fd);
    errno = reserved;
    return nullptr;
  }
  // The view starts on a 2 MiB boundary: reserve a little more address space, then put the
  // file in it at the boundary and give back the rest.
  const size_t span = bytes + kHugePage;
  void* area = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  const auto base = reinterpret_cast<uintptr_t>(area);
  const uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
  void* view = mmap(reinterpret_cast<void*>(start), bytes, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_FIXED, fd, 0);
  if (view == MAP_FAILED) {
    const int e = errno;
    munmap(area, span);
    close(fd);
    errno = e;
    return nullptr;
  }
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t end = (start + bytes + page - 1) & ~(page - 1);
  if (start > base) munmap(area, start - base);
  if (base + span > end) munmap(reinterpret_cast<void*>(end), base + span - end);
  advise_huge_pages(view, bytes);
  // The file has no name, so the frame holds an empty path and nothing is deleted on release.
  return glib::frame_mapped_block(static_cast<uint8_t*>(view), "", fd);
}

void set_host_memory(HostMemory* memory) { current = memory; }

bool over_limits(uint64_t pixel_count) noexcept {
  HostMemory* m = current;
  if (m == nullptr) return true;
  if (pixel_count > m->max_pixels) {
    m->refused_pixels = pixel_count;
    m->refused = Refusal::over_limit;
    return true;
  }
  if (pixel_count > m->max_total_pixels || m->used_pixels > m->max_total_pixels - pixel_count) {
    m->refused_pixels = pixel_count;
    // Taken now: the pages held at this moment may be released before the message is made.
    m->refused_total_pixels = m->used_pixels + std::min(pixel_count, UINT64_MAX - m->used_pixels);
    m->refused = Refusal::over_budget;
    return true;
  }
  return false;
}

glib::RGB32* alloc_pixels_wide(uint64_t pixel_count) noexcept {
  HostMemory* m = current;
  if (m == nullptr || over_limits(pixel_count)) return nullptr;
  auto refuse = [&](Refusal why, int e) -> glib::RGB32* {
    m->refused_pixels = pixel_count;
    m->refused = why;
    m->refused_errno = e;
    return nullptr;
  };
  // pixel_count is at most max_pixels here, so the byte count cannot wrap.
  const uint64_t bytes = pixel_count * sizeof(glib::RGB32);
  glib::RGB32* pixels = nullptr;
  if (bytes > m->map_above_bytes) {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    pixels = alloc_reserved_mapped_pixels(pixel_count, dir);
    if (pixels == nullptr) {
      const int e = errno;
      const bool space = e == ENOSPC || e == EDQUOT || e == EFBIG;
      return refuse(space         ? Refusal::no_space
                    : e == ENOMEM ? Refusal::no_memory
                                  : Refusal::no_temp_dir,
                    e);
    }
  } else {
    pixels = alloc_aligned_heap_pixels(pixel_count);
    if (pixels == nullptr) return refuse(Refusal::no_memory, ENOMEM);
  }
  try {
    m->handed_out.emplace(pixels, pixel_count);
  } catch (...) {
    glib::release_pixel_frame(pixels);
    return refuse(Refusal::no_memory, ENOMEM);
  }
  m->used_pixels += pixel_count;
  return pixels;
}

glib::RGB32* alloc_pixels(uint32_t pixel_count) noexcept { return alloc_pixels_wide(pixel_count); }

void adopt_buffers(glib::ImageData& data, uint32_t first) noexcept {
  HostMemory* m = current;
  if (m == nullptr) return;
  auto& out = m->handed_out;
  for (uint32_t i = first; i < data.images.count && !out.empty(); ++i) {
    glib::ImageDesc& image = data.images.data[i];
    if (image.pixels != nullptr && out.erase(image.pixels) != 0) image.owns_pixels = 1;
  }
  for (const auto& [pixels, count] : out) {
    glib::release_pixel_frame(pixels);
    m->used_pixels -= count;
  }
  out.clear();
}

void release_image(glib::ImageDesc& image) noexcept {
  if (image.owns_pixels == 0 || image.pixels == nullptr) return;
  image.release();
  HostMemory* m = current;
  if (m == nullptr) return;
  const uint64_t count = uint64_t{image.width} * image.height;
  m->used_pixels -= std::min(count, m->used_pixels);
}

}  // namespace pcxtool
