// Probing a file: format, size and depth of its first image, number of images, length.
//
// Only one 128-byte header is read, the first image's; for a DCX file the page table is
// walked to count its entries. No image data, palette or later page is looked at.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"
#include "pcxfilter/format_desc.h"

namespace pcx {

// Reads a PCX header at the source's position into desc (width, height, bits_per_pixel,
// pages 1). False, leaving desc unchanged, when the header is short or not a PCX header.
bool ReadPcxInfo(ByteSource& source, glib::BaseFormatDesc& desc) noexcept;

// Probes the data behind `source`, which stands at its start: sets file_size, then format_id,
// the first image's facts and pages. True for a PCX header (a single image, or the first page
// of a DCX file) and for a DCX page table without pages.
bool ProbeSource(ByteSource& source, glib::BaseFormatDesc& desc) noexcept;

// The body of GetFileInfo: *out receives a new glib::PCXInfo (null when it cannot be
// created) before the file is opened, and the caller destroys it whatever the result.
bool ProbeFile(const char* path, glib::BaseFormatDesc** out) noexcept;

}  // namespace pcx
