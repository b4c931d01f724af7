#include "codec/page_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include <immintrin.h>

#include "codec/bit_pack.h"
#include "codec/page_plan.h"
#include "codec/palette.h"
#include "codec/pcx_format.h"
#include "codec/progress.h"
#include "codec/simd/dispatch.h"
#include "kestra/quantize.h"

namespace pcx {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the line builders load bytes as little-endian words");

inline uint64_t load8(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// A resolution as stored in HDpi/VDpi: its integer part (toward zero), low 16 bits. Values
// that are not finite store 0; huge ones keep their low 16 bits without overflowing a cast.
uint16_t resolution_field(double dpi) noexcept {
  if (!std::isfinite(dpi)) return 0;
  double low = std::fmod(std::trunc(dpi), 65536.0);
  if (low < 0) low += 65536.0;
  return static_cast<uint16_t>(static_cast<uint32_t>(low));
}

struct OperatorDelete {
  void operator()(void* p) const noexcept { ::operator delete(p); }
};

// The byte at bit `shift` of each of 16 pixels, narrowed to 16 bytes (the values are at most
// 255, so the signed narrowing cannot saturate).
template <int shift>
inline __m128i component(__m128i v0, __m128i v1, __m128i v2, __m128i v3) noexcept {
  const __m128i low = _mm_set1_epi32(0xFF);
  auto pick = [&](__m128i v) { return _mm_and_si128(_mm_srli_epi32(v, shift), low); };
  return _mm_packus_epi16(_mm_packs_epi32(pick(v0), pick(v1)), _mm_packs_epi32(pick(v2), pick(v3)));
}

// Bytes 0, 1 and 2 of each of n pixels of four bytes into three planes.
void split_four(const uint8_t* bytes, uint32_t n, uint8_t* first, uint8_t* second,
                uint8_t* third) noexcept {
  uint32_t x = 0;
  // Sixteen pixels at a time through vectors, then eight at a time.
  for (; x + 16 <= n; x += 16) {
    const auto* in = reinterpret_cast<const __m128i*>(bytes + 4 * size_t{x});
    const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
    const __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(first + x), component<0>(v0, v1, v2, v3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(second + x), component<8>(v0, v1, v2, v3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(third + x), component<16>(v0, v1, v2, v3));
  }
  // Eight pixels at a time through registers: byte stores into the planes could alias the
  // pixels, which would make a byte loop reload every pixel.
  for (; x + 8 <= n; x += 8) {
    uint64_t a = 0, b = 0, c = 0;
    for (unsigned i = 0; i < 8; i += 2) {
      const uint64_t two = load8(bytes + 4 * size_t{x + i});
      a |= ((two & 0xFF) | ((two >> 24) & 0xFF00)) << (8 * i);
      b |= (((two >> 8) & 0xFF) | ((two >> 32) & 0xFF00)) << (8 * i);
      c |= (((two >> 16) & 0xFF) | ((two >> 40) & 0xFF00)) << (8 * i);
    }
    std::memcpy(first + x, &a, 8);
    std::memcpy(second + x, &b, 8);
    std::memcpy(third + x, &c, 8);
  }
  for (; x < n; ++x) {
    first[x] = bytes[4 * size_t{x}];
    second[x] = bytes[4 * size_t{x} + 1];
    third[x] = bytes[4 * size_t{x} + 2];
  }
}

// One row of pixels into the red, green and blue planes of a 24-bit line.
void split_rgb_row(const uint8_t* bytes, uint32_t width, PixelOrder order, bool greyscale,
                   uint8_t* line) noexcept {
  uint8_t* red = line;
  uint8_t* green = line + width;
  uint8_t* blue = line + 2 * size_t{width};
  // The planes of the pixel's first and third bytes.
  uint8_t* first = order == PixelOrder::kBgrx ? blue : red;
  uint8_t* third = order == PixelOrder::kBgrx ? red : blue;
  const size_t size = order == PixelOrder::kRgb ? 3 : 4;
  if (greyscale) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = bytes + size * x;
      red[x] = green[x] = blue[x] = grey_level(p[0], p[1], p[2]);
    }
  } else if (size == 4) {
    split_four(bytes, width, first, green, third);
  } else {
    // Three-byte pixels widened to four through a small block, 4-byte loads (the fourth byte
    // is the next pixel's, ignored), except for the row's last pixel, which has no next.
    constexpr uint32_t kBlock = 256;
    uint8_t block[4 * kBlock];
    for (uint32_t x = 0; x < width;) {
      const uint32_t n = std::min(width - x, kBlock);
      const uint8_t* p = bytes + 3 * size_t{x};
      const uint32_t wide = x + n == width ? n - 1 : n;
      for (uint32_t i = 0; i < wide; ++i) std::memcpy(block + 4 * i, p + 3 * i, 4);
      if (wide < n) std::memcpy(block + 4 * wide, p + 3 * wide, 3);
      split_four(block, n, first + x, green + x, third + x);
      x += n;
    }
  }
}

}  // namespace

bool CanWritePage(const glib::ImageData& data, const glib::PCXSave& options, uint32_t index) {
  if (index >= data.images.count) return false;
  const Layout* layout = find_layout(options.bits_per_pixel);
  if (layout == nullptr) return false;
  const glib::ImageDesc& image = data.images.data[index];
  if (!window_fits(*layout, image.width, image.height)) return false;
  return image.pixels != nullptr || uint64_t{image.width} * image.height == 0;
}

namespace {

// The module's reports as a gate: a report before every interval-th row.
class ReportGate final : public RowGate {
 public:
  explicit ReportGate(ProgressReporter& progress) noexcept
      : progress_(progress), interval_(progress.interval()) {}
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
  const glib::ImageDesc& image = data.images.at(index);
  if (!CanWritePage(data, options, index)) return false;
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
    if (page.order != PixelOrder::kBgrx ||
        (height > 1 && page.pixel_stride != size_t{width} * sizeof(glib::RGB32)))
      return false;
    const auto* pixels = static_cast<const glib::RGB32*>(page.pixels);
    glib::Quantize quantizer(options.quantizer_param, options.quantizer_switch != 0, colours == 2,
                             true, 0);
    uint8_t* index_out = nullptr;
    glib::RGB24* palette_out = nullptr;
    quantizer.Execute(pixels, width, height, &index_out, &palette_out, colours, nullptr);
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
        split_rgb_row(pixel_row, width, page.order, options.greyscale != 0, line.get());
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
    if (pixel_row != nullptr) pixel_row += page.pixel_stride;
    if (index_row != nullptr) index_row += index_stride;
  }

  if (layout.palette == PaletteSource::kTrailer) write_trailer(sink, entries);
  return !cancelled;
}

}  // namespace pcx
