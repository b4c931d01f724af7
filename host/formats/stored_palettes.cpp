#include "host/formats/stored_palettes.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>

#if PCXTOOL_HAVE_TIFF
#include "host/formats/tiff_support.h"
#endif
#if PCXTOOL_HAVE_GIF
#include <gif_lib.h>
#endif

namespace pcxtool::formats {

namespace {

glib::RGB32 colour(unsigned r, unsigned g, unsigned b) {
  return glib::RGB32{uint8_t(b), uint8_t(g), uint8_t(r), 0};
}

// Whether a page of width x height may be held as one index a pixel.
bool fits(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngState() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};
void png_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// A palette PNG: PLTE and the indices, one byte each (libpng unpacks 1, 2 and 4 bits).
std::vector<PagePalette> png_palette(const std::string& path) {
  std::vector<PagePalette> out(1);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return out;
  PngState s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_quiet);
  if (s.png == nullptr || (s.info = png_create_info_struct(s.png)) == nullptr) return out;
  // Filled before the jump target, so that a jump leaves nothing half made behind.
  PagePalette& page = out[0];
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(s.png))) {
    page = PagePalette{};
    return out;
  }
  png_init_io(s.png, f.get());
  png_read_info(s.png, s.info);
  png_colorp colours = nullptr;
  int count = 0;
  const uint32_t width = png_get_image_width(s.png, s.info);
  const uint32_t height = png_get_image_height(s.png, s.info);
  if (png_get_color_type(s.png, s.info) != PNG_COLOR_TYPE_PALETTE ||
      png_get_PLTE(s.png, s.info, &colours, &count) == 0 || count <= 0 || count > 256 ||
      !fits(width, height)) {
    return out;
  }
  png_set_packing(s.png);
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  page.indices.resize(size_t{width} * height);
  rows.resize(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = page.indices.data() + size_t{y} * width;
  png_read_image(s.png, rows.data());
  for (int i = 0; i < count; ++i) {
    page.entries.push_back(colour(colours[i].red, colours[i].green, colours[i].blue));
  }
  return out;
}

#if PCXTOOL_HAVE_TIFF
// TIFF pages with a colour map of 1, 2, 4 or 8 bits a pixel, in strips.
std::vector<PagePalette> tiff_palettes(const std::string& path, uint32_t pages) {
  std::vector<PagePalette> out;
  TiffFile file(path, "r");
  TIFF* tif = file.get();
  if (tif == nullptr) return out;
  do {
    out.emplace_back();
    PagePalette& page = out.back();
    uint16_t photometric = 0, bits = 0, samples = 1;
    uint32_t width = 0, height = 0;
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 0 ||
        photometric != PHOTOMETRIC_PALETTE || TIFFIsTiled(tif) ||
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits) == 0 ||
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) == 0 || samples != 1 ||
        (bits != 1 && bits != 2 && bits != 4 && bits != 8) ||
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 0 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 0 || !fits(width, height) ||
        TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) == 0 ||
        uint64_t(TIFFScanlineSize64(tif)) < (uint64_t{width} * bits + 7) / 8) {
      continue;
    }
    const size_t entries = size_t{1} << bits;
    // Maps of 8-bit values (every value below 256) are taken as they are, as libtiff reads
    // them; others are 16-bit.
    bool eight = true;
    for (size_t i = 0; i < entries; ++i) eight = eight && r[i] < 256 && g[i] < 256 && b[i] < 256;
    for (size_t i = 0; i < entries; ++i) {
      page.entries.push_back(eight ? colour(r[i], g[i], b[i])
                                   : colour(r[i] >> 8, g[i] >> 8, b[i] >> 8));
    }
    std::vector<uint8_t> line(size_t(TIFFScanlineSize64(tif)));
    page.indices.resize(size_t{width} * height);
    const unsigned per_byte = 8u / bits;
    for (uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
        page = PagePalette{};
        break;
      }
      uint8_t* row = page.indices.data() + size_t{y} * width;
      for (uint32_t x = 0; x < width; ++x) {
        const unsigned shift = 8 - bits * (x % per_byte + 1);
        row[x] = uint8_t((line[x / per_byte] >> shift) & (entries - 1));
      }
    }
  } while (out.size() < pages && TIFFReadDirectory(tif) != 0);
  return out;
}
#endif

#if PCXTOOL_HAVE_GIF
// GIF frames that cover the whole screen without transparency: their colour map and indices.
// Frames drawn over others have no palette of their own.
std::vector<PagePalette> gif_palettes(const std::string& path, uint32_t pages) {
  std::vector<PagePalette> out;
  int code = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &code);
  if (gif == nullptr) return out;
  struct Closer {
    GifFileType* g;
    ~Closer() { DGifCloseFile(g, nullptr); }
  } closer{gif};
  if (DGifSlurp(gif) == GIF_ERROR) return out;
  for (int i = 0; i < gif->ImageCount && out.size() < pages; ++i) {
    out.emplace_back();
    const SavedImage& frame = gif->SavedImages[i];
    const GifImageDesc& d = frame.ImageDesc;
    GraphicsControlBlock gcb{};
    const bool transparent = DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK &&
                             gcb.TransparentColor != NO_TRANSPARENT_COLOR;
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (transparent || map == nullptr || map->Colors == nullptr || map->ColorCount <= 0 ||
        map->ColorCount > 256 || d.Left != 0 || d.Top != 0 || d.Width != gif->SWidth ||
        d.Height != gif->SHeight || !fits(uint64_t(d.Width), uint64_t(d.Height)) ||
        frame.RasterBits == nullptr) {
      continue;
    }
    PagePalette& page = out.back();
    for (int c = 0; c < map->ColorCount; ++c) {
      page.entries.push_back(colour(map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue));
    }
    page.indices.assign(frame.RasterBits, frame.RasterBits + size_t(d.Width) * size_t(d.Height));
  }
  return out;
}
#endif

}  // namespace

std::vector<PagePalette> read_stored_palettes(const std::string& path, Format format,
                                              uint32_t pages) {
  switch (format) {
    case Format::png:
      return png_palette(path);
#if PCXTOOL_HAVE_TIFF
    case Format::tiff:
      return tiff_palettes(path, pages);
#endif
#if PCXTOOL_HAVE_GIF
    case Format::gif:
      return gif_palettes(path, pages);
#endif
    default:
      (void)pages;
      return {};
  }
}

}  // namespace pcxtool::formats
