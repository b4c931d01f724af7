// Writing the pages: the depth of PCX and DCX output, one file of any output format written
// aside and put in place only when complete, one file a page renamed into place together, and
// what to say when the module could not write.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/destination.h"
#include "host/formats/image_read.h"
#include "host/formats/image_write.h"
#include "host/names.h"
#include "host/session.h"
#include "pcxfilter/format_desc.h"
#include "pcxfilter/records.h"

namespace pcxtool {

// The largest page the PCX writer takes at a depth (BytesPerLine and Xmax are 16-bit fields).
PageLimits pcx_limits(uint32_t bits);

// The depth the pages are read for: --bits, else 8 for --grey, else 24.
uint32_t output_bits(const Options& o);

// The depth of PCX and DCX output: --bits, else the smallest that keeps every pixel of every
// page.
struct Depth {
  uint32_t bits = 24;
  bool grey = false;
};
Depth output_depth(const Options& o, const glib::ImageData& data);

// The module's save options for a PCX or DCX file at `depth`.
glib::PCXSave save_options(const Options& o, bool dcx, const Depth& depth);

// Why the module could not write the images: a page larger than the format holds, a folder
// without room for the file (`folders`: where it is written, with what to call each; the file
// needs `extra_bytes` more besides the pages), or, when neither, a failure of the save itself.
std::string save_failure(const glib::ImageData& data, uint32_t bits,
                         const std::vector<std::pair<std::string, std::string>>& folders,
                         uint64_t extra_bytes = 0);

// Writes a new file of `kind` at dest from the pages (`alpha`: per page, 1 when the fourth byte
// is transparency to keep); the target appears only when complete. Returns the exit status,
// the message given. With `existed` given, an existing target is left alone: *existed tells
// that another writer made the file first, and nothing is said.
int save_new(Session& s, const Destination& dest, OutKind kind, glib::ImageData& data,
             const std::vector<uint8_t>& alpha, bool* existed = nullptr);

// One file a page, named by `pattern` from the page `numbers`. Every page is written aside
// first; only when all are complete are they renamed into place, so a stop or a failure leaves
// every old page file as it was and adds none. Returns the exit status, the message given.
int write_pages(Session& s, const NamePattern& pattern, OutKind kind, const glib::ImageData& data,
                const std::vector<uint32_t>& numbers, const std::vector<uint8_t>& alpha);

}  // namespace pcxtool
