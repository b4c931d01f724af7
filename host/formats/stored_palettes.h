// The palettes and indices of an input's pages as the file stores them, for pages that keep
// their palette: PNG with a palette, GIF frames, TIFF pages with a colour map, and PCX and DCX
// pages with a palette.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/formats/colours.h"
#include "host/formats/image_read.h"

namespace pcxtool::formats {

// One record per page of `pages` (the `count` pages of the file as read, whose sizes a stored
// page must have); a page without a palette (or one this reader cannot take page by page) has
// no entries. With `pages` null, only the palette of the file's first page (for a GIF its
// global colour map, else its first frame's), without indices: a palette file's. Throws
// std::bad_alloc.
std::vector<PagePalette> read_stored_palettes(const std::string& path, Format format,
                                              const glib::ImageDesc* pages, uint32_t count);

}  // namespace pcxtool::formats
