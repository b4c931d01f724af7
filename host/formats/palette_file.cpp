// The readers of palette files, one per kind, and the table that finds a file's kind. Every
// count and offset taken from a file is checked before it is used.
#include "host/formats/palette_file.h"

#include "host/formats/stored_palettes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pcxtool {

namespace {

using Bytes = std::vector<uint8_t>;

glib::RGB32 colour(unsigned r, unsigned g, unsigned b) {
  return glib::RGB32{uint8_t(b), uint8_t(g), uint8_t(r), 0};
}

bool starts_with(const uint8_t* data, size_t size, const char* text) {
  const size_t n = std::strlen(text);
  return size >= n && std::memcmp(data, text, n) == 0;
}

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// The lines of a text palette, each without its line end and surrounding blanks.
std::vector<std::string> lines_of(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  auto flush = [&] {
    const size_t a = line.find_first_not_of(" \t");
    const size_t b = line.find_last_not_of(" \t");
    lines.push_back(a == std::string::npos ? std::string() : line.substr(a, b - a + 1));
    line.clear();
  };
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      flush();
    } else if (data[i] != '\r') {
      line.push_back(char(data[i]));
    }
  }
  if (!line.empty()) flush();
  return lines;
}

// "R G B" at the start of a line: three numbers from 0 to 255 separated by blanks; the rest
// of the line (a colour name) is ignored.
bool parse_rgb(const std::string& line, glib::RGB32* out) {
  unsigned v[3] = {};
  size_t at = 0;
  for (unsigned& c : v) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t digits = 0;
    c = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
      c = c * 10 + unsigned(line[at] - '0');
      if (++digits > 3 || c > 255) return false;
      ++at;
    }
    if (digits == 0) return false;
    if (at < line.size() && line[at] != ' ' && line[at] != '\t') return false;
  }
  *out = colour(v[0], v[1], v[2]);
  return true;
}

bool too_many(std::string* error) {
  *error = "the palette has more than 256 colours";
  return false;
}

// GIMP: "GIMP Palette", optional "Name:" and "Columns:" lines and # comments, then a line
// "R G B name" for each colour.
bool read_gpl(const uint8_t* data, size_t size, PaletteFile* out, std::string* error) {
  const std::vector<std::string> lines = lines_of(data, size);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '#' || line.rfind("Name:", 0) == 0 ||
        line.rfind("Columns:", 0) == 0) {
      continue;
    }
    glib::RGB32 c;
    if (!parse_rgb(line, &c)) {
      *error = "damaged GIMP palette (line " + std::to_string(i + 1) + " is not \"R G B name\")";
      return false;
    }
    if (out->entries.size() == 256) return too_many(error);
    out->entries.push_back(c);
  }
  return true;
}

// JASC (Paint Shop Pro): "JASC-PAL", "0100", the number of colours, then "R G B" lines.
bool read_jasc(const uint8_t* data, size_t size, PaletteFile* out, std::string* error) {
  const std::vector<std::string> lines = lines_of(data, size);
  if (lines.size() < 3 || lines[1] != "0100") {
    *error = "damaged JASC palette (no version 0100)";
    return false;
  }
  const std::string& n = lines[2];
  if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) {
    *error = "damaged JASC palette (no colour count)";
    return false;
  }
  const unsigned count = unsigned(std::stoul(n));
  if (count > 256) return too_many(error);
  if (lines.size() < 3 + size_t{count}) {
    *error = "damaged JASC palette (it names " + n + " colours and holds fewer)";
    return false;
  }
  for (unsigned i = 0; i < count; ++i) {
    glib::RGB32 c;
    if (!parse_rgb(lines[3 + i], &c)) {
      *error = "damaged JASC palette (line " + std::to_string(4 + i) + " is not \"R G B\")";
      return false;
    }
    out->entries.push_back(c);
  }
  return true;
}

// Microsoft RIFF palette: "RIFF", size, "PAL ", then chunks; the "data" chunk holds a version,
// the number of colours and four bytes (red, green, blue, flags) for each.
bool read_riff(const uint8_t* data, size_t size, PaletteFile* out, std::string* error) {
  size_t at = 12;
  while (at <= size && size - at >= 8) {
    const uint32_t length = le32(data + at + 4);
    const size_t body = at + 8;
    if (length > size - body) break;
    if (std::memcmp(data + at, "data", 4) == 0) {
      if (length < 4) break;
      const uint32_t count = le16(data + body + 2);
      if (count > 256) return too_many(error);
      if (count * 4u > length - 4) break;
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = data + body + 4 + 4 * i;
        out->entries.push_back(colour(e[0], e[1], e[2]));
      }
      return true;
    }
    at = body + length + (length & 1);  // chunks are padded to even lengths
  }
  *error = "damaged RIFF palette (no complete data chunk)";
  return false;
}

