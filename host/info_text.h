// What `info` tells of a file and of its pages, as lines of text and as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/file_facts.h"

namespace pcxtool {

// What info tells of one page.
struct PageFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;
  std::string colour;  // "bilevel", "16-colour palette", "RGB", ...
  bool alpha = false;
  double x_dpi = 0;  // 0: the file gives none
  double y_dpi = 0;
  std::string compression;
  int version = -1;  // PCX only
  int encoding = -1;
  uint32_t planes = 0;
  uint32_t bits_per_plane = 0;
  std::string palette;      // PCX: where the colours come from ("" for direct colour)
  std::string palette_key;  // PCX: the same for JSON ("none", "black-white", ...)
  bool damaged = false;     // a DCX page whose header cannot be read
  int64_t colours = -1;     // distinct colours (257: more than 256); -1 unless --verbose
};

// The pages of a probed file, from their headers; none when they cannot be read.
std::vector<PageFacts> page_facts(const std::string& path, const FileFacts& f);

// "name: PCX 320x200, 8 bits, 1 page, 61581 bytes", without the line's end.
std::string file_line(const std::string& name, const FileFacts& f);

// "320x200, 8 bits (8 x 1 plane), 256-colour palette, ..." for "  page N: ".
std::string page_line(const PageFacts& p);

// A JSON string: the text in quotes, with quotes, backslashes and control characters escaped,
// and each byte that is not part of well-formed UTF-8 written as the lone surrogate \udcXX
// (XX the byte), as Python's "surrogateescape" does.
std::string json_string(const std::string& text);

// The JSON object of a file: its facts and its pages ("page_list").
std::string file_json(const std::string& name, const FileFacts& f,
                      const std::vector<PageFacts>& pages);

}  // namespace pcxtool
