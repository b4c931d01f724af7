// Multi-page TIFF output through libtiff: fax pages in CCITT G4, palette, grey and RGB pages
// with deflate, one directory a page, each marked as a page of the document.
#include <cmath>
#include <vector>

#include "host/base/host_memory.h"
#include "host/formats/grey.h"
#include "host/formats/image_write.h"

#if PCXTOOL_HAVE_TIFF
#include "host/formats/tiff_support.h"
#endif

namespace pcxtool {

TiffPageKind smallest_tiff_kind(const ColourScan& scan) {
  if (scan.bilevel) return TiffPageKind::bilevel;
  if (scan.colours <= 16) return TiffPageKind::palette;
  if (scan.grey) return TiffPageKind::grey;
  if (scan.colours <= 256) return TiffPageKind::palette;
  return TiffPageKind::rgb;
}

#if PCXTOOL_HAVE_TIFF

namespace {

using formats::TiffFile;

// Fills `row` (sized for the page's kind) from one row of pixels.
class RowPacker {
 public:
  RowPacker(TiffPageKind kind, const Palette& palette, int bits)
      : kind_(kind), index_(palette), bits_(bits) {}

  // False when a pixel is not in the palette.
  bool pack(const glib::RGB32* in, uint32_t width, uint8_t* row) const {
    switch (kind_) {
      case TiffPageKind::bilevel:
        for (uint32_t x = 0; x < width; x += 8) {
          uint8_t byte = 0;
          for (uint32_t i = 0; i < 8 && x + i < width; ++i) {
            const glib::RGB32 p = in[x + i];
            if (luma(p.red, p.green, p.blue) < 128) byte |= static_cast<uint8_t>(0x80 >> i);
          }
          row[x / 8] = byte;  // 1 is black: white is 0
        }
        return true;
      case TiffPageKind::palette:
        for (uint32_t x = 0; x < width; ++x) {
          const int i = index_.find(in[x]);
          if (i < 0) return false;
          if (bits_ == 8) {
            row[x] = static_cast<uint8_t>(i);
          } else if (x % 2 == 0) {
            row[x / 2] = static_cast<uint8_t>(i << 4);
          } else {
            row[x / 2] = static_cast<uint8_t>(row[x / 2] | i);
          }
        }
        return true;
      case TiffPageKind::grey:
        for (uint32_t x = 0; x < width; ++x) row[x] = luma(in[x].red, in[x].green, in[x].blue);
        return true;
      case TiffPageKind::rgb:
        for (uint32_t x = 0; x < width; ++x) {
          row[x * 3] = in[x].red;
          row[x * 3 + 1] = in[x].green;
          row[x * 3 + 2] = in[x].blue;
        }
        return true;
    }
    return false;
  }

 private:
  TiffPageKind kind_;
  PaletteIndex index_;
  int bits_;
};

bool set_page_tags(TIFF* tif, const glib::ImageDesc& page, TiffPageKind kind,
                   const Palette& palette, int bits, uint16_t number, uint16_t pages) {
  bool ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) != 0 &&
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width) != 0 &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height) != 0 &&
            TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) != 0 &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) != 0 &&
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, number, pages) != 0 &&
            TIFFSetField(tif, TIFFTAG_SOFTWARE, "pcxtool") != 0;
  if (page.x_resolution > 0 && page.y_resolution > 0 && std::isfinite(page.x_resolution) &&
      std::isfinite(page.y_resolution)) {
    ok = ok && TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(page.x_resolution)) &&
         TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(page.y_resolution)) &&
         TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  switch (kind) {
    case TiffPageKind::bilevel:
      ok = ok && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
           TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
           // Fax readers expect a page in one strip.
           TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
      return ok;
    case TiffPageKind::palette: {
      std::vector<uint16_t> r(size_t{1} << bits, 0), g(r.size(), 0), b(r.size(), 0);
      for (size_t i = 0; i < palette.size(); ++i) {
        r[i] = static_cast<uint16_t>(palette[i].red * 257);
        g[i] = static_cast<uint16_t>(palette[i].green * 257);
        b[i] = static_cast<uint16_t>(palette[i].blue * 257);
      }
      ok = ok && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE) &&
           TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data()) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      break;
    }
    case TiffPageKind::grey:
    case TiffPageKind::rgb: {
      const bool grey = kind == TiffPageKind::grey;
      ok =
          ok && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
          TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3) &&
          TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
          TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
          TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
      break;
    }
  }
  return ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
}

}  // namespace

