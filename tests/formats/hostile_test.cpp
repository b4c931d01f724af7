// Damaged input: truncated and corrupted files of every format, and headers that claim huge
// images. Each read ends in a result and a message, leaves the image list and the pixel budget
// as they were when it fails, and keeps no buffer; the sanitizer build runs the same table.
#if PCXTOOL_HAVE_TIFF
#include <tiffio.h>
#endif

#include <cstring>

#include "format_fixtures.h"
#include "hostile/bmp_craft.h"

namespace format_tests {
namespace {

using pcxtool::Format;
using pcxtool::ReadResult;

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

class HostileTest : public FormatTest {
 protected:
  // Reads a damaged variant; checks the invariants of any outcome.
  void read_damaged(const std::string& label, const std::vector<uint8_t>& bytes) {
    SCOPED_TRACE(label);
    const std::string file = write("damaged", bytes);
    const pcxtool::Format f = pcxtool::sniff(bytes.data(), std::min<size_t>(bytes.size(), 16));
    const uint32_t before = data_.images.count;
    const uint64_t used = memory_.used_pixels;
    std::string error;
    const ReadResult r = pcxtool::read_image(file, f, data_, hooks_, &error);
    EXPECT_TRUE(memory_.handed_out.empty());
    if (r != ReadResult::ok) {
      EXPECT_EQ(data_.images.count, before);
      // The pages of a failed read give their pixels back to the run's budget.
      EXPECT_EQ(memory_.used_pixels, used);
      EXPECT_FALSE(error.empty());
      return;
    }
    for (uint32_t i = before; i < data_.images.count; ++i) {
      const glib::ImageDesc& im = data_.images.data[i];
      ASSERT_NE(im.pixels, nullptr);
      EXPECT_EQ(im.owns_pixels, 1);
      EXPECT_LE(im.width, pcxtool::kMaxSide);
      EXPECT_LE(im.height, pcxtool::kMaxSide);
      EXPECT_EQ(im.pixels[size_t{im.width} * im.height - 1].fourth, 0);
    }
    // Keep the list short: only the invariants matter.
    for (uint32_t i = before; i < data_.images.count; ++i) {
      pcxtool::release_image(data_.images.data[i]);
    }
    data_.images.count = before;
    EXPECT_EQ(memory_.used_pixels, used);
  }

  void run_table();

  void torture(const std::string& name, const std::vector<uint8_t>& good) {
    ASSERT_GT(good.size(), 16u) << name;
    const size_t n = good.size();
    for (size_t cut : {size_t{8}, size_t{16}, size_t{40}, n / 4, n / 2, 3 * n / 4, n - 1}) {
      if (cut >= n) continue;
      read_damaged(name + " cut to " + std::to_string(cut),
                   std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)));
    }
    // Corrupted bytes at places chosen by a fixed pseudo-random sequence; the first 4 bytes
    // are kept so that the format is still recognised.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int variant = 0; variant < 120; ++variant) {
      std::vector<uint8_t> bad = good;
      const int changes = 1 + variant % 8;
      const size_t span = variant < 60 ? std::min<size_t>(n, 64) : n;  // headers, then anywhere
      for (int k = 0; k < changes; ++k) {
        const size_t at = 4 + next() % (span - 4);
        bad[at] = static_cast<uint8_t>(variant % 3 == 0 ? 0xFF : next() >> 24);
      }
      read_damaged(name + " corrupted #" + std::to_string(variant), bad);
    }
  }
};

TEST_F(HostileTest, TruncatedAndCorruptedFiles) {
  hooks_.progress = [](uint64_t, uint64_t) { return true; };
  // The libraries' warnings and errors become messages; none reaches stderr.
  ::testing::internal::CaptureStderr();
  run_table();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

void HostileTest::run_table() {
  std::vector<uint8_t> ppm = text("P6\n7 5\n255\n");
  ppm.resize(ppm.size() + 7 * 5 * 3, 0x42);
  torture("ppm", ppm);
  torture("pam", [] {
    std::vector<uint8_t> b = text("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 65535\nENDHDR\n");
    b.resize(b.size() + 3 * 2 * 2 * 2, 0x99);
    return b;
  }());
  torture("pgm plain", text("P2\n3 3\n9\n1 2 3\n4 5 6\n7 8 9\n"));
  for (const bmp_craft::Layout& layout : bmp_craft::kLayouts) {
    bmp_craft::Picture picture;
    torture(std::string("bmp ") + layout.name, bmp_craft::file(layout, 11, 4, &picture));
  }
#if PCXTOOL_HAVE_JPEG
  write_jpeg(path("a.jpg"), pattern(40, 30, false), 80, false, 96);
  torture("jpeg", bytes_of(path("a.jpg")));
#endif
#if PCXTOOL_HAVE_TIFF
  {
    TIFF* tif = TIFFOpen(path("a.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (uint16_t compression : {COMPRESSION_CCITTFAX4, COMPRESSION_LZW}) {
      const bool fax = compression == COMPRESSION_CCITTFAX4;
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 24u);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 6u);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, fax ? 1 : 8);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, fax ? 1 : 3);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
      std::vector<uint8_t> row(24 * 3);
      for (uint32_t y = 0; y < 6; ++y) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 13 + y);
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
      }
      ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    }
    TIFFClose(tif);
    torture("tiff", bytes_of(path("a.tif")));
  }
