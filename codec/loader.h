// Loading PCX and DCX files into the host's image list.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"
#include "codec/runs.h"  // ReadRun
#include "pcxfilter/records.h"

namespace pcx {

// Reads the PCX image at the source's position and appends it to data.images. `page_end` is
// the offset where the page ends (where the 256-colour trailer is looked for), or -1 for the
// end of the data. False when the header is bad, the page cannot be decoded, or the host
// cancelled; then nothing is appended.
bool ReadPcxPage(ByteSource& source, glib::ImageData& data, int64_t page_end);

// Reads a whole PCX or DCX file from the start of `source`.
bool LoadImage(ByteSource& source, glib::ImageData& data);

// Opens `path` and loads it: the body of LoadImageData.
bool LoadImageFile(const char* path, glib::ImageData& data);

}  // namespace pcx
