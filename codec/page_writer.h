// Writing one image of the host's list as one PCX image.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"
#include "pcxfilter/format_desc.h"
#include "pcxfilter/records.h"

namespace pcx {

// Codes `length` bytes of one scan line as runs (greedy, at most 63 bytes a run).
void WriteRuns(ByteSink& sink, const uint8_t* bytes, uint32_t length) noexcept;

// True when image `index` can be written with these options: a supported bits_per_pixel, an
// image that fits the 16-bit header fields, and pixels present. Lets callers refuse a save
// before they open (and cut) the target.
bool CanWritePage(const glib::ImageData& data, const glib::PCXSave& options, uint32_t index);

// Writes image `index` of data.images at the sink's position: header, coded scan lines and,
// at 8 bits, the 256-colour trailer. Throws gen::genlib_out_of_range for an index outside the
// list. False when the options or the image cannot be written, or the host cancelled.
bool WritePcxPage(ByteSink& sink, glib::ImageData& data, const glib::PCXSave& options,
                  uint32_t index);

}  // namespace pcx
