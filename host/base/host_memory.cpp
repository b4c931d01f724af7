#include "host/base/host_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/base/pixel_alloc.h"
#include "host/base/signals.h"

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

namespace {

bool within_budget(const HostMemory& m, uint64_t pixel_count) {
  return pixel_count <= m.max_total_pixels && m.used_pixels <= m.max_total_pixels - pixel_count;
}

bool grantable(const HostMemory& m, uint64_t pixel_count) {
  return m.grant_pages && !m.no_allowance && pixel_count <= kPagePixels &&
         m.granted_pixels <= kMaxGrantedPixels - pixel_count;
}

// Gives the pages of a mapped buffer back to the kernel; a shared mapping keeps its contents
// in the file.
void let_go_of_pixels(glib::RGB32* pixels, uint64_t pixel_count) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto frame = reinterpret_cast<uintptr_t>(pixels) - glib::kMappedFrameSize;
  const uintptr_t start = frame & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(pixels) + pixel_count * sizeof(glib::RGB32);
  madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// A buffer of `pixel_count` pixels, mapped from a file when `mapped`; null with the refusal
// recorded.
glib::RGB32* new_buffer(HostMemory& m, uint64_t pixel_count, bool mapped) {
  auto refuse = [&](Refusal why, int e) -> glib::RGB32* {
    m.refused_pixels = pixel_count;
    m.refused = why;
    m.refused_errno = e;
    return nullptr;
  };
  if (!mapped) {
    glib::RGB32* pixels = alloc_aligned_heap_pixels(pixel_count);
    return pixels != nullptr ? pixels : refuse(Refusal::no_memory, ENOMEM);
  }
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  glib::RGB32* pixels = alloc_reserved_mapped_pixels(pixel_count, dir);
  if (pixels == nullptr) {
    const int e = errno;
    const bool space = e == ENOSPC || e == EDQUOT || e == EFBIG;
    return refuse(space         ? Refusal::no_space
                  : e == ENOMEM ? Refusal::no_memory
                                : Refusal::no_temp_dir,
                  e);
  }
  return pixels;
}

// Takes a buffer given back out of the counts.
void forget(HostMemory& m, glib::RGB32* pixels, uint64_t pixel_count) {
  m.used_pixels -= std::min(pixel_count, m.used_pixels);
  if (m.mapped.erase(pixels) == 0) m.heap_pixels -= std::min(pixel_count, m.heap_pixels);
  if (m.last_mapped == pixels) m.last_mapped = nullptr;
}

// A buffer for a page that is decoded but not kept: the last one made while it is large
// enough, else a larger one. Counted in no budget but the per-image limit.
glib::RGB32* scratch_pixels(HostMemory& m, uint64_t pixel_count) {
  if (pixel_count > m.max_pixels) {
    m.refused_pixels = pixel_count;
    m.refused = Refusal::over_limit;
    return nullptr;
  }
  if (!m.scratch.empty() && pixel_count <= m.scratch_pixels) return m.scratch.back();
  if (m.scratch.size() == m.scratch.capacity()) {
    try {
      m.scratch.reserve(m.scratch.size() * 2 + 4);
    } catch (...) {
      m.refused = Refusal::no_memory;
      return nullptr;
    }
  }
  glib::RGB32* pixels =
      new_buffer(m, pixel_count, pixel_count * sizeof(glib::RGB32) > m.map_above_bytes);
  if (pixels == nullptr) return nullptr;
  m.scratch.push_back(pixels);
  m.scratch_pixels = pixel_count;
  return pixels;
}

}  // namespace

