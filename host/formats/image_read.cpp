#include "host/formats/image_read.h"

#include <cstring>
#include <iterator>

#include "host/formats/readers.h"

namespace pcxtool {

namespace {

using formats::PageSink;

bool starts(const uint8_t* head, size_t n, const void* magic, size_t len) {
  return n >= len && std::memcmp(head, magic, len) == 0;
}

// One row per format: how its first bytes look, and its reader. The magic numbers share no
// first byte, so the order of the rows is only the order in which messages list them.
struct Reader {
  Format format;
  const char* name;
  bool (*magic)(const uint8_t* head, size_t n);
  bool built;            // false when the format's library was absent at build time
  formats::ReadFn read;  // null for PCX and DCX, which the module reads
  formats::InfoFn info;
};

constexpr Reader kReaders[] = {
    // PCX: manufacturer 10, a known version, run-length encoding 1, 1 to 8 bits per plane.
    {Format::pcx, "PCX",
     [](const uint8_t* h, size_t n) {
       return n >= 4 && h[0] == 0x0a && (h[1] <= 5 && h[1] != 1) && h[2] == 1 &&
              (h[3] == 1 || h[3] == 2 || h[3] == 4 || h[3] == 8);
     },
     true, nullptr, nullptr},
    // DCX: the little-endian number 987654321.
    {Format::dcx, "DCX",
     [](const uint8_t* h, size_t n) { return starts(h, n, "\xb1\x68\xde\x3a", 4); }, true, nullptr,
     nullptr},
    {Format::png, "PNG",
     [](const uint8_t* h, size_t n) { return starts(h, n, "\x89PNG\r\n\x1a\n", 8); }, true,
     formats::read_png, formats::png_info},
    {Format::jpeg, "JPEG",
     [](const uint8_t* h, size_t n) { return starts(h, n, "\xff\xd8\xff", 3); },
     PCXTOOL_HAVE_JPEG != 0, formats::read_jpeg, formats::jpeg_info},
    {Format::tiff, "TIFF",
     [](const uint8_t* h, size_t n) {
       return starts(h, n, "II*\0", 4) || starts(h, n, "MM\0*", 4) || starts(h, n, "II+\0", 4) ||
              starts(h, n, "MM\0+", 4);
     },
     PCXTOOL_HAVE_TIFF != 0, formats::read_tiff, formats::tiff_info},
    {Format::gif, "GIF",
     [](const uint8_t* h, size_t n) {
       return starts(h, n, "GIF87a", 6) || starts(h, n, "GIF89a", 6);
     },
     PCXTOOL_HAVE_GIF != 0, formats::read_gif, formats::gif_info},
    {Format::webp, "WebP",
     [](const uint8_t* h, size_t n) {
       return n >= 12 && starts(h, n, "RIFF", 4) && std::memcmp(h + 8, "WEBP", 4) == 0;
     },
     PCXTOOL_HAVE_WEBP != 0, formats::read_webp, formats::webp_info},
    // Netpbm: P1 to P7 followed by white space.
    {Format::pnm, "PNM",
     [](const uint8_t* h, size_t n) {
       return n >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7' &&
              std::strchr(" \t\r\n", h[2]) != nullptr && h[2] != '\0';
     },
     true, formats::read_pnm, formats::pnm_info},
    // "BM" and the rest of the 14-byte file header.
    {Format::bmp, "BMP",
     [](const uint8_t* h, size_t n) { return n >= 14 && starts(h, n, "BM", 2); }, true,
     formats::read_bmp, formats::bmp_info},
};

const Reader* row(Format f) {
  for (const Reader& r : kReaders) {
    if (r.format == f) return &r;
  }
  return nullptr;
}

std::string not_readable(Format f) {
  const Reader* r = row(f);
  if (r == nullptr) return "not an image format pcxtool reads";
  if (!r->built) return std::string("pcxtool was built without ") + r->name + " support";
  return std::string(r->name) + " files are read elsewhere";
}

}  // namespace

Format sniff(const uint8_t* head, size_t n) {
  for (const Reader& r : kReaders) {
    if (r.magic(head, n)) return r.format;
  }
  return Format::unknown;
}

const char* format_name(Format f) {
  const Reader* r = row(f);
  return r != nullptr ? r->name : "unknown";
}

std::string known_formats() {
  std::string list;
  const size_t rows = std::size(kReaders);
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) list += i + 1 == rows ? " or " : ", ";
    list += kReaders[i].name;
  }
  return list;
}

bool format_readable(Format f) {
  const Reader* r = row(f);
  return r != nullptr && r->built && r->read != nullptr;
}

ReadResult read_image(const std::string& path, Format f, glib::ImageData& data,
                      const ReadHooks& hooks, std::string* error) {
  PageSink sink(data, hooks, error);
  if (!format_readable(f)) {
    sink.fail(ReadResult::failed, not_readable(f));
  } else {
    row(f)->read(path, sink);
  }
  return sink.finish();
}

bool read_image_info(const std::string& path, Format f, ImageInfo* info, std::string* error) {
  *info = ImageInfo();
  info->format = format_name(f);
  if (!format_readable(f)) {
    *error = not_readable(f);
    return false;
  }
  return row(f)->info(path, info, error);
}

}  // namespace pcxtool
