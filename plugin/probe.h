// Probing a file: format, size and depth of its first image, number of images, length.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"
#include "plugin/format_desc.h"

namespace pcx {

// Reads a PCX header at the source's position into desc (width, height, bits_per_pixel,
// pages 1). False, leaving desc unchanged, when the header is short or not a PCX header.
bool ReadPcxInfo(ByteSource& source, glib::BaseFormatDesc& desc) noexcept;

// The body of GetFileInfo.
bool ProbeFile(const char* path, glib::BaseFormatDesc** out) noexcept;

}  // namespace pcx
