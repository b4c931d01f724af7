// What a file is, from its first bytes and headers: format, size, depth and pages.
#pragma once

#include <cstdint>
#include <string>

#include "host/formats/image_read.h"
#include "host/paths.h"
#include "host/session.h"

namespace pcxtool {

struct FileFacts {
  Format kind = Format::unknown;  // by content
  std::string format;             // "PCX", "DCX", "PNG", "JPEG", ...
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;
  uint32_t pages = 1;
  uint64_t bytes = 0;
};

// The bound of the inputs read into memory (standard input, pipes, devices): one that neither
// a reader nor the module's filters claim from its first bytes is refused at once, a PCX file
// once it is longer than its header allows, any other past InputFile's own limit.
InputBound input_bound(Session& s);

// The facts of the file at `path` (named `name` in messages): PCX and DCX through the module,
// the other formats through the tool's readers. False with the message in *error
// (empty when already given).
bool probe_file(Session& s, const std::string& path, const std::string& name, FileFacts* facts,
                std::string* error);

}  // namespace pcxtool
