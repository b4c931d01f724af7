// Times loading whole PCX/DCX files: decodes each file with LoadImageFile `runs` times and prints
// the median, plus the peak resident memory of the process against the pixel memory the images
// need. Driven by bench/load_bench.py, which times Pillow on the same files in the same run.
//
// It also times the floor any loader has on this machine: storing the same number of white
// pixels into the same memory with streaming stores and nothing else (fill_s, a median too).
//
//   load_bench [--runs N] FILE...
//   -> one line per file: file=... pages=... pixels=... median_s=... runs_s=a,b,c
//      fill_s=... rss_base_kib=... rss_peak_kib=...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "codec/loader.h"

namespace {

// A host allocator over one block reserved (and touched) before the timed runs, handed out
// again on every run, as a host that keeps its pixel memory would. The timings then measure
// decoding, not the kernel's first touch of fresh pages.
struct Pool {
  static inline uint8_t* base = nullptr;
  static inline size_t size = 0;
  static inline size_t used = 0;
  static glib::RGB32* alloc(uint32_t pixels) {
    const size_t need = 16 + static_cast<size_t>(pixels) * 4;
    if (used + need > size) return nullptr;
    uint8_t* block = base + used + 12;  // pixels 16-byte aligned behind a 4-byte heap marker
    used += need;
    std::memset(block, 0, 4);
    return reinterpret_cast<glib::RGB32*>(block + 4);
  }
};

// Peak and current resident memory of this process from /proc/self/status (VmHWM, VmRSS).
// getrusage's ru_maxrss is not used: after exec it keeps the parent's peak.
long status_kib(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long value = 0;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0) value = std::atol(line + n);
  }
  std::fclose(f);
  return value;
}
long peak_rss_kib() { return status_kib("VmHWM:"); }
long current_rss_kib() { return status_kib("VmRSS:"); }

// Counts the pixels asked for while handing out zeroed heap-framed buffers.
struct Counter {
  static inline uint64_t total = 0;
  static glib::RGB32* alloc(uint32_t n) {
    total += n;
    auto* block = static_cast<uint8_t*>(std::calloc(1, 4 + static_cast<size_t>(n) * 4));
    return block == nullptr ? nullptr : reinterpret_cast<glib::RGB32*>(block + 4);
  }
};

// Decodes the file once from the file itself, counting the pixel memory the pages need.
bool measure(const char* path, uint32_t& pages, uint64_t& pixels) {
  Counter::total = 0;
  glib::ImageData data;
  data.alloc_pixels = &Counter::alloc;
  const bool ok = pcx::LoadImageFile(path, data);
  pages = data.images.count;
  pixels = Counter::total;
  for (uint32_t i = 0; i < data.images.count; ++i) {
    std::free(reinterpret_cast<uint8_t*>(data.images.data[i].pixels) - 4);
  }
  return ok;
}

// Streams white pixels (0x00FFFFFF) over [begin, begin + bytes), 32-byte stores from the
// first 32-byte boundary on (the pool has slack around its pixels).
__attribute__((target("avx"))) void fill_white(uint8_t* begin, size_t bytes) {
  auto* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(begin) + 31) & ~uintptr_t{31});
  const __m256i white = _mm256_set1_epi32(0x00FFFFFF);
  for (uint8_t* end = begin + bytes; p + 32 <= end; p += 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), white);
  _mm_sfence();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(argv[i]);
    }
  }
  for (const char* path : files) {
    // The peak for this file is measured in a process of its own: the driver runs one file
    // per process, so ru_maxrss belongs to it alone.
    uint32_t pages = 0;
    uint64_t pixels = 0;
    if (!measure(path, pages, pixels)) {
      std::printf("file=%s error=load-failed\n", path);
      return 1;
    }
    const long rss_base = current_rss_kib();
    Pool::size = pages * 16 + pixels * 4;
    Pool::base = static_cast<uint8_t*>(std::malloc(Pool::size));
    if (Pool::base == nullptr) return 1;
    std::memset(Pool::base, 0xA5, Pool::size);
    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
      Pool::used = 0;
      glib::ImageData data;
      data.alloc_pixels = &Pool::alloc;
      const auto start = std::chrono::steady_clock::now();
      const bool ok = pcx::LoadImageFile(path, data);
      const auto stop = std::chrono::steady_clock::now();
      if (!ok || data.images.count != pages) return 1;
      seconds.push_back(std::chrono::duration<double>(stop - start).count());
    }
    std::vector<double> fills;
    if (__builtin_cpu_supports("avx")) {
      for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        fill_white(Pool::base, Pool::size);
        const auto stop = std::chrono::steady_clock::now();
        fills.push_back(std::chrono::duration<double>(stop - start).count());
      }
    }
    std::printf("file=%s pages=%u pixels=%llu median_s=%.6f runs_s=", path, pages,
                static_cast<unsigned long long>(pixels), median_of(seconds));
    for (size_t i = 0; i < seconds.size(); ++i) std::printf(i ? ",%.6f" : "%.6f", seconds[i]);
    if (!fills.empty()) std::printf(" fill_s=%.6f", median_of(fills));
    std::printf(" rss_base_kib=%ld rss_peak_kib=%ld\n", rss_base, peak_rss_kib());
    std::free(Pool::base);
  }
  return 0;
}
