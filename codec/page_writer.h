// Writing one image of the host's list as one PCX image.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"
#include "codec/runs.h"  // WriteRuns
#include "pcxfilter/format_desc.h"
#include "pcxfilter/records.h"

namespace pcx {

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