// 256 entries of red, green, blue: raw .pal and .lmp files, and Adobe colour tables, which may
// add the number of colours and a transparent index (big-endian; 0xFFFF for none).
bool read_act(const uint8_t* data, size_t size, PaletteFile* out, std::string* error) {
  uint32_t count = 256;
  if (size == 772) {
    count = be16(data + 768);
    const uint32_t transparent = be16(data + 770);
    if (count == 0 || count > 256) {
      *error = "damaged Adobe colour table (it names " + std::to_string(count) + " colours)";
      return false;
    }
    if (transparent != 0xFFFF && transparent < count) out->transparent = int(transparent);
  }
  for (uint32_t i = 0; i < count; ++i) {
    out->entries.push_back(colour(data[3 * i], data[3 * i + 1], data[3 * i + 2]));
  }
  return true;
}

// A file opened with fopen, closed on every path.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// PNG and GIF images, and PCX and DCX ones: the palette of the first page, read as the pages'
// own palettes are (host/formats/stored_palettes.h).
template <Format F>
bool read_image_palette(const std::string& path, PaletteFile* out, std::string* error) {
  std::vector<PagePalette> pages;
  try {
    pages = formats::read_stored_palettes(path, F, nullptr, 1);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  if (pages.empty() || pages[0].entries.empty()) {
    *error = std::string("the ") + format_name(F) + " image has no palette, or is damaged";
    return false;
  }
  out->entries = std::move(pages[0].entries);
  return true;
}

// The palette kinds, found by content in this order; `path` readers read the file themselves.
struct Kind {
  const char* name;
  bool (*is)(const uint8_t* head, size_t size);
  bool (*parse)(const uint8_t* data, size_t size, PaletteFile* out, std::string* error);
  bool (*read)(const std::string& path, PaletteFile* out, std::string* error);
};

const Kind kKinds[] = {
    {"PNG image", [](const uint8_t* h, size_t n) { return starts_with(h, n, "\x89PNG\r\n\x1a\n"); },
     nullptr, read_image_palette<Format::png>},
    {"GIF image",
     [](const uint8_t* h, size_t n) {
       return starts_with(h, n, "GIF87a") || starts_with(h, n, "GIF89a");
     },
     nullptr, read_image_palette<Format::gif>},
    {"GIMP palette", [](const uint8_t* h, size_t n) { return starts_with(h, n, "GIMP Palette"); },
     read_gpl, nullptr},
    {"JASC palette", [](const uint8_t* h, size_t n) { return starts_with(h, n, "JASC-PAL"); },
     read_jasc, nullptr},
    {"RIFF palette",
     [](const uint8_t* h, size_t n) {
       return n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "PAL ", 4) == 0;
     },
     read_riff, nullptr},
    {"Adobe colour table", [](const uint8_t*, size_t n) { return n == 772; }, read_act, nullptr},
    {"raw palette", [](const uint8_t*, size_t n) { return n == 768; }, read_act, nullptr},
    {"PCX image",
     [](const uint8_t* h, size_t n) {
       return (n > 0 && h[0] == 10) || starts_with(h, n, "\xb1\x68\xde\x3a");
     },
     nullptr, read_image_palette<Format::pcx>},
};

const Kind* kind_of(const uint8_t* head, size_t size) {
  for (const Kind& k : kKinds) {
    if (k.is(head, size)) return &k;
  }
  return nullptr;
}

bool unknown_kind(std::string* error) {
  *error =
      "not a palette file (a PCX, PNG or GIF image with a palette, a GIMP .gpl, a JASC or RIFF "
      ".pal, an Adobe .act, or 768 bytes of red, green, blue)";
  return false;
}

bool finish(const Kind& k, PaletteFile* out, std::string* error) {
  out->kind = k.name;
  if (out->entries.empty()) {
    *error = std::string("the ") + k.name + " holds no colours";
    return false;
  }
  return true;
}

}  // namespace

bool parse_palette_bytes(const uint8_t* data, size_t size, PaletteFile* out, std::string* error) {
  *out = PaletteFile{};
  const Kind* k = kind_of(data, size);
  if (k == nullptr || k->parse == nullptr) return unknown_kind(error);
  return k->parse(data, size, out, error) && finish(*k, out, error);
}

bool read_palette_file(const std::string& path, PaletteFile* out, std::string* error) {
  *out = PaletteFile{};
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  // Enough for every palette kind read whole, and one byte more to tell a larger file.
  Bytes data(kMaxPaletteFileBytes + 1);
  const size_t size = std::fread(data.data(), 1, data.size(), f.get());
  if (std::ferror(f.get())) {
    *error = std::strerror(errno);
    return false;
  }
  f.reset();
  const Kind* k = kind_of(data.data(), size);
  if (k == nullptr) return unknown_kind(error);
  if (k->read != nullptr) return k->read(path, out, error) && finish(*k, out, error);
  if (size > kMaxPaletteFileBytes) return unknown_kind(error);
  return k->parse(data.data(), size, out, error) && finish(*k, out, error);
}

}  // namespace pcxtool
