// The palettes of a run's pages: kept from the inputs (a paletted PCX, DCX, PNG, GIF or TIFF
// page keeps its palette, its order and its indices), or given by --palette, onto which every
// page is mapped; and how a PCX or DCX save keeps them, through the quantizer's palettes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/formats/colours.h"
#include "host/formats/image_read.h"
#include "host/formats/palette_file.h"
#include "host/options.h"
#include "pcxfilter/kestra_palette.h"
#include "pcxfilter/records.h"

namespace pcxtool {

// Per page of a list: its own palette, or null.
using PagePalettes = std::vector<const PagePalette*>;

// Whether the pages' own palettes are looked for: not with --no-keep-palette, --grey or
// --palette (which gives every page another).
bool keeps_palettes(const Options& o);

// Reads the palettes of the pages [first, data.images.count) of the file at `path` into
// (*out)[first...] (resized to the list). A page keeps a palette only when its pixels are
// exactly the palette's colours at its indices, as they were decoded.
void find_page_palettes(const std::string& path, const glib::ImageData& data, uint32_t first,
                        std::vector<PagePalette>* out);

// The entries of --palette a PCX or DCX output takes: the first 2 or 16 at --bits 1 or 4,
// else 256.
unsigned palette_entries_for(const Options& o);

// Maps every page onto the palette of --palette: its first `entries` colours (256 at most; the
// depth of a PCX output may take fewer), transparent pixels (`alpha` pages, fourth byte below
// 128) to --transparent-index, dithered unless --no-dither. The pixels become the palette's
// colours and the alpha flags are cleared. False with the message (about the palette file).
bool map_onto_palette(const Options& o, unsigned entries, glib::ImageData& pages,
                      std::vector<uint8_t>& alpha, std::vector<PagePalette>* out,
                      std::string* error);

// The depth at which a PCX or DCX page keeps its palette: 1 bit for black and white (in
// either order), 4 for up to 16 entries, else 8.
uint32_t kept_pcx_bits(const PagePalette& p);

// The quantizer's palettes for a PCX or DCX save at `bits` (1, 4 or 8): the pages whose own
// palette fits that depth keep it, the others get the quantizer's choice. Set while alive.
class KeptPalettes {
 public:
  KeptPalettes(const PagePalettes& palettes, const glib::ImageData& data, uint32_t bits);
  ~KeptPalettes();
  KeptPalettes(const KeptPalettes&) = delete;
  KeptPalettes& operator=(const KeptPalettes&) = delete;
  // Whether any page keeps its palette.
  bool any() const { return any_; }

 private:
  std::vector<std::vector<glib::RGB24>> entries_;
  std::vector<std::vector<uint8_t>> flipped_;  // indices of 1-bit pages stored white first
  std::vector<KestraPalette> pages_;
  bool any_ = false;
};

}  // namespace pcxtool
