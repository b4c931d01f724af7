// The geometry of a page: the window rule, and the checked plan of a header.
//
// The window Xmin..Xmax by Ymin..Ymax holds its bounds inclusive, so a page is
// Xmax - Xmin + 1 pixels wide and Ymax - Ymin + 1 high; the writer stores a size s from 0,
// as max = s - 1. plan_page() validates a header's geometry once, in 64-bit arithmetic,
// before anything is allocated, and picks how a finished scan line becomes a row.
#pragma once

#include <cstdint>

#include "codec/pcx_format.h"

namespace pcx {

// The window rule, reading: the extent of min..max, from -65534 (a wrapped window) to 65536.
// An extent of 0 or less is no image; the probe reports it as a u32 as it is (wrapping).
constexpr int64_t window_extent(uint16_t min, uint16_t max) noexcept {
  return static_cast<int64_t>(max) - min + 1;
}
// The window rule, writing: the max stored for `size` pixels from min 0 (16 bits, so a size
// of 0 is stored as 0xFFFF).
constexpr uint16_t window_max(uint32_t size) noexcept { return static_cast<uint16_t>(size - 1); }

// Whether the writer can store a page of width x height in `layout`: the window's max and
// BytesPerLine must fit their 16-bit fields (a width of up to 65,536 bit-plane pixels, or
// 65,535 byte-plane pixels; a height of up to 65,536).
bool window_fits(const Layout& layout, uint64_t width, uint64_t height) noexcept;

// Why a header cannot be decoded (kOk when it can).
enum class PlanError : uint8_t {
  kOk,
  kEmptyWindow,    // width or height is 0 or negative (a wrapped window)
  kTooManyPixels,  // width x height does not fit in 32 bits
  kEmptyLine,      // BytesPerLine x NPlanes is 0
  kLineTooShort,   // the planes cannot hold `width` pixels
  kUnknownLayout,  // no composition describes BitsPerPixel x NPlanes
};

const char* to_string(PlanError error) noexcept;

struct PagePlan {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pixel_count = 0;     // width x height, checked to fit
  uint32_t bytes_per_line = 0;  // bytes of one plane
  uint32_t line_length = 0;     // BytesPerLine x NPlanes, never 0
  Composition composition = Composition::kBits;
  PaletteSource palette = PaletteSource::kNone;
  uint8_t planes_used = 1;  // kPlanar: 2, 3 or 4
  uint8_t packed_bits = 1;  // kPacked: 2 or 4
  bool raw = false;         // Encoding 0: scan lines stored uncompressed
  // Rows are written with streaming stores (past the caches) where they are 16-byte aligned:
  // an image this large does not stay in the caches anyway. A page that streams ends with
  // finish_streaming().
  bool stream = false;
};

// Images of at least this many bytes of pixels are written with streaming stores.
inline constexpr uint64_t kStreamBytes = uint64_t{8} << 20;

// Checks the header's geometry and layout. Every size is derived in 64-bit arithmetic; a page
// that passes can be composed without reading outside a line of `line_length` bytes.
[[nodiscard]] PlanError plan_page(const PcxHeader& header, PagePlan& plan) noexcept;

}  // namespace pcx