WriteResult write_tiff(const std::string& path, const std::vector<const glib::ImageDesc*>& pages,
                       const std::vector<TiffPageKind>& kinds, std::string* error,
                       const WriteProgress& progress) {
  if (pages.empty() || pages.size() != kinds.size() || pages.size() > 65535) {
    *error = "a TIFF file needs 1 to 65535 pages, each with its kind";
    return WriteResult::failed;
  }
  uint64_t total_rows = 0;
  uint64_t raw_bytes = 0;  // the pages uncompressed, as RGB at most
  for (const glib::ImageDesc* page : pages) {
    if (page == nullptr || page->pixels == nullptr || page->width == 0 || page->height == 0) {
      *error = "the image is empty";
      return WriteResult::failed;
    }
    total_rows += page->height;
    raw_bytes += uint64_t{page->width} * page->height * 3;
  }
  // Classic TIFF ends at 4 GiB; a document that might not fit is written as BigTIFF.
  TiffFile file(path, raw_bytes > (uint64_t{3} << 30) ? "w8" : "w");
  TIFF* tif = file.get();
  if (tif == nullptr) {
    *error = "cannot write" + (file.message().empty() ? std::string() : ": " + file.message());
    return WriteResult::failed;
  }
  auto failed = [&] {
    *error = "cannot write" + (file.message().empty() ? std::string() : ": " + file.message());
    return WriteResult::failed;
  };
  uint64_t rows_done = 0;
  for (size_t n = 0; n < pages.size(); ++n) {
    const glib::ImageDesc& page = *pages[n];
    const TiffPageKind kind = kinds[n];
    Palette palette;
    int bits = 8;
    if (kind == TiffPageKind::palette) {
      const ColourScan scan = scan_colours(page);
      if (scan.colours > 256) {
        *error = "page " + std::to_string(n + 1) + " has more than 256 colours for a palette";
        return WriteResult::failed;
      }
      palette = scan.palette;
      bits = palette.size() <= 16 ? 4 : 8;
    }
    const auto pages_total = static_cast<uint16_t>(pages.size());
    if (!set_page_tags(tif, page, kind, palette, bits, static_cast<uint16_t>(n), pages_total)) {
      return failed();
    }
    const size_t row_bytes = kind == TiffPageKind::bilevel   ? (size_t{page.width} + 7) / 8
                             : kind == TiffPageKind::rgb     ? size_t{page.width} * 3
                             : kind == TiffPageKind::palette ? (size_t{page.width} * bits + 7) / 8
                                                             : size_t{page.width};
    std::vector<uint8_t> row;
    try {
      row.resize(row_bytes);
    } catch (const std::bad_alloc&) {
      *error = "out of memory";
      return WriteResult::failed;
    }
    const RowPacker packer(kind, palette, bits);
    for (uint32_t y = 0; y < page.height; ++y) {
      packer.pack(page.pixels + size_t{y} * page.width, page.width, row.data());
      if (TIFFWriteScanline(tif, row.data(), y, 0) != 1) return failed();
      ++rows_done;
      if (progress && !progress(rows_done, total_rows)) {
        *error = "cancelled";
        return WriteResult::cancelled;
      }
    }
    if (TIFFWriteDirectory(tif) == 0) return failed();
    let_go_of(page);
  }
  if (!file.close()) return failed();
  return WriteResult::ok;
}

#else

WriteResult write_tiff(const std::string&, const std::vector<const glib::ImageDesc*>&,
                       const std::vector<TiffPageKind>&, std::string* error, const WriteProgress&) {
  *error = "pcxtool was built without TIFF support";
  return WriteResult::failed;
}

#endif

}  // namespace pcxtool
