// Times, in one process and taking turns, the filter module's own load of a file (dlopen,
// LoadImageData into a fresh framed buffer, as a host allocates it) and gdk-pixbuf's load of
// files through gdk_pixbuf_new_from_file (with the loader cache the environment names). Prints
// one line per job: the median milliseconds of the rounds.
//
// Usage: pixbuf_bench MODULE ROUNDS module:FILE|module-huge:FILE|pixbuf:FILE...
// module-huge asks for huge pages for large buffers, as the gdk-pixbuf loader does.
// gdk-pixbuf is opened with dlopen, so the benchmark builds without its headers.
#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/base/pixel_alloc.h"
#include "pcxfilter/filter_api.h"

namespace {

struct GError;
using NewFromFileFn = void* (*)(const char*, GError**);
using UnrefFn = void (*)(void*);

std::vector<glib::RGB32*> handed_out;
bool huge_pages = false;  // as the gdk-pixbuf loader asks for large buffers

glib::RGB32* alloc(uint32_t count) noexcept {
  glib::RGB32* p = pcxhost::alloc_heap_pixels(count);
  if (p == nullptr) return nullptr;
  handed_out.push_back(p);
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const size_t bytes = size_t{count} * sizeof(glib::RGB32);
  if (huge_pages && bytes >= 4 * kHuge) {
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
  return p;
}

struct Job {
  bool module = false;
  bool huge = false;
  std::string file;
  std::vector<double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s MODULE ROUNDS module:FILE|module-huge:FILE|pixbuf:FILE...\n",
                 argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  void* gdk = dlopen("libgdk_pixbuf-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr || gdk == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto load = reinterpret_cast<LoadImageDataFn>(dlsym(module, "LoadImageData"));
  auto new_from_file = reinterpret_cast<NewFromFileFn>(dlsym(gdk, "gdk_pixbuf_new_from_file"));
  auto unref = reinterpret_cast<UnrefFn>(dlsym(gdk, "g_object_unref"));
  if (load == nullptr || new_from_file == nullptr || unref == nullptr) return 2;
  const int rounds = std::atoi(argv[2]);
  std::vector<Job> jobs;
  for (int i = 3; i < argc; ++i) {
    const char* colon = std::strchr(argv[i], ':');
    if (colon == nullptr) return 2;
    const std::string kind(argv[i], static_cast<size_t>(colon - argv[i]));
    if (kind != "module" && kind != "module-huge" && kind != "pixbuf") return 2;
    jobs.push_back({kind != "pixbuf", kind == "module-huge", colon + 1, {}});
  }
  // One untimed turn warms the page cache and gdk-pixbuf's loader list.
  for (int r = -1; r < rounds; ++r) {
    for (Job& job : jobs) {
      const auto start = std::chrono::steady_clock::now();
      bool ok = false;
      if (job.module) {
        glib::ImageData data;
        data.alloc_pixels = &alloc;
        huge_pages = job.huge;
        ok = load(job.file.c_str(), &data) && data.images.count == 1;
        for (glib::RGB32* p : handed_out) glib::release_pixel_frame(p);
        handed_out.clear();
      } else {
        void* pixbuf = new_from_file(job.file.c_str(), nullptr);
        ok = pixbuf != nullptr;
        if (ok) unref(pixbuf);
      }
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      if (!ok) {
        std::fprintf(stderr, "cannot load %s\n", job.file.c_str());
        return 1;
      }
      if (r >= 0) job.ms.push_back(took.count());
    }
  }
  for (Job& job : jobs) {
    std::sort(job.ms.begin(), job.ms.end());
    std::printf("%s:%s %.3f\n",
                job.huge     ? "module-huge"
                : job.module ? "module"
                             : "pixbuf",
                job.file.c_str(), job.ms[job.ms.size() / 2]);
  }
  return 0;
}
