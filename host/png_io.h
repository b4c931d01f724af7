// PNG input and output through libpng; the common 8-bit RGB and RGBA files are read through a
// faster path of our own (host/formats/png_fast.h).
#pragma once

#include <cstdint>
#include <string>

#include "host/formats/image_read.h"
#include "host/formats/image_write.h"
#include "pcxfilter/records.h"

namespace pcxtool {

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct PngInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;  // bit depth x channels
};

// Reads the header of a PNG file. False with a message when it is not a readable PNG.
bool read_png_info(const std::string& path, PngInfo* info, std::string* error);

enum class PngRead { ok, failed, too_large, no_memory, cancelled };

// The largest image the output can take, and how to say so ("a PCX page at 24 bits").
struct PngLimits {
  uint64_t max_width = UINT32_MAX;
  uint64_t max_height = UINT32_MAX;
  std::string output;
};

// Reads any PNG (1 to 16 bits, grey, palette, colour, with or without alpha, interlaced) as
// 8-bit colour into a new record appended to data.images that owns a buffer from the tool's
// allocator. The size in the header is checked against `limits` and the allocator's limits
// before anything is allocated for the image; rows are decoded straight into its pixel buffer.
// hooks.progress is called after every row; for an interlaced file the rows of all passes are
// counted (rows_total is the height times the passes). Transparency is flattened onto
// hooks.background and the fourth byte of every pixel is 0, unless `alpha` is given: then a
// file with transparency keeps it in the fourth byte (0 transparent, 255 opaque) and *alpha is
// true; when every pixel is opaque the fourth bytes are 0 and *alpha is false.
PngRead read_png(const std::string& path, glib::ImageData& data, const PngLimits& limits,
                 std::string* error, const ReadHooks& hooks = {}, bool* alpha = nullptr);

// read_png is read_png_fast: 8-bit RGB without tRNS and 8-bit RGBA, not interlaced, from a
// regular file, through png_fast, which leaves whatever it is not sure of to libpng; any other
// file, or one it leaves, through libpng as read_png_plain reads it. Both give the same result,
// pixels and message for every file.
PngRead read_png_fast(const std::string& path, glib::ImageData& data, const PngLimits& limits,
                      std::string* error, const ReadHooks& hooks = {}, bool* alpha = nullptr);
PngRead read_png_plain(const std::string& path, glib::ImageData& data, const PngLimits& limits,
                       std::string* error, const ReadHooks& hooks = {}, bool* alpha = nullptr);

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

}  // namespace pcxtool