bool over_limits(uint64_t pixel_count) noexcept {
  HostMemory* m = current;
  if (m == nullptr) return true;
  if (pixel_count > m->max_pixels) {
    m->refused_pixels = pixel_count;
    m->refused = Refusal::over_limit;
    return true;
  }
  if (!within_budget(*m, pixel_count) && !grantable(*m, pixel_count)) {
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
  const bool grant = !within_budget(*m, pixel_count);
  // pixel_count is at most max_pixels here, so the byte counts cannot wrap.
  const bool mapped = (m->heap_pixels + pixel_count) * sizeof(glib::RGB32) > m->map_above_bytes;
  glib::RGB32* pixels = new_buffer(*m, pixel_count, mapped);
  if (pixels == nullptr) return nullptr;
  try {
    m->handed_out.emplace(pixels, pixel_count);
    if (mapped) m->mapped.emplace(pixels, pixel_count);
  } catch (...) {
    m->handed_out.erase(pixels);
    glib::release_pixel_frame(pixels);
    m->refused_pixels = pixel_count;
    m->refused = Refusal::no_memory;
    return nullptr;
  }
  if (grant) {
    m->granted_pixels += pixel_count;
    m->max_total_pixels += pixel_count;
  }
  m->used_pixels += pixel_count;
  if (mapped) {
    // The page before is complete: its pages can leave memory.
    if (m->last_mapped != nullptr) let_go_of_pixels(m->last_mapped, m->mapped[m->last_mapped]);
    m->last_mapped = pixels;
  } else {
    m->heap_pixels += pixel_count;
  }
  return pixels;
}

glib::RGB32* alloc_pixels(uint32_t pixel_count) noexcept {
  HostMemory* m = current;
  if (m == nullptr) return nullptr;
  const uint32_t page = m->next_page++;
  if (m->wanted && !m->wanted(page, false)) {
    if (m->wanted(page, true)) return scratch_pixels(*m, pixel_count);
    m->stopped = true;
    return nullptr;
  }
  m->no_allowance = page >= m->own_data.size() || !m->own_data[page];
  glib::RGB32* pixels = alloc_pixels_wide(pixel_count);
  m->no_allowance = false;
  return pixels;
}

bool end_page_choice(glib::ImageData& data, uint32_t first) noexcept {
  HostMemory* m = current;
  if (m == nullptr) return false;
  for (uint32_t i = first; i < data.images.count && !m->scratch.empty(); ++i) {
    glib::ImageDesc& image = data.images.data[i];
    if (std::find(m->scratch.begin(), m->scratch.end(), image.pixels) != m->scratch.end()) {
      image.pixels = nullptr;
      image.owns_pixels = 0;
    }
  }
  for (glib::RGB32* pixels : m->scratch) glib::release_pixel_frame(pixels);
  m->scratch.clear();
  m->scratch_pixels = 0;
  m->wanted = nullptr;
  m->own_data.clear();
  m->next_page = 0;
  const bool stopped = m->stopped;
  m->stopped = false;
  return stopped;
}

void adopt_buffers(glib::ImageData& data, uint32_t first) noexcept {
  HostMemory* m = current;
  if (m == nullptr) return;
  auto& out = m->handed_out;
  for (uint32_t i = first; i < data.images.count && !out.empty(); ++i) {
    glib::ImageDesc& image = data.images.data[i];
    if (image.pixels != nullptr && out.erase(image.pixels) != 0) image.owns_pixels = 1;
  }
  for (const auto& [pixels, count] : out) {
    forget(*m, pixels, count);
    glib::release_pixel_frame(pixels);
  }
  out.clear();
}

void release_image(glib::ImageDesc& image) noexcept {
  if (image.owns_pixels == 0 || image.pixels == nullptr) return;
  glib::RGB32* pixels = image.pixels;
  image.release();
  HostMemory* m = current;
  if (m == nullptr) return;
  forget(*m, pixels, uint64_t{image.width} * image.height);
}

void let_go_of(const glib::ImageDesc& image) noexcept { let_go_of(image.pixels); }

void let_go_of(const glib::RGB32* pixels) noexcept {
  HostMemory* m = current;
  if (m == nullptr || pixels == nullptr) return;
  const auto it = m->mapped.find(const_cast<glib::RGB32*>(pixels));
  if (it != m->mapped.end()) let_go_of_pixels(it->first, it->second);
}

void page_begun() noexcept {
  HostMemory* m = current;
  if (m == nullptr || m->mapped.empty() || ++m->page_starts <= m->mapped.size() / 64) return;
  m->page_starts = 0;
  for (const auto& [pixels, count] : m->mapped) let_go_of_pixels(pixels, count);
}

}  // namespace pcxtool