#endif
#if PCXTOOL_HAVE_GIF
  {
    const std::vector<uint8_t> palette = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0};
    std::vector<GifFrame> frames(2);
    frames[0] = {0, 0, 6, 4, std::vector<uint8_t>(24, 2), 3, 1};
    frames[1] = {1, 1, 3, 2, {1, 3, 0, 3, 3, 1}, 2, 0, true};
    write_gif(path("a.gif"), 6, 4, palette, frames);
    torture("gif", bytes_of(path("a.gif")));
  }
#endif
#if PCXTOOL_HAVE_WEBP
  write_webp_lossless(path("a.webp"), pattern(20, 12, true));
  torture("webp", bytes_of(path("a.webp")));
#if FORMAT_TESTS_HAVE_WEBPMUX
  write_webp_animation(path("anim.webp"), {pattern(6, 5, true), pattern(6, 5, false)});
  torture("animated webp", bytes_of(path("anim.webp")));
#endif
#endif
}

// Headers that claim far more pixels than the file could hold: refused before any large
// allocation, with a message that says why.
TEST_F(HostileTest, HugeClaimedSizesAreRefused) {
  memory_.max_pixels = uint64_t{1} << 20;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    const char* message;  // part of the expected message
  };
  std::vector<Case> cases;
  std::vector<uint8_t> wide = text("P6\n70000 1\n255\n");
  wide.resize(wide.size() + 100);
  cases.push_back({"pnm wider than 65535", wide, "65535"});
  std::vector<uint8_t> large = text("P5\n20000 20000\n255\n");
  large.resize(large.size() + 100);
  cases.push_back({"pnm of 400 million pixels", large, "could not be allocated"});
#if PCXTOOL_HAVE_JPEG
  write_jpeg(path("s.jpg"), pattern(16, 16, false), 80, false, 0);
  std::vector<uint8_t> jpeg = bytes_of(path("s.jpg"));
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: height and width follow
      jpeg[i + 5] = jpeg[i + 6] = jpeg[i + 7] = jpeg[i + 8] = 0xFE;
      break;
    }
  }
  cases.push_back({"jpeg of 65278x65278", jpeg, "could not be allocated"});
#endif
#if PCXTOOL_HAVE_GIF
  {
    const std::vector<uint8_t> palette = {0, 0, 0, 255, 255, 255};
    write_gif(path("s.gif"), 65535, 65535, palette, {{0, 0, 1, 1, {1}, 0, -1}});
    cases.push_back({"gif screen of 65535x65535", bytes_of(path("s.gif")), "allocated"});
  }
#endif
#if PCXTOOL_HAVE_WEBP && FORMAT_TESTS_HAVE_WEBPMUX
  {
    // An animation whose canvas (VP8X chunk) claims 16384x16384.
    write_webp_animation(path("s.webp"), {pattern(4, 4, false), pattern(4, 4, true)});
    std::vector<uint8_t> webp = bytes_of(path("s.webp"));
    ASSERT_GT(webp.size(), 30u);
    ASSERT_EQ(std::memcmp(&webp[12], "VP8X", 4), 0);
    webp[24] = webp[27] = 0xFF;
    webp[25] = webp[28] = 0x3F;
    webp[26] = webp[29] = 0x00;
    cases.push_back({"webp canvas of 16384x16384", webp, "could not be allocated"});
  }
#endif
#if PCXTOOL_HAVE_TIFF
  {
    // A blank fax page of 20000x20000 codes in a few kilobytes.
    TIFF* tif = TIFFOpen(path("s.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 20000u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 20000u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 20000u);
    std::vector<uint8_t> row(2500, 0);
    for (uint32_t y = 0; y < 20000; ++y) ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    TIFFClose(tif);
    cases.push_back({"tiff of 20000x20000", bytes_of(path("s.tif")), "could not be allocated"});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.refused = pcxtool::Refusal::none;
    const std::string file = write("claim", c.bytes);
    std::string error;
    const ReadResult r = pcxtool::read_image(file, pcxtool::sniff(c.bytes.data(), c.bytes.size()),
                                             data_, hooks_, &error);
    EXPECT_EQ(r, ReadResult::too_large) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(data_.images.count, 0u);
  }
}

TEST_F(HostileTest, FormatsNotReadHereSayWhy) {
  std::string error;
  EXPECT_EQ(pcxtool::read_image(write("x.pcx", text("\x0a\x05\x01\x08")), Format::pcx, data_,
                                hooks_, &error),
            ReadResult::failed);
  EXPECT_EQ(error, "PCX files are read elsewhere");
  for (Format f : {Format::jpeg, Format::tiff, Format::gif, Format::webp}) {
    if (pcxtool::format_readable(f)) continue;
    EXPECT_EQ(pcxtool::read_image(path("x"), f, data_, hooks_, &error), ReadResult::failed);
    EXPECT_EQ(error,
              std::string("pcxtool was built without ") + pcxtool::format_name(f) + " support");
  }
  EXPECT_EQ(pcxtool::read_image(path("none.pgm"), Format::pnm, data_, hooks_, &error),
            ReadResult::failed);
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  pcxtool::ImageInfo info;
  EXPECT_FALSE(pcxtool::read_image_info(path("none.pgm"), Format::pnm, &info, &error));
  EXPECT_FALSE(
      pcxtool::read_image_info(write("e.pgm", text("P5\n0 1\n")), Format::pnm, &info, &error) &&
      info.pages.empty());
}

}  // namespace
}  // namespace format_tests
