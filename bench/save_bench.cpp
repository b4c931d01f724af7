// Timing harness for saving: reads PNG pictures into a host image list and saves the list as
// one PCX file (one picture) or one DCX file (several), at the given depth, several times.
//
//   save_bench --bits N [--grey] [--effort N] [--dither] [--runs N] --out FILE in.png...
//
// Prints "read_seconds=R save_seconds=S1,S2,... bytes=B" on one line. The save time covers the
// whole SaveImage call: quantization, coding and writing the file. bench/save_bench.py runs
// it next to the peers and prints the ratios.
#include <png.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/saver.h"
#include "host/base/pixel_alloc.h"
#include "pcxfilter/format_desc.h"
#include "pcxfilter/records.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads a PNG straight into a pixel frame: libpng's BGRA order is the memory order of RGB32.
bool read_png(const char* path, glib::ImageData& data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) return false;
  image.format = PNG_FORMAT_BGRA;
  glib::ImageDesc desc;
  desc.width = image.width;
  desc.height = image.height;
  desc.pixels = pcxhost::alloc_heap_pixels(uint64_t{image.width} * image.height);
  desc.owns_pixels = 1;
  if (desc.pixels == nullptr || !png_image_finish_read(&image, nullptr, desc.pixels, 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  if (!data.images.append(desc)) return false;
  desc.owns_pixels = 0;  // the list's copy owns the buffer
  return true;
}

[[noreturn]] void usage(const char* name) {
  std::fprintf(stderr,
               "usage: %s --bits N [--grey] [--effort N] [--dither] [--runs N] --out FILE "
               "in.png...\n",
               name);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  glib::PCXSave options(glib::kFormatPcx);
  options.quantizer_switch = 0;
  int runs = 1;
  std::string out;
  std::vector<const char*> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    if (arg == "--bits") {
      options.bits_per_pixel = static_cast<uint32_t>(std::atoi(value()));
    } else if (arg == "--grey") {
      options.greyscale = 1;
    } else if (arg == "--effort") {
      options.quantizer_param = static_cast<uint32_t>(std::atoi(value()));
    } else if (arg == "--dither") {
      options.quantizer_switch = 1;
    } else if (arg == "--runs") {
      runs = std::atoi(value());
    } else if (arg == "--out") {
      out = value();
    } else {
      inputs.push_back(argv[i]);
    }
  }
  if (out.empty() || inputs.empty() || runs < 1) usage(argv[0]);

  glib::ImageData data;
  const auto read_start = Clock::now();
  for (const char* input : inputs) {
    if (!read_png(input, data)) {
      std::fprintf(stderr, "cannot read %s\n", input);
      return 1;
    }
  }
  const double read_seconds = seconds_since(read_start);

  std::string times;
  for (int r = 0; r < runs; ++r) {
    std::remove(out.c_str());
    const auto start = Clock::now();
    const bool ok = pcx::SaveImage(out.c_str(), data, &options);
    const double seconds = seconds_since(start);
    if (!ok) {
      std::fprintf(stderr, "saving %s failed\n", out.c_str());
      return 1;
    }
    times += (r ? "," : "") + std::to_string(seconds);
  }
  struct stat st {};
  stat(out.c_str(), &st);
  std::printf("read_seconds=%f save_seconds=%s bytes=%lld\n", read_seconds, times.c_str(),
              static_cast<long long>(st.st_size));
  return 0;
}
