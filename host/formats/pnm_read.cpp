// Netpbm images: PBM, PGM and PPM in their plain (P1-P3) and raw (P4-P6) forms, and PAM (P7)
// with 1 to 4 channels (grey, grey with alpha, RGB, RGB with alpha), maxval up to 65535.
// A file may hold several images one after another; each becomes a page.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/formats/readers.h"

namespace pcxtool::formats {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct Header {
  int kind = 0;        // the digit after 'P'
  uint64_t width = 0;  // values as the file gives them, checked before use
  uint64_t height = 0;
  uint64_t depth = 0;  // channels
  uint64_t maxval = 0;
  std::string tupltype;  // PAM only
  bool plain() const { return kind >= 1 && kind <= 3; }
};

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Skips white space and comments (from '#' to the end of the line).
int skip_space(std::FILE* f) {
  int c = std::getc(f);
  for (;;) {
    if (c == '#') {
      while (c != EOF && c != '\n' && c != '\r') c = std::getc(f);
    } else if (is_space(c)) {
      c = std::getc(f);
    } else {
      return c;
    }
  }
}

// A decimal number after optional white space, at most `limit`; false on anything else.
bool read_number(std::FILE* f, uint64_t limit, uint64_t* out) {
  int c = skip_space(f);
  if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > limit) return false;
    c = std::getc(f);
  }
  if (c != EOF && !is_space(c) && c != '#') return false;
  if (c == '#') std::ungetc(c, f);
  *out = v;
  return true;
}

// After the magic number "Pn": the rest of the header.
bool read_header(std::FILE* f, int kind, Header* h, std::string* error) {
  h->kind = kind;
  constexpr uint64_t kLimit = 1u << 30;  // larger values are refused as damaged
  if (kind != 7) {
    if (!read_number(f, kLimit, &h->width) || !read_number(f, kLimit, &h->height)) {
      *error = "damaged PNM header";
      return false;
    }
    h->depth = kind == 3 || kind == 6 ? 3 : 1;
    h->maxval = 1;
    if (kind != 1 && kind != 4 && !read_number(f, 65535, &h->maxval)) {
      *error = "damaged PNM header (maxval must be 1 to 65535)";
      return false;
    }
    return true;
  }
  // PAM: lines of "KEY value", ending with ENDHDR.
  bool seen[4] = {};
  for (int lines = 0; lines < 1000; ++lines) {
    char line[256];
    if (std::fgets(line, sizeof line, f) == nullptr) break;
    char key[32] = {};
    char value[200] = {};
    const int n = std::sscanf(line, " %31s %199[^\r\n]", key, value);
    if (n <= 0 || key[0] == '#') continue;
    const std::string k = key;
    if (k == "ENDHDR") {
      if (!seen[0] || !seen[1] || !seen[2] || !seen[3]) break;
      return true;
    }
    if (k == "TUPLTYPE") {
      h->tupltype = value;
      continue;
    }
    uint64_t* field = k == "WIDTH"    ? &h->width
                      : k == "HEIGHT" ? &h->height
                      : k == "DEPTH"  ? &h->depth
                      : k == "MAXVAL" ? &h->maxval
                                      : nullptr;
    if (field == nullptr) break;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(value, &end, 10);
    if (errno != 0 || end == value || v > kLimit) break;
    *field = v;
    seen[field == &h->width ? 0 : field == &h->height ? 1 : field == &h->depth ? 2 : 3] = true;
  }
  *error = "damaged PAM header";
  return false;
}

// Reads "Pn" and the header; false at the end of the file (with no message) or on a fault.
bool next_header(std::FILE* f, bool first, Header* h, std::string* error) {
  int c = first ? std::getc(f) : skip_space(f);
  if (c != 'P') {
    if (first) *error = "not a PNM file";
    return false;
  }
  const int digit = std::getc(f);
  if (digit < '1' || digit > '7') {
    if (first) *error = "not a PNM file";
    return false;
  }
  if (!read_header(f, digit - '0', h, error)) return false;
  if (h->maxval == 0 || h->maxval > 65535) {
    *error = "damaged PNM header (maxval must be 1 to 65535)";
    return false;
  }
  if (h->depth < 1 || h->depth > 4) {
    *error = "unsupported PAM image of " + std::to_string(h->depth) + " channels";
    return false;
  }
  // The single white-space byte between a raw header and its samples was read with the
  // header's last number (for PAM, with the ENDHDR line).
  return true;
}

// Bytes of one raw row, checked.
bool raw_row_bytes(const Header& h, uint64_t* out) {
  if (h.kind == 4) {
    *out = (h.width + 7) / 8;
    return true;
  }
  uint64_t samples = 0;
  return checked_mul(h.width, h.depth, &samples) &&
         checked_mul(samples, h.maxval > 255 ? 2 : 1, out);
}

class Converter {
 public:
  explicit Converter(const Header& h, glib::RGB32 bg) : h_(h), bg_(bg) {}

  // One pixel from its samples (each 0 to maxval).
  glib::RGB32 pixel(const uint32_t* s) const {
    if (h_.kind == 1 || h_.kind == 4) {  // PBM: 1 is black
      return s[0] != 0 ? glib::RGB32{0, 0, 0, 0} : glib::RGB32{255, 255, 255, 0};
    }
    uint8_t r, g, b;
    unsigned alpha = 255;
    if (h_.depth <= 2) {
      r = g = b = scale(s[0]);
      if (h_.depth == 2) alpha = scale(s[1]);
    } else {
      r = scale(s[0]);
      g = scale(s[1]);
      b = scale(s[2]);
      if (h_.depth == 4) alpha = scale(s[3]);
    }
    if (alpha != 255) {
      return {over(b, alpha, bg_.blue), over(g, alpha, bg_.green), over(r, alpha, bg_.red), 0};
    }
    return {b, g, r, 0};
  }

