// Palette files for --palette: the colours of a palette in their order, from any of the kinds
// game and paint tools keep them in. Each kind has one reader, found by the file's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/formats/colours.h"

namespace pcxtool {

struct PaletteFile {
  const char* kind = "";  // "GIMP palette", "Adobe colour table", ...
  Palette entries;        // 1 to 256 colours, in the file's order (fourth byte 0)
  int transparent = -1;   // the transparent index the file names, or -1
};

// The largest palette file read whole (text and binary palettes); images that carry a palette
// (PCX, PNG, GIF) are read only as far as their palette.
inline constexpr size_t kMaxPaletteFileBytes = size_t{1} << 20;

// Reads the palette of the file at `path`: a PCX or DCX image (the first page's 256-colour
// trailer or header colour map), a PNG or GIF image with a palette, a GIMP .gpl, a JASC or
// Microsoft RIFF .pal, an Adobe .act, or 768 bytes of red, green, blue (raw .pal and .lmp).
// False with a message.
bool read_palette_file(const std::string& path, PaletteFile* out, std::string* error);

// The same for the bytes of a file whose kind needs no library (the text and binary palettes),
// and false with a message for any other.
bool parse_palette_bytes(const uint8_t* data, size_t size, PaletteFile* out, std::string* error);

}  // namespace pcxtool
