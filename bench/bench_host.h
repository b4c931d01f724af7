// What the loading benchmarks share: the clock, medians, this process's resident memory, and
// a host allocator handing out pcxtool's heap buffers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/base/pixel_alloc.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median, or -1 for no values.
inline double median_of(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Peak and current resident memory of this process from /proc/self/status (VmHWM, VmRSS).
// getrusage's ru_maxrss is not used: after exec it keeps the parent's peak.
inline long status_kib(const char* key) {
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

// The host's heap buffers, as pcxtool hands them out: pcxhost::alloc_heap_pixels (operator
// new, 4-byte marker). Every buffer handed out is released after the run.
struct HeapHost {
  static inline std::vector<glib::RGB32*> handed_out;
  static glib::RGB32* alloc(uint32_t pixels) {
    glib::RGB32* p = pcxhost::alloc_heap_pixels(pixels);
    if (p != nullptr) handed_out.push_back(p);
    return p;
  }
  static void release() {
    for (glib::RGB32* p : handed_out) glib::release_pixel_frame(p);
    handed_out.clear();
  }
};

}  // namespace bench
