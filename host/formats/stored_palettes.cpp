/*
 * Reads a file a second time, after its pages were decoded, to recover the palettes and, where
 * needed, the pixel indices that the decoded colours no longer show. read_stored_palettes picks
 * one reader by format, and each reader builds a vector in which record n belongs to page n. A
 * record is appended before its page is examined, so a page that fails a check leaves an empty
 * record and later pages keep their numbers. Indices are fetched only when repeats_colour finds a
 * colour twice in the palette, since otherwise a pixel's colour already identifies its entry. A
 * decoding failure empties the whole record, so entries with a repeated colour are not returned
 * without their indices.
 */
#include "host/formats/stored_palettes.h"

#include <png.h>

#include "pcx/pcx.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>

#if PCXTOOL_HAVE_TIFF
#include "host/formats/tiff_support.h"
#endif
#if PCXTOOL_HAVE_GIF
#include "host/formats/gif_support.h"
#endif

namespace pcxtool::formats {

namespace {

// RGB32 is filled in the order blue, green, red, 0, so the arguments are reversed here and callers
// can pass red first.
glib::RGB32 colour(unsigned r, unsigned g, unsigned b) {
  return glib::RGB32{uint8_t(b), uint8_t(g), uint8_t(r), 0};
}

// Whether the stored page has the size of page `n` as read (and that page was decoded).
bool fits(uint64_t width, uint64_t height, const glib::ImageDesc* pages, uint32_t count, size_t n) {
  // The range test on n comes first because it guards the access to pages[n]. The sizes are 64-bit
  // so that a large stored size is compared whole and not cut down to a matching one.
  return n < count && pages[n].pixels != nullptr && width == pages[n].width &&
         height == pages[n].height && width > 0 && height > 0;
}

// PCX and DCX pages with a palette, through libpcx: the palette as the decoder uses it (every
// entry a pixel of the page can name) and the indices.
std::vector<PagePalette> pcx_palettes(const std::string& path, const glib::ImageDesc* pages,
                                      uint32_t count) {
  // Stays empty if the file cannot be opened; otherwise it gets one record per stored page, up to
  // count.
  std::vector<PagePalette> out;
  pcx_limits limits;
  pcx_limits_init(&limits);
  // The pages were decoded already, each checked against the run's budget; each stored page
  // must have its size.
  limits.max_page_pixels = PCX_NO_LIMIT;
  limits.max_total_pixels = PCX_NO_LIMIT;
  pcx_reader* reader = nullptr;
  if (pcx_open_path(path.c_str(), &limits, &reader) != PCX_OK) return out;
  // Takes over the reader only after a successful open, and closes it on every way out, including
  // an exception from a resize below.
  const std::unique_ptr<pcx_reader, void (*)(pcx_reader*)> closer(reader, pcx_close);
  const uint64_t total = pcx_page_count(reader);
  for (uint64_t n = 0; n < total && n < count; ++n) {
    out.emplace_back();
    pcx_page_info info;
    pcx_page_info_init(&info);
    // A palette above 256 entries is refused because indices are kept in one byte each. The size
    // test is left out when pages is null, as there is no decoded page to compare with.
    if (pcx_get_page_info(reader, n, &info) != PCX_OK || info.decodable != PCX_OK ||
        info.palette_kind == PCX_PALETTE_NONE || info.palette_size == 0 ||
        info.palette_size > 256 ||
        (pages != nullptr && !fits(info.width, info.height, pages, count, size_t(n)))) {
      continue;
    }
    PagePalette& page = out.back();
    for (uint32_t i = 0; i < info.palette_size; ++i) {
      page.entries.push_back(colour(info.palette[i][0], info.palette[i][1], info.palette[i][2]));
    }
    // Without a repeated colour the pixels name their entries: no second decode.
    if (pages == nullptr || !repeats_colour(page.entries)) continue;
    page.indices.resize(size_t{info.width} * info.height);
    // The row stride is info.width, so rows lie without padding and pixel (x, y) is at y * width +
    // x.
    if (pcx_decode_page(reader, n, PCX_FORMAT_INDEX8, page.indices.data(), info.width, nullptr,
                        nullptr, nullptr) != PCX_OK) {
      page = PagePalette{};
    }
  }
  return out;
}

// Owns the libpng structures. It is declared before setjmp in png_palette, so the return after a
// jump still runs the destructor; info is passed on only if it was created.
struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngState() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};
// libpng requires that an error handler does not return, so this one jumps to the setjmp in
// png_palette.
void png_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// A palette PNG: PLTE and the indices, one byte each (libpng unpacks 1, 2 and 4 bits).
std::vector<PagePalette> png_palette(const std::string& path, const glib::ImageDesc* pages,
                                     uint32_t count) {
  // A PNG is one page, so the record exists from the start and every early return yields one empty
  // record.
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
  int entries = 0;
  const uint32_t width = png_get_image_width(s.png, s.info);
  const uint32_t height = png_get_image_height(s.png, s.info);
  if (png_get_color_type(s.png, s.info) != PNG_COLOR_TYPE_PALETTE ||
      png_get_PLTE(s.png, s.info, &colours, &entries) == 0 || entries <= 0 || entries > 256 ||
      (pages != nullptr && !fits(width, height, pages, count, 0))) {
    return out;
  }
  for (int i = 0; i < entries; ++i) {
    page.entries.push_back(colour(colours[i].red, colours[i].green, colours[i].blue));
  }
  if (pages == nullptr || !repeats_colour(page.entries)) return out;
  // Both settings must precede png_read_update_info, which fixes the row layout. Unpacked rows
  // take one byte a pixel: a row of 10 pixels at 1 bit fills 10 bytes, not 2, which is what the
  // row pointers below assume.
  png_set_packing(s.png);
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  page.indices.resize(size_t{width} * height);
  rows.resize(height);
  // The pointers lead straight into page.indices, which must not be resized until the image is
  // read.
  for (uint32_t y = 0; y < height; ++y) rows[y] = page.indices.data() + size_t{y} * width;
  png_read_image(s.png, rows.data());
  return out;
}

#if PCXTOOL_HAVE_TIFF
// TIFF pages with a colour map of 1, 2, 4 or 8 bits a pixel, in strips.
std::vector<PagePalette> tiff_palettes(const std::string& path, const glib::ImageDesc* pages,
                                       uint32_t count) {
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
    // The last test protects the unpacking below: 9 pixels of 4 bits need (36 + 7) / 8 = 5 bytes,
    // and a shorter scanline would be read past its end.
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 0 ||
        photometric != PHOTOMETRIC_PALETTE || TIFFIsTiled(tif) ||
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits) == 0 ||
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) == 0 || samples != 1 ||
        (bits != 1 && bits != 2 && bits != 4 && bits != 8) ||
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 0 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 0 ||
        !fits(width, height, pages, count, out.size() - 1) ||
        TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) == 0 ||
        uint64_t(TIFFScanlineSize64(tif)) < (uint64_t{width} * bits + 7) / 8) {
      // In a do-while loop, continue goes to the condition, so the next directory is still read.
      continue;
    }
    const size_t entries = size_t{1} << bits;
    // Maps of 8-bit values (every value below 256) are taken as they are, as libtiff reads
    // them; others are 16-bit.
    bool eight = true;
    // One value of 256 or more makes the whole map 16-bit. The choice matters: an 8-bit 200
    // shifted right by 8 would become 0, while a 16-bit 0xC800 gives 200.
    for (size_t i = 0; i < entries; ++i) eight = eight && r[i] < 256 && g[i] < 256 && b[i] < 256;
    for (size_t i = 0; i < entries; ++i) {
      page.entries.push_back(eight ? colour(r[i], g[i], b[i])
                                   : colour(r[i] >> 8, g[i] >> 8, b[i] >> 8));
    }
    if (!repeats_colour(page.entries)) continue;
    std::vector<uint8_t> line(size_t(TIFFScanlineSize64(tif)));
    page.indices.resize(size_t{width} * height);
    const unsigned per_byte = 8u / bits;
    for (uint32_t y = 0; y < height; ++y) {
      // A failed line drops this page only; the outer loop goes on to the next directory.
      if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
        page = PagePalette{};
        break;
      }
      uint8_t* row = page.indices.data() + size_t{y} * width;
      for (uint32_t x = 0; x < width; ++x) {
        // The leftmost pixel sits in the highest bits. With 2 bits, pixel 5 is in byte 5 / 4 = 1
        // with shift 8 - 2 * (1 + 1) = 4, and the mask 3 keeps its two bits.
        const unsigned shift = 8 - bits * (x % per_byte + 1);
        row[x] = uint8_t((line[x / per_byte] >> shift) & (entries - 1));
      }
    }
  } while (out.size() < count && TIFFReadDirectory(tif) != 0);
  return out;
}
#endif

