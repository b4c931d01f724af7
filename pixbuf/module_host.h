// The filter module as the gdk-pixbuf loader hosts it: found beside the loader or in the
// installed plug-in folder, opened once with dlopen and used through its entry points.
#pragma once

#include <cstdint>
#include <string>

#include "pcxfilter/filter_api.h"

namespace pcxpixbuf {

// Images larger than this many pixels are refused before any pixel memory is asked for
// (1 GiB of pixels at four bytes each).
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
// The largest window a PCX header can describe.
inline constexpr uint32_t kMaxSide = 65536;

enum class Failure { none, no_module, not_pcx, no_pages, bad_size, too_large, no_memory, corrupt };

// What a load gives: the first image of the file as the module delivers it.
struct LoadedImage {
  glib::RGB32* pixels = nullptr;  // width x height pixels in a framed heap buffer, or null
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;  // bits per pixel x planes of the first image, from the probe
  uint32_t pages = 1;  // pages of a DCX file
  bool dcx = false;
  double x_dpi = 0;
  double y_dpi = 0;

  LoadedImage() = default;
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;
  ~LoadedImage();
  // Hands the pixel buffer over; the caller releases it with release_pixels.
  glib::RGB32* take_pixels() noexcept;
};

// What a probe of a possibly incomplete file gives.
struct ProbeResult {
  bool ok = false;  // a header was found
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t pages = 0;
  bool dcx = false;
};

struct SaveRequest {
  const glib::RGB32* pixels = nullptr;  // a framed buffer of width x height pixels
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 24;
  bool grey = false;
  bool dither = true;
  double x_dpi = 72;
  double y_dpi = 72;
};

// The loaded module, or null with a message when it cannot be found or is not a filter module.
class Module;
const Module* module(std::string* why);

// Probes the file at `path`. Never throws.
ProbeResult probe(const Module& m, const char* path) noexcept;

// Loads the first image of the file at `path`. On failure returns the reason and fills `why`.
Failure load_first_image(const Module& m, const char* path, LoadedImage& out,
                         std::string* why) noexcept;

// Writes one image as a PCX file at `path`. False with a message on failure.
bool save_image(const Module& m, const char* path, const SaveRequest& request,
                std::string* why) noexcept;

// A framed heap buffer of `count` pixels (null above kMaxPixels or without memory), and its
// release.
glib::RGB32* alloc_pixels(uint64_t count) noexcept;
void release_pixels(glib::RGB32* pixels) noexcept;

}  // namespace pcxpixbuf
