// Documents of many pages at the default settings: a hundred A4 fax pages go from TIFF to DCX
// and back within the run's budget, and pages that --pages does not name are not decoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pcx_oracle.h"
#include "support/test_support.h"
#include "tool_support.h"
#if PCXTOOL_HAVE_TIFF
#include <tiffio.h>
#endif

namespace {

using host_tests::describe;
using host_tests::kSanitized;
using host_tests::read_png_rgb;
using host_tests::Rgb;
using host_tests::run_tool;
using host_tests::RunResult;
using testing_support::TempDir;
using testing_support::write_file;
using Bytes = std::vector<uint8_t>;

// The row where page `page` (1-based) of a test document has its black bar.
uint32_t bar_row(uint32_t page) { return 100 + page * 30; }

// The first row of an image whose left pixel is black; the height when none is.
uint32_t first_black_row(const Rgb& image) {
  for (uint32_t y = 0; y < image.height; ++y) {
    if (image.pixels[size_t{y} * image.width * 3] == 0) return y;
  }
  return image.height;
}

class Documents : public ::testing::Test {
 protected:
  // The page given to extract, as the row of its bar.
  uint32_t extracted_bar(const std::string& file, const std::string& pages) {
    const std::string png = dir_.file("page.png");
    const RunResult r = run_tool({"extract", file, "--pages", pages, "-o", png, "--force"});
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.status == 0 ? first_black_row(read_png_rgb(png)) : 0;
  }
  TempDir dir_;
};

#if PCXTOOL_HAVE_TIFF
// 100 pages of A4 at 300 dpi (2480 x 3508, 870 M pixels in all, 3.5 GB as the tool's 32-bit
// pixels) in CCITT G4: white, with a bar across at a row that tells the page.
void write_fax_document(const std::string& path, uint32_t pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const uint32_t width = 2480, height = 3508;
  std::vector<uint8_t> white((width + 7) / 8, 0), black((width + 7) / 8, 0xFF);
  for (uint32_t page = 1; page <= pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    for (uint32_t y = 0; y < height; ++y) {
      const bool bar = y >= bar_row(page) && y < bar_row(page) + 10;
      ASSERT_EQ(TIFFWriteScanline(tif, (bar ? black : white).data(), y, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
  }
  TIFFClose(tif);
}

// At the default settings, the document converts to DCX and back to TIFF, and single pages
// come out of each; the tool keeps only part of the pixels in memory (the rest in mapped files
// in TMPDIR, which are gone afterwards).
TEST_F(Documents, AHundredA4PagesConvertAtTheDefaults) {
  if (kSanitized) GTEST_SKIP() << "3.5 GB of pixels is too much under the sanitizers";
  const std::string tif = dir_.file("fax.tif");
  write_fax_document(tif, 100);
  const std::string dcx = dir_.file("fax.dcx");
  const std::string back = dir_.file("back.tif");
  TempDir tmp;
  const std::vector<std::string> env = {"TMPDIR=" + tmp.path()};
  RunResult r = run_tool({"convert", tif, "-o", dcx}, env);
  ASSERT_EQ(r.status, 0) << describe(r);
  r = run_tool({"convert", dcx, "-o", back}, env);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(host_tests::list_dir(tmp.path()).empty());
  r = run_tool({"info", dcx, back});
  EXPECT_NE(r.out.find("DCX 2480x3508, 1 bit, 100 pages"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TIFF 2480x3508, 1 bit, 100 pages"), std::string::npos) << r.out;
  const struct {
    std::string file;
    uint32_t page;
  } picks[] = {{tif, 1}, {dcx, 1}, {dcx, 57}, {back, 100}, {tif, 64}};
  for (const auto& p : picks) {
    SCOPED_TRACE(p.file + " page " + std::to_string(p.page));
    EXPECT_EQ(extracted_bar(p.file, std::to_string(p.page)), bar_row(p.page));
  }
}
#endif

// Pages of a document's size raise the default budget only when each has bytes of its own:
// twenty copies of a 4096 x 4096 page (335 M pixels) convert, while a table naming one copy
// twenty times is refused at the page that passes 2^28 pixels, as before.
TEST_F(Documents, OnlyPagesWithBytesOfTheirOwnRaiseTheBudget) {
  if (kSanitized) GTEST_SKIP() << "1.3 GB of pixels is too much under the sanitizers";
  pcx_oracle::Header h;
  h.size(4096, 4096).layout(1, 1, 512);
  Bytes page = pcx_oracle::header_bytes(h);
  for (uint32_t y = 0; y < 4096; ++y) {
    for (int run = 0; run < 8; ++run) page.insert(page.end(), {0xFF, 0x00});  // 63 bytes
    page.insert(page.end(), {0xC8, 0x00});
  }
  const std::string copies = dir_.file("copies.dcx");
  write_file(copies, pcx_oracle::dcx(std::vector<Bytes>(20, page)));
  std::vector<uint32_t> words(20, 4 + 4 * 20 + 4);
  words.push_back(0);
  const std::string named = dir_.file("named.dcx");
  write_file(named, pcx_oracle::dcx_raw(words, page));
  TempDir tmp;
  const std::vector<std::string> env = {"TMPDIR=" + tmp.path()};
  RunResult r = run_tool({"convert", copies, "-o", dir_.file("out.dcx")}, env);
  EXPECT_EQ(r.status, 0) << describe(r);
  r = run_tool({"convert", named, "-o", dir_.file("out2.dcx")}, env);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find(named + ": page 17: an image of 16777216 pixels would take"),
            std::string::npos)
      << describe(r);
  EXPECT_TRUE(host_tests::list_dir(tmp.path()).empty());
}

// A PBM page of `side` x `side` with its first `black` rows black.
Bytes pbm_page(uint32_t side, uint32_t black) {
  const std::string head = "P4 " + std::to_string(side) + " " + std::to_string(side) + "\n";
  Bytes b(head.begin(), head.end());
  const uint32_t row = (side + 7) / 8;
  for (uint32_t y = 0; y < side; ++y) b.insert(b.end(), row, y < black ? 0xFF : 0x00);
  return b;
}

// Three pages whose second is over --max-pixels: converting every page is refused, while the
// first and, where the format lets a page be stepped over, the third come out alone. A DCX
// page before the one asked for is still decoded (into a buffer that is dropped), so only the
// pages after the last one asked for go unread there.
TEST_F(Documents, PagesNotAskedForAreNotDecoded) {
  const std::vector<Bytes> pages = {pbm_page(40, 1), pbm_page(400, 2), pbm_page(40, 3)};
  Bytes pbm;
  std::vector<Bytes> pcx_pages;
  for (size_t i = 0; i < pages.size(); ++i) {
    pbm.insert(pbm.end(), pages[i].begin(), pages[i].end());
    const std::string one = dir_.file("p" + std::to_string(i) + ".pbm");
    write_file(one, pages[i]);
    const std::string pcx = dir_.file("p" + std::to_string(i) + ".pcx");
    ASSERT_EQ(run_tool({"convert", one, "-o", pcx}).status, 0);
    pcx_pages.push_back(testing_support::read_file(pcx));
  }
  const std::string pbm_file = dir_.file("doc.pbm");
  write_file(pbm_file, pbm);
  const std::string dcx_file = dir_.file("doc.dcx");
  write_file(dcx_file, pcx_oracle::dcx(pcx_pages));
  std::vector<std::string> files = {pbm_file, dcx_file};
#if PCXTOOL_HAVE_TIFF
  const std::string tif_file = dir_.file("doc.tif");
  ASSERT_EQ(run_tool({"convert", dcx_file, "-o", tif_file}).status, 0);
  files.push_back(tif_file);
#endif
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const bool dcx = file == dcx_file;
    const std::vector<std::string> limit = {"--max-pixels", "10000"};
    std::vector<std::string> all = {"convert", file, "-o", dir_.file("all.dcx")};
    all.insert(all.end(), limit.begin(), limit.end());
    RunResult r = run_tool(all);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("over the limit of 10000 pixels"), std::string::npos) << describe(r);
    for (const uint32_t page : {1u, 3u}) {
      const std::string png = dir_.file("one.png");
      std::vector<std::string> one = {"extract", file, "--pages", std::to_string(page),
                                      "-o",      png,  "--force"};
      one.insert(one.end(), limit.begin(), limit.end());
      r = run_tool(one);
      if (dcx && page == 3) {
        EXPECT_EQ(r.status, 1) << describe(r);
        continue;
      }
      ASSERT_EQ(r.status, 0) << describe(r);
      const Rgb image = read_png_rgb(png);
      EXPECT_EQ(image.width, 40u);
      // Page n has n black rows on top.
      EXPECT_EQ(image.pixels[size_t{page - 1} * 40 * 3], 0);
      EXPECT_EQ(image.pixels[size_t{page} * 40 * 3], 255);
    }
  }
}

}  // namespace