#if PCXTOOL_HAVE_GIF
// The entries of a GIF colour map; false for a missing or impossible one.
bool map_entries(const ColorMapObject* map, Palette* out) {
  // Everything is checked before the first push, so out is untouched when this returns false.
  if (map == nullptr || map->Colors == nullptr || map->ColorCount <= 0 || map->ColorCount > 256) {
    return false;
  }
  for (int c = 0; c < map->ColorCount; ++c) {
    out->push_back(colour(map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue));
  }
  return true;
}

// GIF frames that cover the whole screen without transparency: their colour map and indices,
// read frame by frame (a frame's raster only once its size is the page's). Frames drawn over
// others have no palette of their own.
std::vector<PagePalette> gif_palettes(const std::string& path, const glib::ImageDesc* pages,
                                      uint32_t count) {
  std::vector<PagePalette> out;
  int code = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &code);
  if (gif == nullptr) return out;
  // Closes the file on each return and break below.
  struct Closer {
    GifFileType* g;
    ~Closer() { DGifCloseFile(g, nullptr); }
  } closer{gif};
  // With a global map the answer is known before any frame is read.
  if (pages == nullptr && gif->SColorMap != nullptr) {
    out.emplace_back();
    if (!map_entries(gif->SColorMap, &out[0].entries)) out[0] = PagePalette{};
    return out;
  }
  GraphicsControlBlock gcb{};
  bool have_gcb = false;
  std::vector<GifPixelType> line;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int kind = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &kind, &block) == GIF_ERROR) break;
      // block[0] is the length of the data that starts at block + 1; a graphics control needs 4
      // bytes.
      if (kind == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        have_gcb = DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK;
      }
      // All remaining sub-blocks must be consumed, or the next record type would be read from the
      // middle of the extension.
      bool failed = false;
      while (block != nullptr && !failed) failed = DGifGetExtensionNext(gif, &block) == GIF_ERROR;
      if (failed) break;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) break;
    const GifImageDesc d = gif->Image;
    // A frame's own map takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    const bool transparent = have_gcb && gcb.TransparentColor != NO_TRANSPARENT_COLOR;
    // A graphics control applies only to the frame that follows it, so it must not carry over to
    // the next.
    have_gcb = false;
    out.emplace_back();
    PagePalette& page = out.back();
    if (pages == nullptr) {  // the first frame's own map
      if (!map_entries(map, &page.entries)) page = PagePalette{};
      return out;
    }
    // The std::max calls turn a negative size into 0, which fits refuses; a plain cast would make
    // it a huge number.
    const bool whole = !transparent && d.Left == 0 && d.Top == 0 && d.Width == gif->SWidth &&
                       d.Height == gif->SHeight &&
                       fits(uint64_t(std::max(d.Width, 0)), uint64_t(std::max(d.Height, 0)), pages,
                            count, out.size() - 1);
    // The raster must be either read here or skipped in the other branch, so that the file stands
    // at the next record. A whole frame without repeated colours takes the skipping branch and
    // keeps its entries.
    if (whole && map_entries(map, &page.entries) && repeats_colour(page.entries)) {
      const uint32_t w = uint32_t(d.Width), h = uint32_t(d.Height);
      page.indices.resize(size_t{w} * h);
      line.resize(w);
      for (uint32_t n = 0; n < h; ++n) {
        if (DGifGetLine(gif, line.data(), int(w)) == GIF_ERROR) {
          page = PagePalette{};
          // The position in the file is lost after a bad line, so reading ends, with the records
          // of earlier frames kept.
          return out;
        }
        // Line n of the file is not row n in an interlaced frame: rows 0, 8, 16 and so on are
        // stored first.
        const uint32_t y = d.Interlace ? gif_interlaced_row(n, h) : n;
        std::copy(line.begin(), line.end(), page.indices.begin() + long(size_t{y} * w));
      }
    } else {
      if (!whole) page = PagePalette{};
      if (!gif_skip_pixel_data(gif)) break;
    }
    gif_forget_frames(gif);
    if (out.size() >= count) break;
  }
  return out;
}
#endif

}  // namespace

std::vector<PagePalette> read_stored_palettes(const std::string& path, Format format,
                                              const glib::ImageDesc* pages, uint32_t count) {
  switch (format) {
    case Format::pcx:
    case Format::dcx:
      return pcx_palettes(path, pages, count);
    case Format::png:
      return png_palette(path, pages, count);
#if PCXTOOL_HAVE_TIFF
    case Format::tiff:
      return tiff_palettes(path, pages, count);
#endif
#if PCXTOOL_HAVE_GIF
    case Format::gif:
      return gif_palettes(path, pages, count);
#endif
    // Formats without a case, including TIFF or GIF when built without their library, give no
    // records at all, so a caller cannot count on one per page.
    default:
      return {};
  }
}

}  // namespace pcxtool::formats
