/*
 * Turns one image, or a page the caller describes itself, into a header, run-coded scan lines and,
 * where the layout asks for it, a palette trailer. WritePcxPage checks the image with
 * CanWritePage, describes it as a PageInput, wraps the progress reporter in a gate and passes both
 * to WritePage. There a palette layout first gets its indices and colours, from the caller or the
 * quantizer, and any line buffer is allocated, so these steps can fail before a byte reaches the
 * sink. Then each row waits for the gate, is arranged for its layout and goes out as runs.
 */
#include "codec/page_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "codec/bit_pack.h"
#include "codec/page_plan.h"
#include "codec/palette.h"
#include "codec/pcx_format.h"
#include "codec/progress.h"
#include "codec/simd/dispatch.h"
#include "kestra/quantize.h"

namespace pcx {

namespace {

// A resolution as stored in HDpi/VDpi: its integer part (toward zero), low 16 bits. Values
// that are not finite store 0; huge ones keep their low 16 bits without overflowing a cast.
uint16_t resolution_field(double dpi) noexcept {
  // The remainder of an infinity is NaN, and converting NaN to an integer is undefined.
  if (!std::isfinite(dpi)) return 0;
  // fmod keeps the sign of its first argument, so negatives are shifted up once: 70000.9 gives
  // 4464, and -1.5 becomes -1, then 65535.
  double low = std::fmod(std::trunc(dpi), 65536.0);
  if (low < 0) low += 65536.0;
  return static_cast<uint16_t>(static_cast<uint32_t>(low));
}

// Frees the quantizer's output buffers with plain ::operator delete, where unique_ptr would by
// default use a delete expression.
struct OperatorDelete {
  void operator()(void* p) const noexcept { ::operator delete(p); }
};

}  // namespace

bool CanWritePage(const glib::ImageData& data, const glib::PCXSave& options, uint32_t index) {
  if (index >= data.images.count) return false;
  const Layout* layout = find_layout(options.bits_per_pixel);
  if (layout == nullptr) return false;
  const glib::ImageDesc& image = data.images.data[index];
  if (!window_fits(*layout, image.width, image.height)) return false;
  // Null pixels pass only for an image without any; the 64-bit product keeps 65,536 x 65,536 from
  // wrapping to 0 and looking empty.
  return image.pixels != nullptr || uint64_t{image.width} * image.height == 0;
}

namespace {

// The module's reports as a gate: a report before every interval-th row.
class ReportGate final : public RowGate {
 public:
  explicit ReportGate(ProgressReporter& progress) noexcept
      : progress_(progress), interval_(progress.interval()) {}
  // An interval of 0 means no reports, and testing it first also keeps the modulo from dividing by
  // zero. With an interval of 4, rows 0, 4 and 8 report 1, 5 and 9.
  bool before_row(uint32_t row) override {
    return interval_ == 0 || row % interval_ != 0 ||
           progress_.report(static_cast<int32_t>(row + 1));
  }

