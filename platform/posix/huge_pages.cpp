#include "platform/posix/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void advise_huge_pages(void* begin, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(begin);
  if (bytes < kHuge || start > UINTPTR_MAX - bytes) return;
  const uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (start + bytes) & ~(kHuge - 1);
  if (last <= first) return;
  // Advice only: an error (no transparent huge pages, a mapping that takes none) changes
  // nothing for the buffer.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)bytes;
#endif
}

}  // namespace platform
