// Times libpcx against the module's loader on the same files in the same run, and measures the
// memory of writing a long DCX page by page. Driven by bench/libpcx_bench.py.
//
//   libpcx_bench [--runs N] FILE...
//     Each round times, one after another: the module's LoadImageData (the module loaded with
//     dlopen, a host allocator handing out a fresh heap buffer per page, all released after the
//     load), libpcx decoding every page to BGRA32 into the same kind of fresh buffer, and for
//     files whose pages all have a palette, to INDEX8 into a fresh buffer of a byte a pixel.
//     -> file=... pages=... pixels=... module_s=... bgra_s=... index_s=... (medians; -1 when
//        not measured)
//
//   libpcx_bench --write-dcx OUT --from FAX.dcx --pages N [--rgb]
//     Writes an N-page DCX page by page, each page decoded from FAX.dcx (page k mod its count)
//     into one buffer the caller reuses: as indices (pcx_add_indexed) or, with --rgb, as BGRA
//     pixels through the quantizer at 1 bit (pcx_add_rgb). The peak resident memory is taken
//     from the start of writing (the kernel's high-water mark is reset there).
//     -> pages=... page_bytes=... write_s=... rss_start_kib=... rss_peak_kib=...
//
//   libpcx_bench --save OUT [--runs N] FILE
//     Decodes page 0 of FILE once into BGRA32, RGBA32 and RGB24 buffers, then each round saves
//     it at 24 bits, one after another: the module's SaveImageData of the BGRA pixels to OUT,
//     and libpcx's pcx_add_rgb + pcx_finish of each buffer to the path OUT (written aside,
//     synced, renamed), and of the RGBA32 buffer to a descriptor of OUT (opened and truncated
//     as the module opens its file) and to a write callback that gathers the bytes in memory
//     (as a Python BytesIO does).
//     -> file=... pixels=... module_s=... bgra_s=... rgba_s=... rgb_s=... rgba_fd_s=...
//        rgba_callback_s=... (medians)
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "hostkit/pixel_alloc.h"
#include "pcx/pcx.h"
#include "pcxfilter/filter_api.h"

