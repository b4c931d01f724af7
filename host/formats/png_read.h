// The PNG reader's two paths, which read_image takes through the reader table (formats::read_png
// is read_png_fast). The tests and the benchmark hold them equal.
#pragma once

#include <cstdint>
#include <string>

#include "host/formats/image_read.h"
#include "pcxfilter/records.h"

namespace pcxtool {

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Reads any PNG (1 to 16 bits, grey, palette, colour, with or without alpha, interlaced) as
// 8-bit colour into a new record appended to data.images that owns a buffer from the tool's
// allocator. The size in the header is checked against hooks.limits and the allocator's limits
// before anything is allocated for the image; rows are decoded straight into its pixel buffer.
// hooks.progress is called after every row; for an interlaced file the rows of all passes are
// counted (rows_total is the height times the passes). Transparency is flattened onto
// hooks.background and the fourth byte of every pixel is 0, unless hooks.alpha is given: then a
// file with transparency keeps it in the fourth byte (0 transparent, 255 opaque) and is marked
// there; when every pixel is opaque the fourth bytes are 0 and it is not marked.
//
// read_png_fast: 8-bit RGB without tRNS and 8-bit RGBA, not interlaced, from a regular file,
// through png_fast, which leaves whatever it is not sure of to libpng; any other file, or one it
// leaves, through libpng as read_png_plain reads it. Both give the same result, pixels and
// message for every file.
ReadResult read_png_fast(const std::string& path, glib::ImageData& data, const ReadHooks& hooks,
                         std::string* error);
ReadResult read_png_plain(const std::string& path, glib::ImageData& data, const ReadHooks& hooks,
                          std::string* error);

}  // namespace pcxtool