 private:
  ProgressReporter& progress_;
  uint32_t interval_;
};

}  // namespace

bool WritePcxPage(ByteSink& sink, glib::ImageData& data, const glib::PCXSave& options,
                  uint32_t index) {
  // at() comes before the check so that a bad index throws instead of returning false.
  const glib::ImageDesc& image = data.images.at(index);
  if (!CanWritePage(data, options, index)) return false;
  // The resolution comes from the first image of the list, whichever image is being written.
  const glib::ImageDesc& first = data.images.at(0);
  PageInput page;
  page.width = image.width;
  page.height = image.height;
  page.pixels = image.pixels;
  page.pixel_stride = size_t{image.width} * sizeof(glib::RGB32);
  page.hdpi = resolution_field(first.x_resolution);
  page.vdpi = resolution_field(first.y_resolution);

  // The final report goes out on every return, after the quantizer's buffers are freed.
  ProgressScope progress(data, image.width, image.height, "saving...");
  ReportGate gate(progress);
  return WritePage(sink, page, *find_layout(options.bits_per_pixel), options, gate);
}

bool WritePage(ByteSink& sink, const PageInput& page, const Layout& layout,
               const glib::PCXSave& options, RowGate& gate) {
  const uint32_t width = page.width;
  const uint32_t height = page.height;
  const uint32_t bytes_per_line = static_cast<uint32_t>(pcx::bytes_per_line(layout, width));
  const size_t line_length = size_t{bytes_per_line} * layout.planes;

  PcxHeader header;
  header.hdpi = page.hdpi;
  header.vdpi = page.vdpi;

  const bool indexed = layout.palette != PaletteSource::kNone;
  const uint32_t colours = indexed ? 1u << layout.bits : 1u;
  std::unique_ptr<uint8_t, OperatorDelete> indices;
  std::unique_ptr<glib::RGB24, OperatorDelete> palette;
  const uint8_t* index_rows = page.indices;
  size_t index_stride = page.index_stride;
  const glib::RGB24* entries = page.palette;
  if (indexed && index_rows == nullptr) {
    // The quantizer is given no stride, so rows must follow each other without gaps; a single row
    // has no successor, and its stride is not checked.
    if (page.order != PixelOrder::kBgrx ||
        (height > 1 && page.pixel_stride != size_t{width} * sizeof(glib::RGB32)))
      return false;
    const auto* pixels = static_cast<const glib::RGB32*>(page.pixels);
    glib::Quantize quantizer(options.quantizer_param, options.quantizer_switch != 0, colours == 2,
                             true, 0);
    uint8_t* index_out = nullptr;
    glib::RGB24* palette_out = nullptr;
    quantizer.Execute(pixels, width, height, &index_out, &palette_out, colours, nullptr);
    // Both buffers get an owner before the null test, so one is freed if the other is missing.
    indices.reset(index_out);
    palette.reset(palette_out);
    if (indices == nullptr || palette == nullptr) return false;
    to_file_order(palette.get(), colours, options.greyscale != 0);
    index_rows = indices.get();
    index_stride = width;
    entries = palette.get();
  }
  if (layout.palette == PaletteSource::kColormap) store_colormap(entries, header.colormap);

  header.manufacturer = kManufacturer;
  header.version = 5;
  header.encoding = 1;
  header.bits_per_pixel = layout.bits_per_plane;
  header.xmax = window_max(width);
  header.ymax = window_max(height);
  header.planes = layout.planes;
  header.bytes_per_line = static_cast<uint16_t>(bytes_per_line);
  header.palette_info = 1;

  // The line buffer is had before the header goes out, so a failed allocation writes nothing.
  std::unique_ptr<uint8_t[]> line;
  // Index bytes are written as they are; every other layout builds its lines here.
  if (layout.composition != Composition::kIndex8 && line_length != 0) {
    line.reset(new (std::nothrow) uint8_t[line_length]);
    if (line == nullptr) return false;
  }

  uint8_t raw[kHeaderSize];
  serialize_header(header, raw);
  sink.write(raw, sizeof raw);

  bool cancelled = false;
  const uint8_t* index_row = index_rows;
  const auto* pixel_row = static_cast<const uint8_t*>(page.pixels);
  for (uint32_t r = 0; r < height; ++r) {
    if (!gate.before_row(r)) {
      cancelled = true;
      break;
    }
    switch (layout.composition) {
      case Composition::kRgb:
        split_rgb_row_fast(pixel_row, width, page.order, options.greyscale != 0, line.get());
        write_runs_fast(sink, line.get(), static_cast<uint32_t>(line_length));
        break;
      case Composition::kIndex8:
        write_runs_fast(sink, index_row, width);
        break;
      case Composition::kPlanar:
        pack_four_planes_row(index_row, width, bytes_per_line, line.get());
        write_runs_fast(sink, line.get(), static_cast<uint32_t>(line_length));
        break;
      case Composition::kBits:
        pack_bit_plane_row_fast(index_row, width, line.get());
        write_runs_fast(sink, line.get(), static_cast<uint32_t>(line_length));
        break;
      case Composition::kPacked:
      case Composition::kRgba:
        break;  // read, never written (no entry of kLayouts writes them)
    }
    // A page given as indices may have no pixels, and a 24-bit page may have no indices; a null
    // pointer must not be advanced.
    if (pixel_row != nullptr) pixel_row += page.pixel_stride;
    if (index_row != nullptr) index_row += index_stride;
  }

  // A cancel only ends the row loop, so the trailer still follows the rows already written, and
  // the result is false.
  if (layout.palette == PaletteSource::kTrailer) write_trailer(sink, entries);
  return !cancelled;
}

}  // namespace pcx