namespace {

using bench::Clock;
using bench::HeapHost;
using bench::median_of;
using bench::seconds_since;
using bench::status_kib;

// An export of the module beside the harness, or null.
void* module_export(const char* name) {
  Dl_info self{};
  dladdr(reinterpret_cast<void*>(&module_export), &self);
  std::string dir = self.dli_fname != nullptr ? self.dli_fname : "";
  dir = dir.substr(0, dir.rfind('/') + 1);
  void* module = dlopen((dir + "libpcxfilter.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  return module == nullptr ? nullptr : dlsym(module, name);
}

double time_module(LoadImageDataFn load, const char* path, bool& ok) {
  const auto start = Clock::now();
  glib::ImageData data;
  data.alloc_pixels = &HeapHost::alloc;
  ok = load(path, &data);
  HeapHost::release();
  return seconds_since(start);
}

// Opens, decodes every page in `format` into a fresh buffer per page, releases them all.
double time_libpcx(const char* path, pcx_format format, bool& ok) {
  const auto start = Clock::now();
  pcx_reader* reader = nullptr;
  ok = pcx_open_path(path, nullptr, &reader) == PCX_OK;
  std::vector<void*> blocks;
  for (uint64_t page = 0; ok && page < pcx_page_count(reader); ++page) {
    pcx_page_info info;
    pcx_page_info_init(&info);
    ok = pcx_get_page_info(reader, page, &info) == PCX_OK;
    const size_t pixels = size_t{info.width} * info.height;
    void* buffer = nullptr;
    if (format == PCX_FORMAT_BGRA32) {
      glib::RGB32* p = pcxhost::alloc_heap_pixels(pixels);
      buffer = p;
      if (p != nullptr) blocks.push_back(p);
    } else {
      buffer = ::operator new(pixels, std::nothrow);
      if (buffer != nullptr) blocks.push_back(buffer);
    }
    ok = ok && buffer != nullptr &&
         pcx_decode_page(reader, page, format, buffer, info.width * pcx_format_bytes(format),
                         nullptr, nullptr, nullptr) == PCX_OK;
  }
  pcx_close(reader);
  for (void* b : blocks) {
    if (format == PCX_FORMAT_BGRA32) {
      glib::release_pixel_frame(static_cast<glib::RGB32*>(b));
    } else {
      ::operator delete(b);
    }
  }
  return seconds_since(start);
}

int time_files(int runs, const std::vector<const char*>& files) {
  const auto load = reinterpret_cast<LoadImageDataFn>(module_export("LoadImageData"));
  if (load == nullptr) {
    std::fprintf(stderr, "libpcx_bench: cannot load libpcxfilter.so beside the harness\n");
    return 1;
  }
  for (const char* path : files) {
    pcx_reader* reader = nullptr;
    if (pcx_open_path(path, nullptr, &reader) != PCX_OK) {
      std::printf("file=%s error=open-failed\n", path);
      return 1;
    }
    bool paletted = true;
    uint64_t pixels = 0;
    const uint64_t pages = pcx_page_count(reader);
    for (uint64_t page = 0; page < pages; ++page) {
      pcx_page_info info;
      pcx_page_info_init(&info);
      pcx_get_page_info(reader, page, &info);
      paletted = paletted && info.palette_kind != PCX_PALETTE_NONE;
      pixels += uint64_t{info.width} * info.height;
    }
    pcx_close(reader);
    std::vector<double> module, bgra, index;
    bool ok = true;
    for (int r = 0; r < runs && ok; ++r) {
      bool a = false, b = false, c = true;
      module.push_back(time_module(load, path, a));
      bgra.push_back(time_libpcx(path, PCX_FORMAT_BGRA32, b));
      if (paletted) index.push_back(time_libpcx(path, PCX_FORMAT_INDEX8, c));
      ok = a && b && c;
    }
    if (!ok) {
      std::printf("file=%s error=load-failed\n", path);
      return 1;
    }
    std::printf("file=%s pages=%llu pixels=%llu module_s=%.6f bgra_s=%.6f index_s=%.6f\n", path,
                static_cast<unsigned long long>(pages), static_cast<unsigned long long>(pixels),
                median_of(module), median_of(bgra), median_of(index));
  }
  return 0;
}

int write_dcx(const char* out, const char* from, uint64_t count, bool rgb) {
  pcx_reader* reader = nullptr;
  if (pcx_open_path(from, nullptr, &reader) != PCX_OK || pcx_page_count(reader) == 0) return 1;
  const uint64_t source_pages = pcx_page_count(reader);
  uint32_t width = 0, height = 0;
  for (uint64_t page = 0; page < source_pages; ++page) {
    pcx_page_info info;
    pcx_page_info_init(&info);
    pcx_get_page_info(reader, page, &info);
    width = std::max(width, info.width);
    height = std::max(height, info.height);
  }
  const size_t bytes_per_pixel = rgb ? 4 : 1;
  const size_t page_bytes = size_t{width} * height * bytes_per_pixel;
  std::vector<uint8_t> buffer(page_bytes, 0);  // the caller's one page, reused

  // The high-water mark from here on: what writing takes beyond the caller's own page.
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const long rss_start = status_kib("VmRSS:");
  const auto start = Clock::now();
  pcx_writer_options options;
  pcx_writer_options_init(&options);
  options.container = PCX_CONTAINER_DCX;
  options.pages = count;
  pcx_writer* writer = nullptr;
  if (pcx_create_path(out, &options, &writer) != PCX_OK) return 1;
  static const uint8_t black_white[6] = {0, 0, 0, 255, 255, 255};
  pcx_page_options page_options;
  pcx_page_options_init(&page_options);
  page_options.bits = 1;
  for (uint64_t k = 0; k < count; ++k) {
    pcx_page_info info;
    pcx_page_info_init(&info);
    const uint64_t page = k % source_pages;
    pcx_get_page_info(reader, page, &info);
    const size_t stride = size_t{info.width} * bytes_per_pixel;
    if (pcx_decode_page(reader, page, rgb ? PCX_FORMAT_BGRA32 : PCX_FORMAT_INDEX8, buffer.data(),
                        stride, nullptr, nullptr, nullptr) != PCX_OK)
      return 1;
    const pcx_result added = rgb ? pcx_add_rgb(writer, info.width, info.height, PCX_FORMAT_BGRA32,
                                               buffer.data(), stride, &page_options)
                                 : pcx_add_indexed(writer, info.width, info.height, buffer.data(),
                                                   stride, black_white, 2, nullptr);
    if (added != PCX_OK) return 1;
  }
  if (pcx_finish(writer) != PCX_OK) return 1;
  pcx_writer_close(writer);
  const double seconds = seconds_since(start);
  pcx_close(reader);
  std::printf("pages=%llu page_bytes=%zu write_s=%.6f rss_start_kib=%ld rss_peak_kib=%ld\n",
              static_cast<unsigned long long>(count), page_bytes, seconds, rss_start,
              status_kib("VmHWM:"));
  return 0;
}

enum class SaveTarget { kPath, kFd, kCallback };

// Saves `pixels` in `format` at 24 bits through libpcx to `out` (a path or a descriptor of it),
// or to a callback appending to `memory`.
bool libpcx_save(SaveTarget target, const char* out, uint32_t width, uint32_t height,
                 pcx_format format, const std::vector<uint8_t>& pixels,
                 std::vector<uint8_t>* memory) {
  pcx_writer* writer = nullptr;
  pcx_result made;
  int fd = -1;
  if (target == SaveTarget::kPath) {
    made = pcx_create_path(out, nullptr, &writer);
  } else if (target == SaveTarget::kFd) {
    fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    made = fd < 0 ? PCX_ERR_IO : pcx_create_fd(fd, nullptr, &writer);
  } else {
    memory->clear();
    made = pcx_create_callback(
        [](void* user, const void* data, size_t size) {
          auto* m = static_cast<std::vector<uint8_t>*>(user);
          const auto* bytes = static_cast<const uint8_t*>(data);
          m->insert(m->end(), bytes, bytes + size);
          return 1;
        },
        memory, nullptr, &writer);
  }
  bool ok = made == PCX_OK &&
            pcx_add_rgb(writer, width, height, format, pixels.data(),
                        size_t{width} * pcx_format_bytes(format), nullptr) == PCX_OK &&
            pcx_finish(writer) == PCX_OK;
  pcx_writer_close(writer);
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  return ok;
}

int time_saves(int runs, const char* out, const char* path) {
  const auto save = reinterpret_cast<SaveImageDataFn>(module_export("SaveImageData"));
  if (save == nullptr) return 1;
  pcx_reader* reader = nullptr;
  if (pcx_open_path(path, nullptr, &reader) != PCX_OK) return 1;
  pcx_page_info info;
  pcx_page_info_init(&info);
  if (pcx_get_page_info(reader, 0, &info) != PCX_OK) return 1;
  const uint32_t width = info.width, height = info.height;
  const pcx_format formats[3] = {PCX_FORMAT_BGRA32, PCX_FORMAT_RGBA32, PCX_FORMAT_RGB24};
  std::vector<uint8_t> pixels[3];
  for (int f = 0; f < 3; ++f) {
    const size_t bytes = pcx_format_bytes(formats[f]);
    pixels[f].resize(size_t{width} * height * bytes);
    if (pcx_decode_page(reader, 0, formats[f], pixels[f].data(), width * bytes, nullptr, nullptr,
                        nullptr) != PCX_OK)
      return 1;
  }
  pcx_close(reader);
  glib::ImageData data;
  glib::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.pixels = reinterpret_cast<glib::RGB32*>(pixels[0].data());
  desc.owns_pixels = 0;
  desc.x_resolution = desc.y_resolution = 72;
  if (!data.images.append(desc)) return 1;
  glib::PCXSave options(glib::kFormatPcx);
  options.bits_per_pixel = 24;
  std::vector<double> module_times, times[3], by_fd, callback;
  std::vector<uint8_t> memory;
  bool ok = true;
  for (int r = 0; r < runs && ok; ++r) {
    std::remove(out);
    auto start = Clock::now();
    ok = save(out, &data, &options);
    module_times.push_back(seconds_since(start));
    for (int f = 0; f < 3 && ok; ++f) {
      start = Clock::now();
      ok = libpcx_save(SaveTarget::kPath, out, width, height, formats[f], pixels[f], nullptr);
      times[f].push_back(seconds_since(start));
    }
    start = Clock::now();
    ok = ok && libpcx_save(SaveTarget::kFd, out, width, height, formats[1], pixels[1], nullptr);
    by_fd.push_back(seconds_since(start));
    start = Clock::now();
    ok = ok &&
         libpcx_save(SaveTarget::kCallback, out, width, height, formats[1], pixels[1], &memory);
    callback.push_back(seconds_since(start));
  }
  if (!ok) {
    std::printf("file=%s error=save-failed\n", path);
    return 1;
  }
  std::printf(
      "file=%s pixels=%llu module_s=%.6f bgra_s=%.6f rgba_s=%.6f rgb_s=%.6f rgba_fd_s=%.6f "
      "rgba_callback_s=%.6f\n",
      path, static_cast<unsigned long long>(uint64_t{width} * height), median_of(module_times),
      median_of(times[0]), median_of(times[1]), median_of(times[2]), median_of(by_fd),
      median_of(callback));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  const char* write_out = nullptr;
  const char* save_out = nullptr;
  const char* from = nullptr;
  uint64_t pages = 100;
  bool rgb = false;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--write-dcx") == 0 && i + 1 < argc) {
      write_out = argv[++i];
    } else if (std::strcmp(argv[i], "--save") == 0 && i + 1 < argc) {
      save_out = argv[++i];
    } else if (std::strcmp(argv[i], "--from") == 0 && i + 1 < argc) {
      from = argv[++i];
    } else if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc) {
      pages = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--rgb") == 0) {
      rgb = true;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (write_out != nullptr) return from == nullptr ? 2 : write_dcx(write_out, from, pages, rgb);
  if (save_out != nullptr) return files.size() == 1 ? time_saves(runs, save_out, files[0]) : 2;
  return time_files(runs, files);
}