 private:
  uint8_t scale(uint32_t v) const {
    const uint64_t m = h_.maxval;
    return static_cast<uint8_t>((v * uint64_t{255} + m / 2) / m);
  }
  const Header& h_;
  glib::RGB32 bg_;
};

// Reads a page's samples into `pixels`; with null, checks them and stores nothing (a page not
// asked for).
bool read_raster(std::FILE* f, const Header& h, PageSink& sink, glib::RGB32* pixels) {
  const auto width = static_cast<uint32_t>(h.width);
  const auto height = static_cast<uint32_t>(h.height);
  const auto depth = static_cast<uint32_t>(h.depth);
  const Converter convert(h, sink.hooks().background);
  uint32_t s[4] = {};
  auto truncated = [&] { return sink.fail(ReadResult::failed, "the PNM file is truncated"); };
  auto too_big = [&] {
    return sink.fail(ReadResult::failed, "damaged PNM file (a sample is above maxval)");
  };
  std::vector<uint8_t> row;
  if (!h.plain()) {
    uint64_t bytes = 0;
    if (!raw_row_bytes(h, &bytes)) return sink.fail(ReadResult::failed, "damaged PNM header");
    try {
      row.resize(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
      return sink.fail(ReadResult::no_memory, "out of memory");
    }
  }
  for (uint32_t y = 0; y < height; ++y) {
    glib::RGB32* out = pixels != nullptr ? pixels + static_cast<size_t>(y) * width : nullptr;
    if (h.kind == 1) {
      for (uint32_t x = 0; x < width; ++x) {
        const int c = skip_space(f);
        if (c != '0' && c != '1') return c == EOF ? truncated() : too_big();
        s[0] = static_cast<uint32_t>(c - '0');
        if (out != nullptr) out[x] = convert.pixel(s);
      }
    } else if (h.plain()) {
      for (uint32_t x = 0; x < width; ++x) {
        for (uint32_t i = 0; i < depth; ++i) {
          uint64_t v = 0;
          if (!read_number(f, 65535, &v)) return std::feof(f) ? truncated() : too_big();
          if (v > h.maxval) return too_big();
          s[i] = static_cast<uint32_t>(v);
        }
        if (out != nullptr) out[x] = convert.pixel(s);
      }
    } else {
      if (std::fread(row.data(), 1, row.size(), f) != row.size()) return truncated();
      if (h.kind == 4) {
        for (uint32_t x = 0; x < width && out != nullptr; ++x) {
          s[0] = (row[x >> 3] >> (7 - (x & 7))) & 1u;
          out[x] = convert.pixel(s);
        }
      } else {
        const bool wide = h.maxval > 255;
        const uint8_t* p = row.data();
        for (uint32_t x = 0; x < width; ++x) {
          for (uint32_t i = 0; i < depth; ++i) {
            s[i] = wide ? (uint32_t{p[0]} << 8 | p[1]) : p[0];
            p += wide ? 2 : 1;
            if (s[i] > h.maxval) return too_big();
          }
          if (out != nullptr) out[x] = convert.pixel(s);
        }
      }
    }
    if (!sink.progress(y + 1, height)) return false;
  }
  return true;
}

const char* colour_of(const Header& h) {
  if (h.kind == 1 || h.kind == 4 || (h.depth <= 2 && h.maxval == 1)) return "bilevel";
  return h.depth <= 2 ? "grey" : "RGB";
}

uint32_t bits_of(const Header& h) {
  if (h.kind == 1 || h.kind == 4) return 1;
  return static_cast<uint32_t>(h.depth) * (h.maxval > 255 ? 16 : 8);
}

}  // namespace

void read_pnm(const std::string& path, PageSink& sink) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    sink.fail(ReadResult::failed, std::string("cannot open: ") + std::strerror(errno));
    return;
  }
  uint32_t page = 0;
  for (bool first = true;; first = false) {
    Header h;
    std::string error;
    if (!next_header(f.get(), first, &h, &error)) {
      if (!error.empty()) sink.fail(ReadResult::failed, error);
      return;
    }
    // A page not asked for is read past, its samples checked but not kept.
    const bool wanted = sink.wanted(page++);
    glib::RGB32* pixels = wanted ? sink.begin_page(h.width, h.height, 0, 0) : nullptr;
    if (wanted ? pixels == nullptr : !sink.skip_page(h.width, h.height)) return;
    if (!read_raster(f.get(), h, sink, pixels)) return;
  }
}

bool pnm_info(const std::string& path, ImageInfo* info, std::string* error) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  for (bool first = true;; first = false) {
    Header h;
    error->clear();
    if (!next_header(f.get(), first, &h, error)) return error->empty();
    PageInfo page;
    page.width = static_cast<uint32_t>(h.width);
    page.height = static_cast<uint32_t>(h.height);
    page.bits_per_pixel = bits_of(h);
    page.colour = colour_of(h);
    page.alpha = h.depth == 2 || h.depth == 4;
    page.compression = h.plain() ? "plain" : "raw";
    info->pages.push_back(page);
    // Later images of plain files are not looked for; raw rasters are stepped over.
    uint64_t row = 0;
    uint64_t bytes = 0;
    if (h.plain() || !raw_row_bytes(h, &row) || !checked_mul(row, h.height, &bytes) ||
        bytes > static_cast<uint64_t>(INT64_MAX) ||
        fseeko(f.get(), static_cast<off_t>(bytes), SEEK_CUR) != 0) {
      return true;
    }
  }
}

}  // namespace pcxtool::formats
