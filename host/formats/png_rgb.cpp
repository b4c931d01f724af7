// RGB PNG output through libpng. libpng reports errors by jumping back to the setjmp in
// encode(), whose frame holds nothing that needs destroying.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/base/signals.h"
#include "host/formats/image_write.h"
#include "host/formats/png_writer.h"

namespace pcxtool {

namespace {

using png_writer::File;
using png_writer::kMetresPerInch;
using png_writer::Writer;

bool encode(Writer* w, FILE* f, const glib::ImageDesc& image, int level,
            const WriteProgress& progress, bool* stopped) {
  if (setjmp(png_jmpbuf(w->png))) return false;
  png_init_io(w->png, f);
  // Paeth on every row: on photos it does as well as trying each filter per row (within
  // 0.1 %), on quantized pictures better, at a fifth of the filtering work. A stored file
  // gains nothing from a filter.
  png_set_compression_level(w->png, level);
  png_set_compression_mem_level(w->png, 9);
  png_set_filter(w->png, PNG_FILTER_TYPE_BASE, level == 0 ? PNG_FILTER_NONE : PNG_FILTER_PAETH);
  png_set_IHDR(w->png, w->info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const double x = image.x_resolution / kMetresPerInch;
  const double y = image.y_resolution / kMetresPerInch;
  if (x >= 1 && y >= 1 && x < 4e9 && y < 4e9) {
    png_set_pHYs(w->png, w->info, static_cast<png_uint_32>(std::lround(x)),
                 static_cast<png_uint_32>(std::lround(y)), PNG_RESOLUTION_METER);
  }
  png_write_info(w->png, w->info);
  png_set_bgr(w->png);
  png_set_filler(w->png, 0, PNG_FILLER_AFTER);  // the fourth byte of each pixel is dropped
  auto* base = reinterpret_cast<png_bytep>(image.pixels);
  const size_t stride = static_cast<size_t>(image.width) * 4;
  for (uint32_t row = 0; row < image.height; ++row) {
    if ((row & 255) == 0 && cancel_requested()) {
      *stopped = true;
      return false;
    }
    png_write_row(w->png, base + row * stride);
    if (progress && !progress(row + 1, image.height)) {
      *stopped = true;
      return false;
    }
  }
  png_write_end(w->png, nullptr);
  return true;
}

}  // namespace

bool write_png(const std::string& path, const glib::ImageDesc& image, std::string* error,
               const WriteProgress& progress, int level) {
  if (image.pixels == nullptr || image.width == 0 || image.height == 0) {
    *error = "the image is empty";
    return false;
  }
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  Writer w;
  if (w.png == nullptr || w.info == nullptr) {
    *error = "out of memory";
    return false;
  }
  bool stopped = false;
  const bool written = encode(&w, f.get(), image, level < 0 ? kDefaultPngLevel : std::min(level, 9),
                              progress, &stopped);
  const bool closed = std::fclose(f.release()) == 0;
  if (stopped) {
    *error = "cancelled";
    return false;
  }
  if (!written || !closed) {
    *error = "cannot write" + (w.message.empty() ? std::string() : ": " + w.message);
    return false;
  }
  return true;
}

}  // namespace pcxtool
