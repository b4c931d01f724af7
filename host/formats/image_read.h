// Readers of the input formats other than PCX and DCX (which the module reads): PNG, JPEG,
// TIFF, GIF, WebP, PNM/PAM and BMP, one row each in the table of image_read.cpp.
//
// Each reader appends one record per page or frame to data.images. Every decoded record owns a
// buffer from alloc_pixels_wide (host/base/host_memory.h), allocated as soon as the page's header
// is read and decoded into row by row; pixels are 8-bit blue, green, red with a fourth byte of 0,
// and transparency is flattened onto ReadHooks::background. On any result but ok, data.images
// is left as it was: the records appended by the failed call are released and removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pcxfilter/records.h"

namespace pcxtool {

enum class Format { unknown, pcx, dcx, png, jpeg, tiff, gif, webp, pnm, bmp };

// The format of a file from its first bytes (16 are enough); never from its name.
Format sniff(const uint8_t* head, size_t n);

// "JPEG", "TIFF", ... ; "unknown" for Format::unknown.
const char* format_name(Format f);

// Every format sniff knows, for messages: "PCX, DCX, PNG, ... or BMP".
std::string known_formats();

// Whether this build reads the format with read_image (false for PCX and DCX, which the module
// reads, and for formats whose library was absent at build time).
bool format_readable(Format f);

// The largest width or height accepted from any input.
inline constexpr uint32_t kMaxSide = 65535;

// The largest page an output takes, and how to name it in a refusal ("a PCX page at 24 bits").
struct PageLimits {
  uint64_t max_width = UINT32_MAX;
  uint64_t max_height = UINT32_MAX;
  std::string output;
};

struct ReadHooks {
  // Called after rows (or bands of rows) of the page being read; false cancels the read.
  // rows_total is the page's height; pages are reported one after another.
  std::function<bool(uint64_t rows_done, uint64_t rows_total)> progress;
  // Whether page `page` of the file (0-based) is to be decoded, or with `or_later` any page
  // from it on; unset: every page. Pages not wanted get a record without pixels, so that the
  // list still counts every page, and a reader stops decoding when no later page is wanted.
  std::function<bool(uint32_t page, bool or_later)> wanted;
  // Transparent pixels are composed onto this colour (fourth byte ignored).
  glib::RGB32 background = {255, 255, 255, 0};
  // When not null, a page with transparency keeps it in the fourth byte (0 transparent, 255
  // opaque) instead of being composed onto the background, and (*alpha)[i] is 1 for it, i being
  // its index in data.images (the vector grows to hold it). The PNG and BMP readers keep it.
  std::vector<uint8_t>* alpha = nullptr;
  // A reader that knows a page's size before decoding refuses one larger than this, naming
  // limits.output (the PNG reader does; the output checks every other page).
  PageLimits limits;
  // A truncated JPEG file keeps the rows it holds, the rest of the page black, instead of
  // failing; the reader then puts what it kept in *warning (when not null).
  bool keep_truncated = false;
  std::string* warning = nullptr;
};

// too_large: over kMaxSide, or alloc_pixels_wide refused the buffer (its HostMemory says why);
// no_memory: the image list could not grow.
enum class ReadResult { ok, failed, too_large, no_memory, cancelled };

ReadResult read_image(const std::string& path, Format f, glib::ImageData& data,
                      const ReadHooks& hooks, std::string* error);

struct PageInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;  // as stored: bits per sample x samples per pixel
  std::string colour;           // "bilevel", "grey", "palette", "RGB", "CMYK", "YCbCr", ...
  bool alpha = false;
  double x_resolution = 0;  // dots per inch; 0 when the file gives none
  double y_resolution = 0;
  std::string compression;  // e.g. "CCITT G4", "LZW", "JPEG"; empty when the format has one
};

struct ImageInfo {
  std::string format;           // format_name()
  std::vector<PageInfo> pages;  // one per page or frame
};

// Reads the headers of every page without decoding pixels. False with a message.
bool read_image_info(const std::string& path, Format f, ImageInfo* info, std::string* error);

}  // namespace pcxtool
