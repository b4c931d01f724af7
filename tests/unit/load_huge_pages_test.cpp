// The huge-page advice for pixel buffers, the module's (platform/) and the hosts' (hostkit/):
// exactly the 2 MiB-aligned inside of a buffer is advised, as /proc/self/smaps shows (the
// kernel splits the mapping at the advised range and marks it "hg"), and buffers without an
// aligned 2 MiB inside are left alone.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hostkit/pixel_alloc.h"
#include "platform/posix/huge_pages.h"
#include "unit/fast_paths.h"

namespace {

constexpr uintptr_t kHuge = uintptr_t{2} << 20;

// The VmFlags of the mapping that holds `address`, or "" when none does.
std::string vm_flags_at(uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= address && address < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

bool advised(uintptr_t address) { return vm_flags_at(address).find(" hg") != std::string::npos; }

// Fresh anonymous memory of `size` bytes, unmapped at the end; `base` is its first 2 MiB
// boundary.
struct Mapping {
  explicit Mapping(size_t bytes) : size(bytes) {
    map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = (reinterpret_cast<uintptr_t>(map) + kHuge - 1) & ~(kHuge - 1);
  }
  ~Mapping() {
    if (map != MAP_FAILED) munmap(map, size);
  }
  bool ok() const { return map != MAP_FAILED; }
  uintptr_t end() const { return reinterpret_cast<uintptr_t>(map) + size; }
  size_t size;
  void* map;
  uintptr_t base;
};

bool huge_pages_in_kernel() {
  return access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0;
}

using Adviser = fast_paths::Path<void(void*, size_t) noexcept>;
const Adviser kAdvisers[] = {
    {"module", platform::advise_huge_pages, fast_paths::always},
    {"hosts", pcxhost::advise_huge_pages, fast_paths::always},
};

class LoadHugePages : public testing::TestWithParam<Adviser> {};

TEST_P(LoadHugePages, AdvisesTheAlignedInsideOnly) {
  if (!huge_pages_in_kernel()) GTEST_SKIP() << "no transparent huge pages in this kernel";
  const auto advise = GetParam().run;
  // 12 MiB of address space, of which a buffer from 2 MiB + 100 bytes to 9 MiB + 7 bytes past
  // its first 2 MiB boundary is advised: the aligned inside is [4 MiB, 8 MiB) past it.
  const Mapping m(12 << 20);
  ASSERT_TRUE(m.ok());
  const uintptr_t base = m.base;
  const uintptr_t begin = base + kHuge + 100;
  const uintptr_t end = base + 4 * kHuge + (1 << 20) + 7;
  ASSERT_LE(end, m.end());
  advise(reinterpret_cast<void*>(begin), end - begin);
  EXPECT_FALSE(advised(begin)) << "the unaligned head";
  EXPECT_FALSE(advised(base + 2 * kHuge - 1));
  EXPECT_TRUE(advised(base + 2 * kHuge));
  EXPECT_TRUE(advised(base + 4 * kHuge - 1));
  EXPECT_FALSE(advised(base + 4 * kHuge)) << "the unaligned tail";
  EXPECT_FALSE(advised(end - 1));
}

TEST_P(LoadHugePages, LeavesBuffersWithoutAnAlignedInsideAlone) {
  if (!huge_pages_in_kernel()) GTEST_SKIP() << "no transparent huge pages in this kernel";
  const auto advise = GetParam().run;
  const Mapping m(8 << 20);
  ASSERT_TRUE(m.ok());
  const uintptr_t base = m.base;
  struct Case {
    const char* name;
    uintptr_t begin;
    size_t bytes;
  };
  const Case cases[] = {
      {"below 2 MiB", base, kHuge - 1},
      {"2 MiB across a boundary", base + 4096, kHuge},
      {"nearly 4 MiB, no whole aligned 2 MiB", base + 1, 2 * kHuge - 2},
      {"empty", base, 0},
  };
  for (const Case& c : cases) {
    advise(reinterpret_cast<void*>(c.begin), c.bytes);
    EXPECT_FALSE(advised(base)) << c.name;
    EXPECT_FALSE(advised(base + kHuge)) << c.name;
  }
  // Sizes that would wrap the address space are refused before any arithmetic.
  advise(reinterpret_cast<void*>(base + 1), SIZE_MAX);
  EXPECT_FALSE(advised(base + kHuge));
}

INSTANTIATE_TEST_SUITE_P(Sides, LoadHugePages, testing::ValuesIn(kAdvisers),
                         fast_paths::PathName());

}  // namespace
