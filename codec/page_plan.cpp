#include "codec/page_plan.h"

namespace pcx {

namespace {

// The largest width whose Xmax (and, for byte planes, BytesPerLine) fits the 16-bit fields.
constexpr uint64_t kMaxExtent = 0x10000;
constexpr uint64_t kMaxBytesPerLine = 0xFFFF;

// Whether a line of `bytes_per_line` x `planes` bytes holds `width` pixels of `composition`:
// each case states what the line must hold so that composing reads only inside it.
bool line_holds(Composition composition, uint64_t bits, uint64_t bytes_per_line, uint64_t line,
                uint64_t width) noexcept {
  switch (composition) {
    case Composition::kRgb:
      // Red, green, blue from the first three planes, whatever the split.
      return 2 * bytes_per_line + width <= line;
    case Composition::kRgba:
      return bytes_per_line >= width;
    case Composition::kIndex8:
      return width <= line;
    case Composition::kPlanar:
    case Composition::kBits:
      return 8 * bytes_per_line >= width;
    case Composition::kPacked:
      return 8 * bytes_per_line >= width * bits;
  }
  return false;
}

}  // namespace

bool window_fits(const Layout& layout, uint64_t width, uint64_t height) noexcept {
  return width <= kMaxExtent && bytes_per_line(layout, width) <= kMaxBytesPerLine &&
         height <= kMaxExtent;
}

const char* to_string(PlanError error) noexcept {
  switch (error) {
    case PlanError::kOk:
      return "ok";
    case PlanError::kEmptyWindow:
      return "empty or wrapped window";
    case PlanError::kTooManyPixels:
      return "pixel count beyond 32 bits";
    case PlanError::kEmptyLine:
      return "scan line of 0 bytes";
    case PlanError::kLineTooShort:
      return "BytesPerLine too small for the width";
    case PlanError::kUnknownLayout:
      return "undecodable layout";
  }
  return "?";
}

PlanError plan_page(const PcxHeader& h, PagePlan& plan) noexcept {
  const int64_t width = window_extent(h.xmin, h.xmax);
  const int64_t height = window_extent(h.ymin, h.ymax);
  if (width <= 0 || height <= 0) return PlanError::kEmptyWindow;
  // alloc_pixels takes a u32 count: the product must not wrap (65,536 x 65,536 gives 0).
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > UINT32_MAX) return PlanError::kTooManyPixels;
  const uint64_t bpl = h.bytes_per_line;
  const uint64_t line = bpl * h.planes;  // at most 65,535 x 255
  if (line == 0) return PlanError::kEmptyLine;
  const Layout* layout = find_layout(h);
  if (layout == nullptr) return PlanError::kUnknownLayout;
  if (!line_holds(layout->composition, h.bits_per_pixel, bpl, line, static_cast<uint64_t>(width))) {
    return PlanError::kLineTooShort;
  }

  PagePlan p;
  p.width = static_cast<uint32_t>(width);
  p.height = static_cast<uint32_t>(height);
  p.pixel_count = static_cast<uint32_t>(pixels);
  p.bytes_per_line = static_cast<uint32_t>(bpl);
  p.line_length = static_cast<uint32_t>(line);
  p.composition = layout->composition;
  p.palette = layout->palette;
  if (layout->composition == Composition::kPlanar) p.planes_used = h.planes;
  if (layout->composition == Composition::kPacked) p.packed_bits = h.bits_per_pixel;
  p.raw = h.encoding == 0;
  p.stream = pixels * 4 >= kStreamBytes;
  plan = p;
  return PlanError::kOk;
}

}  // namespace pcx
