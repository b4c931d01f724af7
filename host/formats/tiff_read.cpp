// TIFF through libtiff: every page (directory), in any layout libtiff's RGBA interface reads,
// including 1-bit CCITT G3/G4 fax pages, palettes, CMYK, YCbCr, 16-bit and tiled pages.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "host/formats/readers.h"
#include "host/formats/tiff_support.h"

namespace pcxtool::formats {

namespace {

std::string damaged(const TiffFile& file, const char* what = nullptr) {
  std::string m = what != nullptr ? what : file.message().c_str();
  return m.empty() ? "damaged TIFF file" : "damaged TIFF file (" + m + ")";
}

void resolution(TIFF* tif, double* x, double* y) {
  *x = *y = 0;
  float xr = 0;
  float yr = 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr) == 0 || !(xr > 0)) return;
  if (TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr) == 0 || !(yr > 0)) yr = xr;
  const double scale = unit == RESUNIT_INCH ? 1.0 : unit == RESUNIT_CENTIMETER ? 2.54 : 0.0;
  *x = xr * scale;
  *y = yr * scale;
}

// libtiff's packed RGBA (red in the low byte, alpha premultiplied) to blue, green, red, 0,
// composed onto the background.
void finish_rows(glib::RGB32* p, size_t count, const glib::RGB32& bg) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t v;
    std::memcpy(&v, &p[i], 4);
    const unsigned r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v), a = TIFFGetA(v);
    if (a == 255) {
      p[i] = {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r), 0};
    } else {
      const unsigned rest = 255 - a;
      p[i] = {static_cast<uint8_t>(std::min(255u, b + (bg.blue * rest + 127) / 255)),
              static_cast<uint8_t>(std::min(255u, g + (bg.green * rest + 127) / 255)),
              static_cast<uint8_t>(std::min(255u, r + (bg.red * rest + 127) / 255)), 0};
    }
  }
}

class RgbaImage {
 public:
  ~RgbaImage() {
    if (begun_) TIFFRGBAImageEnd(&img_);
  }
  bool begin(TIFF* tif, char* message) {
    begun_ = TIFFRGBAImageBegin(&img_, tif, 1, message) != 0;
    return begun_;
  }
  TIFFRGBAImage& get() { return img_; }

 private:
  TIFFRGBAImage img_{};
  bool begun_ = false;
};

// Moves the element at i = y * width + x of a width x height matrix to x * height + y, in
// place, by following the cycles of that permutation (i * height modulo count - 1).
bool transpose(glib::RGB32* p, uint32_t width, uint32_t height) {
  const uint64_t count = uint64_t{width} * height;
  if (width == 1 || height == 1) return true;
  std::vector<bool> moved;
  try {
    moved.resize(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint64_t start = 1; start + 1 < count; ++start) {
    if (moved[start]) continue;
    glib::RGB32 carried = p[start];
    uint64_t at = start;
    do {
      at = at * height % (count - 1);
      std::swap(carried, p[at]);
      moved[at] = true;
    } while (at != start);
  }
  return true;
}

void mirror_rows(glib::RGB32* p, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y) {
    glib::RGB32* row = p + static_cast<size_t>(y) * width;
    std::reverse(row, row + width);
  }
}

void flip_rows(glib::RGB32* p, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height / 2; ++y) {
    std::swap_ranges(p + static_cast<size_t>(y) * width, p + static_cast<size_t>(y + 1) * width,
                     p + static_cast<size_t>(height - 1 - y) * width);
  }
}

// Turns a page read as stored (width x height) into the picture its Orientation tag describes,
// as Exif viewers do: 2 mirrors it left to right, 3 turns it half round, 4 flips it top to
// bottom; 5 to 8 transpose it (the picture is height x width) and then do the same to it as
// 1 to 4 in that order. False when memory for the transposition is missing.
bool orient(glib::RGB32* p, uint32_t width, uint32_t height, uint16_t orientation) {
  if (orientation >= ORIENTATION_LEFTTOP) {
    if (!transpose(p, width, height)) return false;
    std::swap(width, height);
    orientation = static_cast<uint16_t>(orientation - 4);
  }
  if (orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT) {
    mirror_rows(p, width, height);
  }
  if (orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT) {
    flip_rows(p, width, height);
  }
  return true;
}

