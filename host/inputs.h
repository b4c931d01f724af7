// Reading the inputs of a run into pages: through the module (PCX, DCX) or the tool's own
// readers (PNG, JPEG, TIFF, BMP, ...), within the run's pixel budget; then the pages asked for are
// picked, flattened or kept with their transparency, and turned grey for --grey.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/formats/image_read.h"
#include "host/paths.h"
#include "host/pcx_pages.h"
#include "host/session.h"
#include "pcxfilter/records.h"

namespace pcxtool {

enum class Outcome { ok, failed, cancelled };

// The budget of a run without --max-total-pixels: 2^28 pixels (1 GiB of pixel memory), more
// for inputs large enough to justify it, and at least one image of --max-pixels.
inline constexpr uint64_t kDefaultTotalPixels = uint64_t{1} << 28;
inline constexpr uint64_t kPixelsPerInputByte = 64;

// The pages of a run's inputs.
struct Pages {
  glib::ImageData all;            // every page of every input, owning its pixels
  glib::ImageData picked;         // the pages asked for (--pages), borrowing the pixels of `all`
  std::vector<uint32_t> numbers;  // the 1-based numbers of the picked pages
  // Per page of `all` and of `picked`: 1 when the page carries transparency in the fourth byte.
  std::vector<uint8_t> alpha;
  std::vector<uint8_t> picked_alpha;
  // Per page of `all` and of `picked`: the header of a page read from a PCX or DCX file
  // (valid false for the pages of other formats).
  std::vector<PcxPageHeader> layouts;
  std::vector<PcxPageHeader> picked_layouts;
};

// Appends every page of one input to data.images, the page's transparency to *alpha and, when
// `layouts` is given, its PCX header there. With
// `keep_alpha`, a PNG or BMP input keeps its transparency in the fourth byte; pages of 8 bits in 4
// planes always carry it there. The message is given when the outcome is not ok.
Outcome load_file(Session& s, const InputFile& input, const std::string& name,
                  glib::ImageData& data, const PageLimits& limits, bool keep_alpha,
                  std::vector<uint8_t>* alpha, std::vector<PcxPageHeader>* layouts = nullptr);

// Loads every input within the run's budget and picks the pages asked for (--pages, --dpi);
// then flattens transparent pages unless `keep_alpha`, and turns them grey for --grey.
Outcome gather(Session& s, const std::vector<std::string>& inputs, const PageLimits& limits,
               bool keep_alpha, Pages* pages);

}  // namespace pcxtool
