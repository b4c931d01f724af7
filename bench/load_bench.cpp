// Times loading whole PCX/DCX files as hosts load them, and the floors of this machine for the
// same output. Driven by bench/load_bench.py, which times Pillow on the same files in the same
// run and prints the ratios.
//
// Each run times, one after another (so all meet the same moment of a shared machine):
//   host_s     LoadImageFile with a host allocator that takes a fresh heap buffer per image,
//              framed as pcxtool frames it (a 4-byte marker in front of the pixels, one block
//              from operator new), all released after the load: what a host gets.
//   aligned_s  the same with 2 MiB-aligned blocks (a host that asks for huge pages itself).
//   touched_s  the decoder alone: the buffers come from one block touched before the clock
//              starts and reused every run.
//   fresh_s    the floor of a fresh buffer: operator new + memset + release, same sizes, the
//              module's huge-page advice not given;
//   huge_s     the same with that advice (what the module gives before writing a page);
//   store_s    the floor of writing alone: streaming stores of the same bytes into touched
//              memory.
// Each figure is the median of the runs.
//
//   load_bench [--runs N] [--only touched|host] FILE...
//   (--only: that load alone, for a profiler)
//   -> one line per file: file=... pages=... pixels=... host_s=... aligned_s=... touched_s=...
//      fresh_s=... huge_s=... store_s=... rss_base_kib=... rss_peak_kib=...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <immintrin.h>

#include "bench/bench_host.h"
#include "codec/loader.h"
#include "codec/pixel_memory.h"
#include "host/base/pixel_alloc.h"

namespace {

using bench::Clock;
using bench::HeapHost;
using bench::median_of;
using bench::seconds_since;
using bench::status_kib;

// A host that hands out 2 MiB-aligned blocks (marker at the block's start, pixels behind it)
// and advises huge pages for each itself.
struct AlignedHost {
  static constexpr size_t kAlign = size_t{2} << 20;
  static inline std::vector<void*> blocks;
  static glib::RGB32* alloc(uint32_t pixels) {
    const size_t bytes = glib::kHeapFrameSize + size_t{pixels} * 4;
    void* block = nullptr;
    if (posix_memalign(&block, kAlign, (bytes + kAlign - 1) & ~(kAlign - 1)) != 0) return nullptr;
    pcx::advise_huge_pages(block, bytes + kAlign);
    std::memset(block, 0, glib::kHeapFrameSize);
    blocks.push_back(block);
    return reinterpret_cast<glib::RGB32*>(static_cast<uint8_t*>(block) + glib::kHeapFrameSize);
  }
  static void release() {
    for (void* b : blocks) std::free(b);
    blocks.clear();
  }
};

// One block reserved and touched before the timed runs, handed out again on every run, as a
// host that keeps its pixel memory would: the timings then measure decoding alone. Pixels are
// framed and placed as the heap host places them (4 bytes behind a 16-byte boundary).
struct Pool {
  static inline uint8_t* base = nullptr;
  static inline size_t size = 0;
  static inline size_t used = 0;
  static glib::RGB32* alloc(uint32_t pixels) {
    const size_t need = 16 + static_cast<size_t>(pixels) * 4;
    if (used + need > size) return nullptr;
    uint8_t* block = base + used;
    used += need;
    std::memset(block, 0, 4);
    return reinterpret_cast<glib::RGB32*>(block + 4);
  }
};

// The pixel counts of the file's pages, from one load.
struct Sizes {
  static inline std::vector<uint32_t> pages;
  static glib::RGB32* alloc(uint32_t n) {
    pages.push_back(n);
    return HeapHost::alloc(n);
  }
};

bool measure(const char* path, std::vector<uint32_t>& pages) {
  Sizes::pages.clear();
  glib::ImageData data;
  data.alloc_pixels = &Sizes::alloc;
  const bool ok = pcx::LoadImageFile(path, data);
  HeapHost::release();
  pages = Sizes::pages;
  return ok && data.images.count == pages.size();
}

// Times one load through `alloc`, the release of the buffers included.
template <typename Host>
double time_load(const char* path, size_t pages, bool& ok) {
  const auto start = Clock::now();
  glib::ImageData data;
  data.alloc_pixels = &Host::alloc;
  ok = pcx::LoadImageFile(path, data) && data.images.count == pages;
  Host::release();
  return seconds_since(start);
}

struct PoolHost {
  static glib::RGB32* alloc(uint32_t n) { return Pool::alloc(n); }
  static void release() { Pool::used = 0; }
};

// Fresh buffers of the pages' sizes, each written in full with memset, then all released.
double time_fresh(const std::vector<uint32_t>& pages, bool advise) {
  const auto start = Clock::now();
  std::vector<glib::RGB32*> buffers;
  buffers.reserve(pages.size());
  for (const uint32_t n : pages) {
    glib::RGB32* p = pcxhost::alloc_heap_pixels(n);
    if (p == nullptr) std::abort();
    if (advise) pcx::advise_huge_pages(p, size_t{n} * 4);
    std::memset(static_cast<void*>(p), 0xFF, size_t{n} * 4);
    buffers.push_back(p);
  }
  for (glib::RGB32* p : buffers) glib::release_pixel_frame(p);
  return seconds_since(start);
}

// Streams white pixels over [begin, begin + bytes), 32-byte stores from the first 32-byte
// boundary on.
__attribute__((target("avx"))) void fill_white(uint8_t* begin, size_t bytes) {
  auto* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(begin) + 31) & ~uintptr_t{31});
  const __m256i white = _mm256_set1_epi32(0x00FFFFFF);
  for (uint8_t* end = begin + bytes; p + 32 <= end; p += 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), white);
  _mm_sfence();
}

