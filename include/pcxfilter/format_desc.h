// Format descriptors shared with the host: probe results and save options.
//
// The host reads and writes these objects; field order and widths are binding. The module
// recognises save options by their run-time type (PCXSave), which works across the dlopen
// boundary because type identity of these records compares by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace glib {

// Format ids, shared by descriptors and registration.
inline constexpr uint32_t kFormatPcx = 7;  // PCX, one image per file
inline constexpr uint32_t kFormatDcx = 8;  // DCX, a page table followed by PCX pages

struct BaseFormatDesc {
  explicit BaseFormatDesc(uint32_t id) noexcept : format_id(id) {}
  virtual ~BaseFormatDesc() = default;

  uint32_t host_reserved = 0;   // the host's
  uint32_t format_id;           // kFormatPcx or kFormatDcx
  uint32_t width = 0;           // probe: pixels per row of the first image
  uint32_t height = 0;          // probe: rows of the first image
  uint32_t bits_per_pixel = 0;  // probe: depth product; save: depth to write (1, 4, 8, 24)
  uint32_t pages = 1;           // probe: number of images in the file
  uint32_t file_size = 0;       // probe: length of the file in bytes
  uint32_t host_values[5] = {0, 0, 0, 0, 0};  // the host's
  int32_t host_number = -1;                   // the host's
  uint8_t host_flag = 0;                      // the host's
  uint8_t quantizer_switch = 1;               // save: dithering switch handed to the quantizer
  uint8_t greyscale = 0;                      // save: write grey levels
  uint8_t append_mode = 0;                    // save: add the images as pages to an existing file
  uint32_t quantizer_param = 8;               // save: effort handed to the quantizer
};

// The descriptor that probing creates and hands to the host.
struct PCXInfo : BaseFormatDesc {
  explicit PCXInfo(uint32_t id) noexcept : BaseFormatDesc(id) {}
  ~PCXInfo() override = default;
};

// Save options for PCX and DCX files. Created by the host; the module only reads the base
// fields (and may clear append_mode).
struct PCXSave : BaseFormatDesc {
  explicit PCXSave(uint32_t id = kFormatPcx) noexcept : BaseFormatDesc(id) {}
  ~PCXSave() override = default;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(BaseFormatDesc, host_reserved) == 8);
static_assert(offsetof(BaseFormatDesc, format_id) == 12);
static_assert(offsetof(BaseFormatDesc, width) == 16);
static_assert(offsetof(BaseFormatDesc, height) == 20);
static_assert(offsetof(BaseFormatDesc, bits_per_pixel) == 24);
static_assert(offsetof(BaseFormatDesc, pages) == 28);
static_assert(offsetof(BaseFormatDesc, file_size) == 32);
static_assert(offsetof(BaseFormatDesc, host_values) == 36);
static_assert(offsetof(BaseFormatDesc, host_number) == 56);
static_assert(offsetof(BaseFormatDesc, host_flag) == 60);
static_assert(offsetof(BaseFormatDesc, quantizer_switch) == 61);
static_assert(offsetof(BaseFormatDesc, greyscale) == 62);
static_assert(offsetof(BaseFormatDesc, append_mode) == 63);
static_assert(offsetof(BaseFormatDesc, quantizer_param) == 64);
static_assert(sizeof(BaseFormatDesc) == 72);
static_assert(sizeof(PCXInfo) == sizeof(BaseFormatDesc));
#pragma GCC diagnostic pop

}  // namespace glib
