// Loading under a memory limit: a header that claims 65,535 x 65,535 pixels over 1 KiB of data
// makes the module ask the host for the pixels and allocate nothing that grows with the claim,
// and the load is over in a moment.
//
// The global operator new is replaced here to count what the module allocates for itself,
// which is why this is an executable of its own.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "codec/loader.h"
#include "hostile/craft.h"
#include "support/test_support.h"

namespace {

bool counting = false;
uint64_t live = 0;
uint64_t peak = 0;
uint64_t total = 0;

// Not inlined, so that the compiler does not pair the replaced operators' malloc and free with
// the new and delete expressions it inlines them into.
[[gnu::noinline]] void* counted(size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr && counting) {
    const uint64_t size = malloc_usable_size(p);
    live += size;
    total += size;
    if (live > peak) peak = live;
  }
  return p;
}

[[gnu::noinline]] void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  if (counting) {
    const uint64_t size = malloc_usable_size(p);
    live = size > live ? 0 : live - size;
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace {

// The host: counts its calls, remembers the size asked for, and refuses more than 64 MiB.
uint32_t host_calls = 0;
uint64_t host_asked = 0;
glib::RGB32* careful_host(uint32_t pixel_count) {
  ++host_calls;
  host_asked = pixel_count;
  if (uint64_t{pixel_count} * 4 > (uint64_t{64} << 20)) return nullptr;
  return testing_support::TestAllocator::alloc(pixel_count);
}

struct Layout {
  const char* name;
  uint8_t bits, planes;
  uint16_t bytes_per_line;
};

TEST(LoadUnderMemoryLimit, HugeClaimOverOneKibibyte) {
  // The module's own allocations stay below the stream buffer, one line buffer of at most
  // 3 x 65,535 bytes and small change: nothing that grows with width x height.
  constexpr uint64_t kOwnLimit = 256 * 1024;
  const Layout layouts[] = {{"1 bit", 1, 1, 8192},
                            {"4 planes", 1, 4, 8192},
                            {"8 bits", 8, 1, 65535},
                            {"24 bits", 8, 3, 65535},
                            {"4 bits packed", 4, 1, 32768}};
  testing_support::TempDir dir;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    hostile::Header h;
    h.size(65535, 65535).layout(l.bits, l.planes, l.bytes_per_line);
    hostile::Bytes file = hostile::pcx(h, hostile::runs(20000, 0x3C));
    file.resize(1024 + 128, 0xC1);
    const std::string path = dir.file("claim.pcx");
    testing_support::write_file(path, file);

    glib::ImageData data;
    data.alloc_pixels = &careful_host;
    host_calls = 0;
    live = peak = total = 0;
    const auto start = std::chrono::steady_clock::now();
    counting = true;
    const bool result = pcx::LoadImageFile(path.c_str(), data);
    counting = false;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_FALSE(result);
    EXPECT_EQ(data.images.count, 0u);
    EXPECT_EQ(host_calls, 1u);
    EXPECT_EQ(host_asked, uint64_t{65535} * 65535);
    EXPECT_LT(peak, kOwnLimit) << "the module allocated " << peak << " bytes itself";
    EXPECT_LT(total, kOwnLimit);
    EXPECT_LT(seconds, 1.0);
  }
}

// A host that does give the buffer (here 16 Mi pixels, within its limit) gets the image with
// the rows the data did not reach (all but the first seven) in black; the module's own
// share stays as small.
TEST(LoadUnderMemoryLimit, ClaimTheHostGrantsIsFilledBlack) {
  testing_support::TempDir dir;
  hostile::Header h;
  h.size(4096, 4096).layout(8, 1, 4096);
  hostile::Bytes file = hostile::pcx(h, hostile::runs(900 * 63, 0x01));
  file.resize(1024 + 128, 0xC1);
  const std::string path = dir.file("granted.pcx");
  testing_support::write_file(path, file);

  testing_support::TestAllocator::reset();
  glib::ImageData data;
  data.alloc_pixels = &careful_host;
  live = peak = total = 0;
  counting = true;
  const bool result = pcx::LoadImageFile(path.c_str(), data);
  counting = false;
  ASSERT_TRUE(result);
  ASSERT_EQ(data.images.count, 1u);
  // The host's own buffer is counted too (it shares the heap); take it off.
  const uint64_t host_bytes = uint64_t{4096} * 4096 * 4;
  EXPECT_LT(peak - std::min(peak, host_bytes + 4096), 256u * 1024);
  const glib::RGB32* px = data.images.data[0].pixels;
  for (uint64_t i = 8 * 4096; i < uint64_t{4096} * 4096; i += 4099) {
    EXPECT_EQ(testing_support::pixel_value(px[i]), 0u) << "pixel " << i;
  }
  EXPECT_TRUE(testing_support::TestAllocator::check_guards());
  testing_support::TestAllocator::reset();
}

}  // namespace
