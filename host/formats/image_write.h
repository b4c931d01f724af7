// Writers of pcxtool's other output formats: RGB, palette and RGBA PNG, and multi-page TIFF.
//
// Each writes the file at `path` as given (the caller writes to a temporary name and renames
// it when done); after a failure or a cancel the file may be incomplete and is the caller's
// to remove.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/formats/colours.h"
#include "pcxfilter/records.h"

namespace pcxtool {

// Called after each row written; false cancels. For TIFF, rows are counted over all pages.
using WriteProgress = std::function<bool(uint64_t rows_done, uint64_t rows_total)>;

enum class WriteResult { ok, failed, cancelled };

// The deflate level of RGB PNG output when none is given. Level 4 is the fastest of zlib's
// lazy-matching levels: on a 4096 x 4096 photo it writes a file 0.8 % larger than level 6 in
// half the time; level 3 and below match greedily and give files 7 to 10 % larger.
inline constexpr int kDefaultPngLevel = 4;

// Writes one image as an 8-bit RGB PNG, with its resolution, compressed at `level`: 0 (stored)
// to 9 (smallest), a negative level meaning kDefaultPngLevel. `progress` is called after every
// row; when it returns false, or a stop is asked for, writing ends with "cancelled". False
// with a message.
bool write_png(const std::string& path, const glib::ImageDesc& image, std::string* error,
               const WriteProgress& progress = {}, int level = kDefaultPngLevel);

// A PNG of the page through its palette (at most 256 colours; every pixel must be one of
// them): grey samples when every entry is grey and the levels fit a grey depth no deeper than
// the palette's, else indexes of 1, 2, 4 or 8 bits, the fewest that hold the palette. The
// resolution is stored as pHYs unless it is the default 72 dpi. `level` is the deflate level,
// 0 (stored) to 9 (smallest), a negative level meaning 9: index rows compress well and fast
// (a 4096 x 4096 photo of 256 colours in 1 s at level 9, 0.6 s and 3 % larger at level 4).
WriteResult write_png_indexed(const std::string& path, const glib::ImageDesc& page,
                              const Palette& palette, std::string* error,
                              const WriteProgress& progress = {}, int level = 9);

// An 8-bit RGBA PNG of the page, the fourth byte of each pixel its alpha (255 opaque), at
// deflate `level` 0 to 9, a negative level meaning 6.
WriteResult write_png_rgba(const std::string& path, const glib::ImageDesc& page, std::string* error,
                           const WriteProgress& progress = {}, int level = -1);

// How a page is stored in a TIFF file.
enum class TiffPageKind {
  bilevel,  // 1 bit, CCITT G4, white is 0 (as fax software expects); pixels of luma 128 or
            // more are white
  palette,  // 4 or 8 bits through a colour map, deflate; the page must have at most 256 colours
  grey,     // 8-bit grey (the luma of each pixel), deflate
  rgb,      // 8-bit RGB, deflate with the horizontal predictor
};

// The smallest kind that keeps every pixel of a scanned page: bilevel for black and white,
// palette for up to 16 colours (grey ones too) and for up to 256 colours that are not all
// grey, grey for more than 16 grey levels, else RGB.
TiffPageKind smallest_tiff_kind(const ColourScan& scan);

// A TIFF file with one directory per page, each with its resolution in dots per inch (BigTIFF
// when the pages, uncompressed, pass 3 GiB).
WriteResult write_tiff(const std::string& path, const std::vector<const glib::ImageDesc*>& pages,
                       const std::vector<TiffPageKind>& kinds, std::string* error,
                       const WriteProgress& progress = {});

}  // namespace pcxtool
