// Records that cross the boundary between a host application and the PCX/DCX filter module.
//
// The host owns every record here and hands it to the module by address; field order and
// widths are binding on x86-64 Linux (pinned below with static_assert).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcxfilter/array.h"
#include "pcxfilter/pixel.h"
#include "pcxfilter/pixel_frame.h"

namespace glib {

// One image of the host's image list.
//
// Copying is a plain copy of the fields. Moving hands the pixel buffer over: the record moved
// from is left without pixels and releases nothing. Destroying a record that owns its pixels
// releases them by the frame in front of the buffer (platform/posix/pixel_frame.h).
struct ImageDesc {
  ImageDesc() noexcept = default;
  ImageDesc(const ImageDesc&) noexcept = default;
  ImageDesc& operator=(const ImageDesc&) noexcept = default;
  ImageDesc(ImageDesc&& other) noexcept : ImageDesc(static_cast<const ImageDesc&>(other)) {
    other.pixels = nullptr;
    other.owns_pixels = 0;
  }
  ImageDesc& operator=(ImageDesc&& other) noexcept {
    if (this != &other) {
      *this = static_cast<const ImageDesc&>(other);
      other.pixels = nullptr;
      other.owns_pixels = 0;
    }
    return *this;
  }
  ~ImageDesc() { release(); }

  // Releases the pixel buffer when the record owns it: a heap frame is returned to the heap, a
  // mapped frame is unmapped, its handles closed and its backing file deleted. `pixels` becomes
  // null; `owns_pixels` keeps its value. Does nothing when the record owns no pixels.
  void release() noexcept {
    if (owns_pixels == 0 || pixels == nullptr) return;
    glib::release_pixel_frame(pixels);
    pixels = nullptr;
  }

  RGB32* pixels = nullptr;     // width x height pixels, rows top to bottom, back to back
  uint32_t aux = 0;            // 0 after loading; not read by the module
  uint8_t owns_pixels = 0;     // when set, releasing the record releases its pixel buffer
  uint32_t width;              // pixels per row
  uint32_t height;             // rows
  uint32_t tag = 10;           // 10 after loading; not read by the module
  double x_resolution = 72.0;  // horizontal dots per inch
  double y_resolution = 72.0;  // vertical dots per inch
};

// The record handed to the host's progress callback.
struct ProgressInfo {
  ProgressInfo() noexcept : message(nullptr) {}

  uint32_t total = 0;               // rows of the image being processed
  int32_t current = -1;             // -1 before the first row, -2 in the final report
  uint32_t param = 0;               // copy of ImageData::progress_param
  uint8_t flag = 1;                 // always 1
  gen::basic_string<char> message;  // "loading..." or "saving..."
};

// Host allocator of pixel buffers: returns a buffer of `pixel_count` pixels, or null.
using AllocPixelsFn = RGB32* (*)(uint32_t pixel_count);
// Host progress callback: false asks to cancel.
using ProgressFn = bool (*)(ProgressInfo* info);

// Load and save context passed to LoadImageData and SaveImageData.
struct ImageData {
  ImageData() noexcept : images(64, 32) {}

  uint32_t host_words[2] = {0, 0};  // the host's; never touched by the module
  AllocPixelsFn alloc_pixels = nullptr;
  ProgressFn progress = nullptr;  // may be null: nothing is reported
  uint32_t progress_param = 0;    // copied into ProgressInfo::param
  gen::array<ImageDesc> images;   // the image list
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(void*) == 8, "the record layout is defined for 64-bit hosts");
static_assert(offsetof(ImageDesc, pixels) == 0);
static_assert(offsetof(ImageDesc, aux) == 8);
static_assert(offsetof(ImageDesc, owns_pixels) == 12);
static_assert(offsetof(ImageDesc, width) == 16);
static_assert(offsetof(ImageDesc, height) == 20);
static_assert(offsetof(ImageDesc, tag) == 24);
static_assert(offsetof(ImageDesc, x_resolution) == 32);
static_assert(offsetof(ImageDesc, y_resolution) == 40);
static_assert(sizeof(ImageDesc) == 48);

static_assert(offsetof(ProgressInfo, total) == 0);
static_assert(offsetof(ProgressInfo, current) == 4);
static_assert(offsetof(ProgressInfo, param) == 8);
static_assert(offsetof(ProgressInfo, flag) == 12);
static_assert(offsetof(ProgressInfo, message) == 16);
static_assert(sizeof(gen::basic_string<char>) == 32);

static_assert(offsetof(ImageData, alloc_pixels) == 8);
static_assert(offsetof(ImageData, progress) == 16);
static_assert(offsetof(ImageData, progress_param) == 24);
static_assert(offsetof(ImageData, images) == 32);
static_assert(sizeof(ImageData) == 64);
#pragma GCC diagnostic pop

}  // namespace glib
