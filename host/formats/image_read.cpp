#include "host/formats/image_read.h"

#include <cstring>

#include "host/formats/readers.h"

namespace pcxtool {

using formats::PageSink;

Format sniff(const uint8_t* head, size_t n) {
  auto starts = [&](const void* magic, size_t len) {
    return n >= len && std::memcmp(head, magic, len) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return Format::png;
  if (starts("\xff\xd8\xff", 3)) return Format::jpeg;
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) {
    return Format::tiff;
  }
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return Format::gif;
  if (n >= 12 && starts("RIFF", 4) && std::memcmp(head + 8, "WEBP", 4) == 0) return Format::webp;
  // DCX: the little-endian number 987654321.
  if (starts("\xb1\x68\xde\x3a", 4)) return Format::dcx;
  // PCX: manufacturer 10, a known version, run-length encoding 1, 1 to 8 bits per plane.
  if (n >= 4 && head[0] == 0x0a && (head[1] <= 5 && head[1] != 1) && head[2] == 1 &&
      (head[3] == 1 || head[3] == 2 || head[3] == 4 || head[3] == 8)) {
    return Format::pcx;
  }
  // Netpbm: P1 to P7 followed by white space.
  if (n >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
      std::strchr(" \t\r\n", head[2]) != nullptr && head[2] != '\0') {
    return Format::pnm;
  }
  if (starts("BM", 2) && n >= 14) return Format::bmp;
  return Format::unknown;
}

const char* format_name(Format f) {
  switch (f) {
    case Format::pcx:
      return "PCX";
    case Format::dcx:
      return "DCX";
    case Format::png:
      return "PNG";
    case Format::jpeg:
      return "JPEG";
    case Format::tiff:
      return "TIFF";
    case Format::gif:
      return "GIF";
    case Format::webp:
      return "WebP";
    case Format::pnm:
      return "PNM";
    case Format::bmp:
      return "BMP";
    case Format::unknown:
      break;
  }
  return "unknown";
}

bool format_readable(Format f) {
  switch (f) {
    case Format::jpeg:
      return PCXTOOL_HAVE_JPEG != 0;
    case Format::tiff:
      return PCXTOOL_HAVE_TIFF != 0;
    case Format::gif:
      return PCXTOOL_HAVE_GIF != 0;
    case Format::webp:
      return PCXTOOL_HAVE_WEBP != 0;
    case Format::pnm:
      return true;
    default:
      return false;
  }
}

namespace {

std::string not_readable(Format f) {
  switch (f) {
    case Format::jpeg:
    case Format::tiff:
    case Format::gif:
    case Format::webp:
      return std::string("pcxtool was built without ") + format_name(f) + " support";
    case Format::bmp:
      return "BMP files are not supported";
    case Format::unknown:
      return "not an image format pcxtool reads";
    default:
      return std::string(format_name(f)) + " files are read elsewhere";
  }
}

}  // namespace

ReadResult read_image(const std::string& path, Format f, glib::ImageData& data,
                      const ReadHooks& hooks, std::string* error) {
  PageSink sink(data, hooks, error);
  if (!format_readable(f)) {
    sink.fail(ReadResult::failed, not_readable(f));
    return sink.finish();
  }
  switch (f) {
#if PCXTOOL_HAVE_JPEG
    case Format::jpeg:
      formats::read_jpeg(path, sink);
      break;
#endif
#if PCXTOOL_HAVE_TIFF
    case Format::tiff:
      formats::read_tiff(path, sink);
      break;
#endif
#if PCXTOOL_HAVE_GIF
    case Format::gif:
      formats::read_gif(path, sink);
      break;
#endif
#if PCXTOOL_HAVE_WEBP
    case Format::webp:
      formats::read_webp(path, sink);
      break;
#endif
    case Format::pnm:
      formats::read_pnm(path, sink);
      break;
    default:
      break;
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
  switch (f) {
#if PCXTOOL_HAVE_JPEG
    case Format::jpeg:
      return formats::jpeg_info(path, info, error);
#endif
#if PCXTOOL_HAVE_TIFF
    case Format::tiff:
      return formats::tiff_info(path, info, error);
#endif
#if PCXTOOL_HAVE_GIF
    case Format::gif:
      return formats::gif_info(path, info, error);
#endif
#if PCXTOOL_HAVE_WEBP
    case Format::webp:
      return formats::webp_info(path, info, error);
#endif
    case Format::pnm:
      return formats::pnm_info(path, info, error);
    default:
      return false;
  }
}

}  // namespace pcxtool
