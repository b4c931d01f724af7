// Counting a picture's colours and choosing its depth, by the codec's one rule.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "codec/colour_scan.h"
#include "libpcx/handles.h"

extern "C" {

void pcx_colours_init(pcx_colours* colours) {
  if (colours == nullptr) return;
  std::memset(colours, 0, sizeof *colours);
  colours->struct_size = sizeof *colours;
}

uint32_t pcx_smallest_depth(uint32_t count, int bilevel) {
  return pcx::smallest_depth(count, bilevel != 0, false).bits;
}

// Reads rows until the scan settles, fills a complete local result, then copies back only the part
// the caller's struct has room for.
pcx_result pcx_count_colours(uint32_t width, uint32_t height, pcx_format format, const void* pixels,
                             size_t stride, pcx_colours* colours) {
  const size_t bytes = pcx_format_bytes(format);
  // The struct must cover at least everything before palette. The test for 3 bytes turns away
  // INDEX8 and GREY8 (1 byte) as well as unknown formats (0). A single row never uses its stride,
  // so that is checked only from two rows on.
  if (colours == nullptr || colours->struct_size < offsetof(pcx_colours, palette) || bytes < 3 ||
      (pixels == nullptr && width != 0 && height != 0) ||
      (height > 1 && stride < size_t{width} * bytes)) {
    return PCX_ERR_INVALID_ARGUMENT;
  }
  pcx::ColourScan scan;
  const auto* in = static_cast<const uint8_t*>(pixels);
  std::unique_ptr<glib::RGB32[]> row;
  // BGRA32 rows go to the scan in place; the other formats need a row to convert into. The
  // allocation must not throw, since no guarded() stands around this body.
  if (format != PCX_FORMAT_BGRA32 && width != 0) {
    row.reset(new (std::nothrow) glib::RGB32[width]);
    if (!row) return PCX_ERR_NO_MEMORY;
  }
  for (uint32_t y = 0; y < height && width != 0 && !scan.settled(); ++y) {
    const uint8_t* r = in + size_t{y} * stride;
    if (format == PCX_FORMAT_BGRA32) {
      scan.add(reinterpret_cast<const glib::RGB32*>(r), width);
      continue;
    }
    // The fourth byte is set to 0, so an RGBA32 alpha never reaches the scan.
    for (uint32_t x = 0; x < width; ++x, r += bytes) row[x] = glib::RGB32{r[2], r[1], r[0], 0};
    scan.add(row.get(), width);
  }
  pcx_colours out{};
  out.struct_size = sizeof out;
  out.count = scan.colours();
  out.grey = scan.grey() ? 1 : 0;
  out.bilevel = scan.bilevel() ? 1 : 0;
  out.bits = pcx::smallest_depth(scan).bits;
  // The count may exceed 256, but the palette holds no more than the first 256 colours.
  for (uint32_t i = 0; i < out.count && i < 256; ++i) {
    const uint32_t c = scan.colour(i);
    out.palette[i][0] = static_cast<uint8_t>(c >> 16);
    out.palette[i][1] = static_cast<uint8_t>(c >> 8);
    out.palette[i][2] = static_cast<uint8_t>(c);
  }
  const size_t n = colours->struct_size < sizeof out ? colours->struct_size : sizeof out;
  std::memcpy(colours, &out, n);
  // Tells the caller how many bytes were filled in.
  colours->struct_size = static_cast<uint32_t>(n);
  return PCX_OK;
}

}  // extern "C"