double time_store(uint8_t* block, size_t bytes) {
  const auto start = Clock::now();
  if (__builtin_cpu_supports("avx")) {
    fill_white(block, bytes);
  } else {
    std::memset(block, 0xFF, bytes);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  const char* only = nullptr;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      files.push_back(argv[i]);
    }
  }
  for (const char* path : files) {
    // The peak for this file is measured in a process of its own: the driver runs one file
    // per process.
    std::vector<uint32_t> pages;
    if (!measure(path, pages)) {
      std::printf("file=%s error=load-failed\n", path);
      return 1;
    }
    uint64_t pixels = 0;
    for (const uint32_t n : pages) pixels += n;
    if (only != nullptr) {
      const bool touched = std::strcmp(only, "touched") == 0;
      Pool::size = touched ? pages.size() * 16 + pixels * 4 : 0;
      Pool::base = touched ? static_cast<uint8_t*>(std::malloc(Pool::size)) : nullptr;
      if (touched && Pool::base == nullptr) return 1;
      if (touched) std::memset(Pool::base, 0xA5, Pool::size);
      std::vector<double> times;
      bool ok = true;
      for (int r = 0; r < runs && ok; ++r) {
        times.push_back(touched ? time_load<PoolHost>(path, pages.size(), ok)
                                : time_load<HeapHost>(path, pages.size(), ok));
      }
      std::free(Pool::base);
      std::printf("file=%s %s_s=%.6f\n", path, only, median_of(times));
      continue;
    }
    const long rss_base = status_kib("VmRSS:");
    std::vector<double> host, aligned, touched, fresh, huge, store;
    bool ok = true;
    for (int r = 0; r < runs && ok; ++r) {
      bool a = false, b = false;
      host.push_back(time_load<HeapHost>(path, pages.size(), a));
      aligned.push_back(time_load<AlignedHost>(path, pages.size(), b));
      ok = a && b;
      fresh.push_back(time_fresh(pages, false));
      huge.push_back(time_fresh(pages, true));
    }
    const long rss_peak = status_kib("VmHWM:");
    // The touched pool last, so that it does not count in the peak of the fresh runs.
    Pool::size = pages.size() * 16 + pixels * 4;
    Pool::base = static_cast<uint8_t*>(std::malloc(Pool::size));
    if (Pool::base == nullptr) return 1;
    std::memset(Pool::base, 0xA5, Pool::size);
    for (int r = 0; r < runs && ok; ++r) {
      touched.push_back(time_load<PoolHost>(path, pages.size(), ok));
      store.push_back(time_store(Pool::base, pixels * 4));
    }
    std::free(Pool::base);
    if (!ok) {
      std::printf("file=%s error=load-failed\n", path);
      return 1;
    }
    std::printf(
        "file=%s pages=%zu pixels=%llu host_s=%.6f aligned_s=%.6f touched_s=%.6f fresh_s=%.6f "
        "huge_s=%.6f store_s=%.6f rss_base_kib=%ld rss_peak_kib=%ld\n",
        path, pages.size(), static_cast<unsigned long long>(pixels), median_of(host),
        median_of(aligned), median_of(touched), median_of(fresh), median_of(huge), median_of(store),
        rss_base, rss_peak);
  }
  return 0;
}
