// What every reader shares: pages allocated through the tool's allocator and appended to the
// image list at once, progress and cancelling, and undoing a failed read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/formats/image_read.h"

namespace pcxtool::formats {

// a * b, false when it does not fit in 64 bits.
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

class PageSink {
 public:
  PageSink(glib::ImageData& data, const ReadHooks& hooks, std::string* error);
  // Removes and releases the pages of this read unless finish() returned ok.
  ~PageSink();
  PageSink(const PageSink&) = delete;
  PageSink& operator=(const PageSink&) = delete;

  // A new page of width x height pixels, owned by a record already appended to the list; null
  // with the result set (too_large, no_memory) when refused. Sizes are checked here.
  glib::RGB32* begin_page(uint64_t width, uint64_t height, double x_dpi, double y_dpi);
  // Whether the reader is to decode page `page` (0-based in this file), or with `or_later`
  // any page from it on. A page not wanted is recorded with skip_page instead.
  bool wanted(uint32_t page, bool or_later = false) const;
  // Appends the record of a page that is not decoded: its size, no pixels. False (result
  // no_memory) when the list cannot grow.
  bool skip_page(uint64_t width, uint64_t height);

  // The record of the page begun last.
  glib::ImageDesc& page();

  // Reports rows of the current page; false (result cancelled) when the host cancels.
  bool progress(uint64_t rows_done, uint64_t rows_total);

  // Records a failure with its message; returns false for use in conditions.
  bool fail(ReadResult r, const std::string& message);
  bool failed() const { return result_ != ReadResult::ok; }

  // The result of the read; the pages stay only when it is ok.
  ReadResult finish();

  uint32_t pages() const;
  const ReadHooks& hooks() const { return hooks_; }
  // The image list, for a reader that appends its records itself (PNG); they too are removed
  // unless finish() returns ok.
  glib::ImageData& list() { return data_; }

 private:
  bool make_room();

  glib::ImageData& data_;
  const ReadHooks& hooks_;
  std::string* error_;
  uint32_t first_;
  ReadResult result_ = ReadResult::ok;
  bool kept_ = false;
};

// Marks page `index` of the image list as keeping its transparency in the fourth byte
// (ReadHooks::alpha).
inline void mark_alpha(std::vector<uint8_t>* alpha, uint32_t index) {
  if (alpha->size() <= index) alpha->resize(size_t{index} + 1, 0);
  (*alpha)[index] = 1;
}

// Composes a colour with coverage `alpha` (0 to 255) onto the background, rounded.
inline uint8_t over(unsigned colour, unsigned alpha, unsigned background) {
  return static_cast<uint8_t>((colour * alpha + background * (255 - alpha) + 127) / 255);
}

}  // namespace pcxtool::formats
