// Appends one 1728 x 2200 1-bit page (a fax-sized sheet of text-like marks) to the file named
// on the command line and prints how long AppendPages took and the process's peak memory
// before and after the call. bench/append_bench.py runs it beside cp on the same file.
//   append_bench <target.dcx>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "codec/appender.h"

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s target.dcx\n", argv[0]);
    return 2;
  }
  constexpr uint32_t kWidth = 1728, kHeight = 2200;
  std::vector<glib::RGB32> pixels(size_t{kWidth} * kHeight, glib::RGB32{255, 255, 255, 0});
  // Lines of "words": dark blocks of varying length on a white sheet.
  for (uint32_t y = 100; y + 20 < kHeight - 100; y += 40) {
    for (uint32_t x = 120; x + 40 < kWidth - 120; x += 17 + (x * 7 + y) % 40) {
      for (uint32_t dy = 0; dy < 20; ++dy) {
        for (uint32_t dx = 0; dx < 12; ++dx) pixels[(y + dy) * kWidth + x + dx] = {0, 0, 0, 0};
      }
    }
  }
  glib::ImageData data;
  glib::ImageDesc image;
  image.pixels = pixels.data();
  image.width = kWidth;
  image.height = kHeight;
  image.x_resolution = image.y_resolution = 200;
  if (!data.images.append(image)) return 3;
  glib::PCXSave options(glib::kFormatDcx);
  options.bits_per_pixel = 1;

  const long before = peak_kib();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = pcx::AppendPages(argv[1], data, options);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("ok=%d seconds=%.6f peak_before_kib=%ld peak_after_kib=%ld\n", ok ? 1 : 0,
              took.count(), before, peak_kib());
  return ok ? 0 : 1;
}
