// The formats meeting the filter module through its real boundary (dlopen): a fax TIFF to DCX
// and back, and real PCX files of the shared corpus to palette PNG, sized against ImageMagick
// and netpbm converting the same files.
#include <sys/stat.h>
#if PCXTOOL_HAVE_TIFF
#include <tiffio.h>
#endif
#include <unistd.h>

#include <cstdio>

#include "format_fixtures.h"
#include "host/formats/colours.h"
#include "host/formats/image_write.h"
#include "support/module_host.h"
#include "support/test_support.h"

namespace format_tests {
namespace {

using pcxtool::Format;
using pcxtool::ReadResult;

class ModuleRoundTrip : public FormatTest {
 protected:
  // Loads a PCX or DCX file through the module into `data`, records owning their buffers.
  bool load(const std::string& file, glib::ImageData& data) {
    data.alloc_pixels = &pcxtool::alloc_pixels;
    const uint32_t first = data.images.count;
    const bool ok = module_.load_image_data(file.c_str(), &data);
    pcxtool::adopt_buffers(data, first);
    return ok;
  }
  testing_support::ModuleHost module_;
};

#if PCXTOOL_HAVE_TIFF
// The document-imaging round trip: a three-page fax TIFF, read, saved as a 1-bit DCX by the
// module, loaded back and written as G4 TIFF again, keeps every pixel and the resolution.
TEST_F(ModuleRoundTrip, FaxTiffToDcxAndBack) {
  TIFF* tif = TIFFOpen(path("fax.tif").c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const uint32_t w = 1728, h = 120;
  for (uint32_t page = 0; page < 3; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION,
                 page == 1 ? COMPRESSION_CCITTFAX3 : COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(w / 8);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w / 8; ++x) {
        row[x] = static_cast<uint8_t>(((x + y + page) % 9 == 0) ? 0xF0 : (y % 17 == 0 ? 0xFF : 0));
      }
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
  }
  TIFFClose(tif);
  ASSERT_EQ(read(path("fax.tif"), Format::tiff), ReadResult::ok);
  ASSERT_EQ(data_.images.count, 3u);

  glib::PCXSave save(glib::kFormatDcx);
  save.bits_per_pixel = 1;
  ASSERT_TRUE(module_.save_image_data(path("fax.dcx").c_str(), &data_, &save));
  glib::ImageData dcx;
  ASSERT_TRUE(load(path("fax.dcx"), dcx));
  ASSERT_EQ(dcx.images.count, 3u);
  std::vector<const glib::ImageDesc*> pages;
  for (uint32_t i = 0; i < 3; ++i) pages.push_back(&dcx.images.data[i]);
  std::string error;
  ASSERT_EQ(pcxtool::write_tiff(
                path("back.tif"), pages,
                std::vector<pcxtool::TiffPageKind>(3, pcxtool::TiffPageKind::bilevel), &error),
            pcxtool::WriteResult::ok)
      << error;
  ASSERT_EQ(read(path("back.tif"), Format::tiff), ReadResult::ok);
  ASSERT_EQ(data_.images.count, 6u);
  for (uint32_t page = 0; page < 3; ++page) {
    const glib::ImageDesc& a = data_.images.data[page];
    const glib::ImageDesc& b = data_.images.data[page + 3];
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_EQ(b.x_resolution, 204.0);
    EXPECT_EQ(b.y_resolution, 196.0);
    EXPECT_EQ(std::memcmp(a.pixels, b.pixels, size_t{a.width} * a.height * 4), 0) << page;
  }
}
#endif

off_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Real PCX files of few colours, written as palette PNG: no larger than ImageMagick's PNG of
// the same file, nor netpbm's (pcxtoppm | pnmtopng, which drops the resolution: our pHYs chunk
// of 21 bytes is allowed for).
TEST_F(ModuleRoundTrip, CorpusPcxToPalettePngNoLargerThanPeers) {
  PCX_SKIP_WITHOUT_CORPUS();
  const std::string corpus = testing_support::corpus_dir();
  const bool convert = access("/usr/bin/convert", X_OK) == 0;
  const bool netpbm =
      access("/usr/bin/pcxtoppm", X_OK) == 0 && access("/usr/bin/pnmtopng", X_OK) == 0;
  if (!convert && !netpbm) GTEST_SKIP() << "neither ImageMagick nor netpbm is installed";
  const char* files[] = {"allegro5/mysha.pcx",
                         "allegro5/allegro.pcx",
                         "allegro5/planet.pcx",
                         "jumpnbump/level.pcx",
                         "jumpnbump/rabbit.pcx",
                         "jumpnbump/font.pcx",
                         "kimageformats/mono.pcx",
                         "kimageformats/16color.pcx",
                         "twelvemonkeys/animals.pcx",
                         "image-rs/256-palette.pcx",
                         "kimageformats/Format_Grayscale8.pcx",
                         "pillow/pil184.pcx"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string file = corpus + "/" + name;
    if (access(file.c_str(), R_OK) != 0) continue;
    glib::ImageData data;
    ASSERT_TRUE(load(file, data));
    ASSERT_EQ(data.images.count, 1u);
    const glib::ImageDesc& page = data.images.data[0];
    const pcxtool::ColourScan scan = pcxtool::scan_colours(page);
    ASSERT_LE(scan.colours, 256u);
    std::string error;
    const std::string ours = path("ours.png");
    ASSERT_EQ(pcxtool::write_png_indexed(ours, page, scan.palette, &error),
              pcxtool::WriteResult::ok)
        << error;
    const bool phys = !(page.x_resolution == 72.0 && page.y_resolution == 72.0);
    off_t im = -1, nb = -1;
    if (convert) {
      ASSERT_EQ(std::system(("/usr/bin/convert '" + file + "' " + path("im.png")).c_str()), 0);
      im = size_of(path("im.png"));
      EXPECT_LE(size_of(ours), im);
    }
    if (netpbm) {
      ASSERT_EQ(std::system(("/usr/bin/pcxtoppm '" + file + "' 2>/dev/null | /usr/bin/pnmtopng > " +
                             path("nb.png") + " 2>/dev/null")
                                .c_str()),
                0);
      nb = size_of(path("nb.png"));
      EXPECT_LE(size_of(ours), nb + (phys ? 21 : 0));
    }
    std::printf("%-38s %3u colours%s: ours %7lld, ImageMagick %7lld, netpbm %7lld bytes\n", name,
                scan.colours, scan.grey ? " (grey)" : "", static_cast<long long>(size_of(ours)),
                static_cast<long long>(im), static_cast<long long>(nb));
  }
}

}  // namespace
}  // namespace format_tests