bool read_page(TiffFile& file, PageSink& sink) {
  TIFF* tif = file.get();
  uint32_t width = 0;
  uint32_t height = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 0 ||
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 0) {
    return sink.fail(ReadResult::failed, damaged(file, "no image size"));
  }
  char message[1024] = {};
  if (TIFFRGBAImageOK(tif, message) == 0) {
    return sink.fail(ReadResult::failed, std::string("unsupported TIFF page (") + message + ")");
  }
  double x_dpi = 0;
  double y_dpi = 0;
  resolution(tif, &x_dpi, &y_dpi);
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) {
    orientation = ORIENTATION_TOPLEFT;
  }
  // Orientations 5 to 8 store the picture's columns as rows: it is height x width.
  const bool turned = orientation >= ORIENTATION_LEFTTOP;
  glib::RGB32* pixels = turned ? sink.begin_page(height, width, y_dpi, x_dpi)
                               : sink.begin_page(width, height, x_dpi, y_dpi);
  if (pixels == nullptr) return false;
  RgbaImage image;
  if (!image.begin(tif, message)) {
    return sink.fail(ReadResult::failed, damaged(file, message[0] != '\0' ? message : nullptr));
  }
  TIFFRGBAImage& img = image.get();
  // Asking for the page's own orientation makes libtiff give the rows as stored, top to
  // bottom, whatever the tag says; orient() turns them afterwards.
  img.req_orientation = orientation;
  // Every call decodes the strips (or tiles) it touches from their start, so bands are whole
  // strips: each strip is decoded once, a page of one strip in a single call.
  uint32_t strip = 0;
  if (TIFFIsTiled(tif) != 0) {
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &strip);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &strip);
  }
  if (strip == 0 || strip > height) strip = height;
  const uint32_t band = strip >= 256 ? strip : strip * (256 / strip);
  auto* raster = reinterpret_cast<uint32_t*>(pixels);
  for (uint32_t y = 0; y < height;) {
    const uint32_t n = std::min(band, height - y);
    img.row_offset = static_cast<int>(y);
    img.col_offset = 0;
    file.clear_message();
    uint32_t* rows = raster + static_cast<size_t>(y) * width;
    if (TIFFRGBAImageGet(&img, rows, width, n) == 0) {
      return sink.fail(ReadResult::failed, damaged(file));
    }
    finish_rows(pixels + static_cast<size_t>(y) * width, static_cast<size_t>(n) * width,
                sink.hooks().background);
    y += n;
    if (!sink.progress(y, height)) return false;
  }
  if (!orient(pixels, width, height, orientation)) {
    return sink.fail(ReadResult::no_memory, "out of memory");
  }
  return true;
}

const char* compression_name(uint16_t c) {
  switch (c) {
    case COMPRESSION_NONE:
      return "none";
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
      return "CCITT RLE";
    case COMPRESSION_CCITTFAX3:
      return "CCITT G3";
    case COMPRESSION_CCITTFAX4:
      return "CCITT G4";
    case COMPRESSION_LZW:
      return "LZW";
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG:
      return "JPEG";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return "Deflate";
    case COMPRESSION_PACKBITS:
      return "PackBits";
    case COMPRESSION_LZMA:
      return "LZMA";
    case COMPRESSION_ZSTD:
      return "ZSTD";
    case COMPRESSION_WEBP:
      return "WebP";
    default:
      return nullptr;
  }
}

PageInfo page_info(TIFF* tif) {
  PageInfo page;
  uint16_t bits = 1;
  uint16_t samples = 1;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t extra = 0;
  uint16_t* extra_types = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
  page.bits_per_pixel = uint32_t{bits} * samples;
  page.alpha = extra > 0;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      page.colour = bits == 1 && samples == 1 ? "bilevel" : "grey";
      break;
    case PHOTOMETRIC_PALETTE:
      page.colour = "palette";
      break;
    case PHOTOMETRIC_RGB:
      page.colour = "RGB";
      break;
    case PHOTOMETRIC_SEPARATED:
      page.colour = "CMYK";
      break;
    case PHOTOMETRIC_YCBCR:
      page.colour = "YCbCr";
      break;
    case PHOTOMETRIC_CIELAB:
      page.colour = "CIE L*a*b*";
      break;
    default:
      page.colour = "photometric " + std::to_string(photometric);
      break;
  }
  const char* name = compression_name(compression);
  page.compression = name != nullptr ? name : "compression " + std::to_string(compression);
  resolution(tif, &page.x_resolution, &page.y_resolution);
  return page;
}

}  // namespace

// libtiff seeks to each page's directory: a pipe cannot be read.
bool seekable(const std::string& path, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    *error = "a TIFF file cannot be read from a pipe or device (its pages are found by seeking)";
    return false;
  }
  return true;
}

void read_tiff(const std::string& path, PageSink& sink) {
  std::string error;
  if (!seekable(path, &error)) {
    sink.fail(ReadResult::failed, error);
    return;
  }
  TiffFile file(path, "r");
  if (file.get() == nullptr) {
    sink.fail(ReadResult::failed, damaged(file));
    return;
  }
  // Pages not asked for are counted from their directories, never decoded.
  uint32_t page = 0;
  do {
    if (sink.wanted(page)) {
      if (!read_page(file, sink)) return;
    } else {
      uint32_t width = 0;
      uint32_t height = 0;
      TIFFGetField(file.get(), TIFFTAG_IMAGEWIDTH, &width);
      TIFFGetField(file.get(), TIFFTAG_IMAGELENGTH, &height);
      if (!sink.skip_page(width, height)) return;
    }
    ++page;
    file.clear_message();
  } while (TIFFReadDirectory(file.get()) != 0);
  if (!file.message().empty()) sink.fail(ReadResult::failed, damaged(file));
}

bool tiff_info(const std::string& path, ImageInfo* info, std::string* error) {
  if (!seekable(path, error)) return false;
  TiffFile file(path, "r");
  if (file.get() == nullptr) {
    *error = damaged(file);
    return false;
  }
  do {
    info->pages.push_back(page_info(file.get()));
    file.clear_message();
  } while (TIFFReadDirectory(file.get()) != 0);
  if (!file.message().empty()) {
    *error = damaged(file);
    return false;
  }
  return true;
}

}  // namespace pcxtool::formats
