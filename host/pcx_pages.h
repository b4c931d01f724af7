// The facts of every page of a PCX or DCX file, from libpcx: the module's probe describes only
// the first page, and `info` and the alpha of 4-plane pages need them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pcxtool {

struct PcxPageHeader {
  uint64_t offset = 0;  // where the page starts in the file
  uint32_t width = 0;   // the window's extent as a u32, as the module's probe tells it
  uint32_t height = 0;
  uint32_t bits_per_plane = 0;
  uint32_t planes = 0;
  uint32_t version = 0;
  uint32_t encoding = 0;        // 1: run-length coded
  uint32_t bytes_per_line = 0;  // of each plane
  uint32_t x_dpi = 0;
  uint32_t y_dpi = 0;
  bool alpha = false;       // 8 bits in 4 planes: the fourth plane is transparency
  std::string palette;      // "", "black and white", "header colour map", "256-colour trailer"
  std::string palette_key;  // for JSON: "none", "black-white", "colour-map", "trailer"
  bool valid = false;       // the header is complete and its manufacturer byte is 10

  uint32_t depth() const { return bits_per_plane * planes; }
};

// The bits_per_pixel of the save options (1, 4, 8 or 24) that writes this page's layout again:
// its own where the writer makes it (1 bit in 1 or 4 planes, 8 bits in 1 or 3 planes), else
// the nearest one that holds its colours (4 bits in 1 plane as 1 bit in 4 planes; 8 bits in
// 4 planes as 8 bits in 3, its transparency flattened).
uint32_t save_bits_of_layout(const PcxPageHeader& h);

// The longest a PCX file that starts with `head` (at least its 128-byte header) can be while
// every byte of it may still be read: its scan lines all coded at two bytes a byte, the
// 256-colour trailer, and room for padding. UINT64_MAX when `head` is no whole PCX header.
uint64_t pcx_file_bound(const uint8_t* head, size_t size);

// One entry per page (one for a PCX file), every page of a DCX table however long; a page
// whose entry points outside the file or at a damaged header has valid false. False with a
// message when the file cannot be read or is neither format.
bool read_pcx_headers(const std::string& path, std::vector<PcxPageHeader>* pages,
                      std::string* error);

}  // namespace pcxtool
