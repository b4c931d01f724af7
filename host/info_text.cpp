#include "host/info_text.h"

#include <cstdio>

#include "host/formats/image_read.h"
#include "host/messages.h"
#include "host/pcx_pages.h"

namespace pcxtool {

namespace {

std::string pcx_colour(const PcxPageHeader& h) {
  if (h.depth() == 1) return "bilevel";
  if (h.depth() == 4) return "16-colour palette";
  if (h.bits_per_plane == 8 && h.planes == 1) return "256-colour palette";
  if (h.bits_per_plane == 8 && h.planes == 3) return "RGB";
  if (h.alpha) return "RGBA";
  return std::to_string(h.bits_per_plane) + " bits x " + std::to_string(h.planes) + " planes";
}

PageFacts pcx_page(const PcxPageHeader& h) {
  PageFacts p;
  p.damaged = !h.valid;
  if (!h.valid) return p;
  p.width = h.width;
  p.height = h.height;
  p.bits_per_pixel = h.depth();
  p.colour = pcx_colour(h);
  p.alpha = h.alpha;
  p.palette = h.palette;
  p.palette_key = h.palette_key;
  p.x_dpi = h.x_dpi;
  p.y_dpi = h.y_dpi;
  p.compression = h.encoding == 1 ? "run-length" : "none";
  p.version = static_cast<int>(h.version);
  p.encoding = static_cast<int>(h.encoding);
  p.planes = h.planes;
  p.bits_per_plane = h.bits_per_plane;
  return p;
}

PageFacts reader_page(const PageInfo& i) {
  PageFacts p;
  p.width = i.width;
  p.height = i.height;
  p.bits_per_pixel = i.bits_per_pixel;
  p.colour = i.colour;
  p.alpha = i.alpha;
  p.x_dpi = i.x_resolution;
  p.y_dpi = i.y_resolution;
  p.compression = i.compression;
  return p;
}

std::string dpi_text(const PageFacts& p) {
  if (p.x_dpi <= 0) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%gx%g dpi", p.x_dpi, p.y_dpi);
  return buf;
}

std::string page_json(const PageFacts& p) {
  if (p.damaged) return "{\"damaged\": true}";
  std::string j = "{\"width\": " + std::to_string(p.width) +
                  ", \"height\": " + std::to_string(p.height) +
                  ", \"bits_per_pixel\": " + std::to_string(p.bits_per_pixel);
  if (p.planes != 0) {
    j += ", \"planes\": " + std::to_string(p.planes) +
         ", \"bits_per_plane\": " + std::to_string(p.bits_per_plane);
  }
  if (!p.colour.empty()) j += ", \"colour\": " + json_string(p.colour);
  j += std::string(", \"alpha\": ") + (p.alpha ? "true" : "false");
  // The count stops past 256: then a string, which no script can take for a count.
  if (p.colours > 256) {
    j += ", \"colours\": \"more than 256\"";
  } else if (p.colours >= 0) {
    j += ", \"colours\": " + std::to_string(p.colours);
  }
  if (p.x_dpi > 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, ", \"x_dpi\": %g, \"y_dpi\": %g", p.x_dpi, p.y_dpi);
    j += buf;
  }
  if (p.version >= 0) {
    j += ", \"version\": " + std::to_string(p.version) +
         ", \"encoding\": " + std::to_string(p.encoding);
  }
  if (!p.compression.empty()) j += ", \"compression\": " + json_string(p.compression);
  if (!p.palette_key.empty()) j += ", \"palette\": " + json_string(p.palette_key);
  return j + "}";
}

// The length of the well-formed UTF-8 sequence at text[i] (no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0.
size_t utf8_length(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned c = at(i);
  size_t n = 0;
  unsigned low = 0x80;
  unsigned high = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - i < n || at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::vector<PageFacts> page_facts(const std::string& path, const FileFacts& f) {
  std::vector<PageFacts> pages;
  std::string error;
  if (f.kind == Format::pcx || f.kind == Format::dcx) {
    std::vector<PcxPageHeader> headers;
    if (!read_pcx_headers(path, &headers, &error)) return pages;
    for (const PcxPageHeader& h : headers) pages.push_back(pcx_page(h));
    return pages;
  }
  ImageInfo info;
  if (!read_image_info(path, f.kind, &info, &error)) return pages;
  for (const PageInfo& i : info.pages) pages.push_back(reader_page(i));
  return pages;
}

std::string file_line(const std::string& name, const FileFacts& f) {
  return name + ": " + f.format + " " + std::to_string(f.width) + "x" + std::to_string(f.height) +
         ", " + std::to_string(f.bits_per_pixel) + " " + plural(f.bits_per_pixel, "bit", "bits") +
         ", " + std::to_string(f.pages) + " " + plural(f.pages, "page", "pages") + ", " +
         std::to_string(f.bytes) + " " + plural(f.bytes, "byte", "bytes");
}

std::string page_line(const PageFacts& p) {
  if (p.damaged) return "damaged header";
  std::string line = std::to_string(p.width) + "x" + std::to_string(p.height) + ", " +
                     std::to_string(p.bits_per_pixel) + plural(p.bits_per_pixel, " bit", " bits");
  if (p.planes != 0) {
    line += " (" + std::to_string(p.bits_per_plane) + " x " + std::to_string(p.planes) +
            plural(p.planes, " plane)", " planes)");
  }
  if (!p.colour.empty()) line += ", " + p.colour;
  if (p.alpha && p.colour != "RGBA") line += " with alpha";
  if (p.colours >= 0) {
    line += p.colours > 256 ? ", more than 256 colours"
                            : ", " + std::to_string(p.colours) +
                                  plural(static_cast<uint64_t>(p.colours), " colour", " colours");
  }
  const std::string dpi = dpi_text(p);
  if (!dpi.empty()) line += ", " + dpi;
  if (p.version >= 0) line += ", version " + std::to_string(p.version);
  if (p.compression == "none") {
    line += ", uncompressed";
  } else if (!p.compression.empty()) {
    line += ", " + p.compression + " compression";
  }
  if (!p.palette.empty()) line += ", palette: " + p.palette;
  return line;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += text[i++];
    } else if (c < 0x20) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += text[i++];
    } else if (const size_t n = utf8_length(text, i); n != 0) {
      out.append(text, i, n);
      i += n;
    } else {
      // A byte that is not part of UTF-8 text (a Latin-1 file name) becomes the lone
      // surrogate U+DC00 + byte, as Python's "surrogateescape" writes it, so the exact bytes
      // can be had back.
      std::snprintf(buf, sizeof buf, "\\udc%02x", c);
      out += buf;
      ++i;
    }
  }
  return out + "\"";
}

std::string file_json(const std::string& name, const FileFacts& f,
                      const std::vector<PageFacts>& pages) {
  std::string json = "{\"file\": " + json_string(name) + ", \"format\": " + json_string(f.format) +
                     ", \"width\": " + std::to_string(f.width) +
                     ", \"height\": " + std::to_string(f.height) +
                     ", \"bits_per_pixel\": " + std::to_string(f.bits_per_pixel) +
                     ", \"pages\": " + std::to_string(f.pages) +
                     ", \"bytes\": " + std::to_string(f.bytes) + ", \"page_list\": [";
  for (size_t k = 0; k < pages.size(); ++k) json += (k == 0 ? "" : ", ") + page_json(pages[k]);
  return json + "]}";
}

}  // namespace pcxtool
