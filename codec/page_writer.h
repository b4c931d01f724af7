// Writing one image of the host's list as one PCX image.
#pragma once

#include <cstdint>

#include "codec/bit_pack.h"  // PixelOrder
#include "codec/byte_io.h"
#include "codec/pcx_format.h"
#include "codec/runs.h"  // WriteRuns
#include "pcxfilter/format_desc.h"
#include "pcxfilter/records.h"

namespace pcx {

// True when image `index` can be written with these options: a supported bits_per_pixel, an
// image that fits the 16-bit header fields, and pixels present. Lets callers refuse a save
// before they open (and cut) the target.
bool CanWritePage(const glib::ImageData& data, const glib::PCXSave& options, uint32_t index);

// Writes image `index` of data.images at the sink's position: header, coded scan lines and,
// at 8 bits, the 256-colour trailer. Throws gen::genlib_out_of_range for an index outside the
// list. False when the options or the image cannot be written, or the host cancelled.
bool WritePcxPage(ByteSink& sink, glib::ImageData& data, const glib::PCXSave& options,
                  uint32_t index);

// Asked before each row of a page is written; false stops the page (a cancel).
class RowGate {
 public:
  virtual bool before_row(uint32_t row) = 0;

 protected:
  ~RowGate() = default;
};

// One page to write: its pixels (row r at pixels + r x pixel_stride bytes), or, for a palette
// layout, its indices and palette as they are to be stored (then the quantizer is not run).
// The quantizer takes kBgrx rows back to back (pixel_stride = 4 x width); the 24-bit layout
// takes every order and stride.
struct PageInput {
  uint32_t width = 0;
  uint32_t height = 0;
  const void* pixels = nullptr;
  size_t pixel_stride = 0;
  PixelOrder order = PixelOrder::kBgrx;
  const uint8_t* indices = nullptr;  // row r at indices + r x index_stride
  size_t index_stride = 0;
  const glib::RGB24* palette = nullptr;  // 256 entries in the file's order (red, green, blue)
  uint16_t hdpi = 0;
  uint16_t vdpi = 0;
};

// Writes `page` at the sink's position in `layout` (one writer layout, whose window_fits the
// page): the header, coded scan lines and, at 8 bits, the trailer. Pixels of a palette layout
// go through the quantizer with options.quantizer_param, quantizer_switch and greyscale; at 24
// bits greyscale turns each pixel grey. False when the quantizer or a buffer fails, the pixels
// are not what the quantizer takes, or `gate` stops it.
bool WritePage(ByteSink& sink, const PageInput& page, const Layout& layout,
               const glib::PCXSave& options, RowGate& gate);

}  // namespace pcx
