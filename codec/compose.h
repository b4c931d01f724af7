// Turning a PCX header into a checked page plan, and scan lines into rows of pixels.
//
// plan_page() validates the geometry once, in 64-bit arithmetic, before anything is allocated,
// and picks how a finished scan line becomes a row. compose_row() then only reads inside the
// line buffer and writes exactly `width` pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/pcx_format.h"
#include "pcxfilter/pixel.h"

namespace pcx {

// How one scan line becomes a row of pixels.
enum class Composition : uint8_t {
  kBits,    // plane 0, one bit per pixel, through palette entries 0 and 1
  kPlanar,  // `planes_used` bit planes; plane k holds bit k of the palette index
  kPacked,  // one plane, `packed_bits` (2 or 4) bits per pixel, leftmost pixel in the top bits
  kIndex8,  // one palette index byte per pixel
  kRgb,     // red, green, blue from byte i of planes 0, 1 and 2
  kRgba,    // as kRgb, and the fourth byte from byte i of plane 3 (8 bits in 4 planes)
};

// Where the page's colours come from.
enum class PaletteSource : uint8_t {
  kNone,        // direct colour
  kBlackWhite,  // entry 0 black, entry 1 white
  kColormap,    // the header's 16-colour Colormap, as stored
  kTrailer,     // the 256-colour trailer at the end of the page
};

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

// Orders the streaming stores of a page before what follows.
void finish_streaming() noexcept;

// Checks the header's geometry and layout. Every size is derived in 64-bit arithmetic; a page
// that passes can be composed without reading outside a line of `line_length` bytes.
[[nodiscard]] PlanError plan_page(const PcxHeader& header, PagePlan& plan) noexcept;

// A palette of 256 entries as pixel values (blue in bits 0-7, green 8-15, red 16-23, 0 above).
struct Palette {
  uint32_t entry[256] = {};  // entries never set are black
  // For one-bit rows: the eight pixels of each byte value (set by set_black_white).
  uint32_t eight[256][8] = {};
  // The entries' blue, green and red bytes, each as a table of 256 (set with the entries by
  // set_black_white, set_colormap and set_trailer, or by set_byte_planes).
  alignas(64) uint8_t planes[3][256] = {};
};

// Fills palette.planes from palette.entry.
void set_byte_planes(Palette& palette) noexcept;

inline uint32_t pack_pixel(uint8_t red, uint8_t green, uint8_t blue) noexcept {
  return static_cast<uint32_t>(blue) | (static_cast<uint32_t>(green) << 8) |
         (static_cast<uint32_t>(red) << 16);
}

// Fills entries 0 and 1 with black and white, and the eight-pixel table from them.
void set_black_white(Palette& palette) noexcept;
// Fills entries 0-15 from the 48-byte Colormap (red, green, blue), as stored.
void set_colormap(Palette& palette, const uint8_t (&colormap)[48]) noexcept;
// Fills entries from a 769-byte trailer of which `available` bytes were read (the rest are
// black). Marker 12: components as stored; any other marker, or none: components x 4 mod 256.
void set_trailer(Palette& palette, const uint8_t* trailer, size_t available) noexcept;

// Stores pixel i of a row (rows need not be aligned).
inline void put_pixel(glib::RGB32* row, uint32_t i, uint32_t value) noexcept {
  std::memcpy(reinterpret_cast<uint8_t*>(row) + 4 * static_cast<size_t>(i), &value, 4);
}

// The compositions that have fast paths beside them (codec/simd/, chosen in
// codec/simd/dispatch.cpp). Each writes exactly `width` pixels at row; with `stream` the
// stores go past the caches, and row must then be 16-byte aligned. Each ...Fn is the signature
// of the plain rule and of every drop-in for it.
//
// kBits: the eight pixels of each byte of plane 0 from palette.eight.
void compose_bits(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                  glib::RGB32* row) noexcept;
using ComposeBitsFn = decltype(compose_bits);
// kIndex8: pixel i is palette entry line[i].
void compose_index8(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                    glib::RGB32* row) noexcept;
using ComposeIndex8Fn = decltype(compose_index8);
// kRgb: red, green and blue of pixel i from byte i of the first three planes.
void compose_rgb(const uint8_t* line, uint32_t bytes_per_line, uint32_t width, bool stream,
                 glib::RGB32* row) noexcept;
using ComposeRgbFn = decltype(compose_rgb);

// Composes one finished scan line into `width` pixels at `row`.
void compose_row(const PagePlan& plan, const uint8_t* line, const Palette& palette,
                 glib::RGB32* row) noexcept;

}  // namespace pcx
