// Loading PCX and DCX files into the host's image list.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"
#include "codec/page_plan.h"
#include "codec/palette.h"
#include "codec/runs.h"  // ReadRun
#include "pcxfilter/records.h"

namespace pcx {

// Composes one finished scan line into `plan.width` pixels at `row` with the fastest
// compositions this processor has (codec/compose.h, codec/simd/dispatch.h); reads only inside
// the line. After rows composed with plan.stream, finish_streaming() orders their stores.
void compose_row(const PagePlan& plan, const uint8_t* line, const Palette& palette,
                 glib::RGB32* row) noexcept;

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
