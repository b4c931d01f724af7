// RGBA PNG output, for pages that carry transparency in the fourth byte of each pixel (0 is
// fully transparent, 255 opaque). libpng reports errors by jumping back to the setjmp in
// encode(), whose frame holds nothing that needs destroying.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/formats/image_write.h"
#include "host/formats/png_writer.h"

namespace pcxtool {

namespace {

using png_writer::Writer;

// 0: written; 1: failed; 2: cancelled.
int encode(Writer* w, std::FILE* f, const glib::ImageDesc& page, uint8_t* row,
           const WriteProgress& progress, int level) {
  if (setjmp(png_jmpbuf(w->png))) return 1;
  png_init_io(w->png, f);
  png_set_compression_level(w->png, level < 0 ? 6 : std::min(level, 9));
  png_set_IHDR(w->png, w->info, page.width, page.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (page.x_resolution != 72.0 || page.y_resolution != 72.0) {
    png_set_pHYs(
        w->png, w->info,
        static_cast<png_uint_32>(std::lround(page.x_resolution / png_writer::kMetresPerInch)),
        static_cast<png_uint_32>(std::lround(page.y_resolution / png_writer::kMetresPerInch)),
        PNG_RESOLUTION_METER);
  }
  png_write_info(w->png, w->info);
  for (uint32_t y = 0; y < page.height; ++y) {
    const glib::RGB32* px = page.pixels + static_cast<size_t>(y) * page.width;
    for (uint32_t x = 0; x < page.width; ++x) {
      row[4 * x] = px[x].red;
      row[4 * x + 1] = px[x].green;
      row[4 * x + 2] = px[x].blue;
      row[4 * x + 3] = px[x].fourth;
    }
    png_write_row(w->png, row);
    if (progress && !progress(y + 1, page.height)) return 2;
  }
  png_write_end(w->png, w->info);
  return 0;
}

}  // namespace

WriteResult write_png_rgba(const std::string& path, const glib::ImageDesc& page, std::string* error,
                           const WriteProgress& progress, int level) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    return WriteResult::failed;
  }
  std::vector<uint8_t> row(size_t{page.width} * 4);
  Writer w;
  int r = 1;
  if (w.info != nullptr) r = encode(&w, f, page, row.data(), progress, level);
  const bool closed = std::fclose(f) == 0;
  if (r == 2) return WriteResult::cancelled;
  if (r != 0 || !closed) {
    *error = "cannot write the PNG file" + (w.message.empty() ? "" : ": " + w.message);
    return WriteResult::failed;
  }
  return WriteResult::ok;
}

}  // namespace pcxtool
