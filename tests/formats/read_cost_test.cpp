// What reading costs grows with the pixels read: many-page files in linear time, and no file
// that makes the decoder go over the same pixels without end (a progressive JPEG of endless
// scans, a large strip decoded again for every band of rows). Each case is timed against a
// file that does the same work once, as a ratio, so that the machine's speed does not count.
#if PCXTOOL_HAVE_GIF
#include <gif_lib.h>
#endif
#if PCXTOOL_HAVE_TIFF
#include <tiffio.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

#include "format_fixtures.h"

namespace format_tests {
namespace {

using pcxtool::Format;
using pcxtool::ReadResult;

class ReadCost : public FormatTest {
 protected:
  // The shortest of five reads of each file, in seconds, read in turn so that a busy moment
  // of the machine falls on both; the result of the last read of each.
  std::pair<double, double> seconds(const std::string& a, const std::string& b, Format f,
                                    ReadResult* result_a, ReadResult* result_b) {
    double best_a = 1e9;
    double best_b = 1e9;
    for (int i = 0; i < 5; ++i) {
      best_a = std::min(best_a, once(a, f, result_a));
      best_b = std::min(best_b, once(b, f, result_b));
    }
    return {best_a, best_b};
  }

  double once(const std::string& file, Format f, ReadResult* result) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    *result = read(file, f, &error);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (uint32_t p = 0; p < data_.images.count; ++p) pcxtool::release_image(data_.images.data[p]);
    data_.images.count = 0;
    return t;
  }
};

void put(const std::string& file, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

std::vector<uint8_t> pbm_pages(uint32_t pages) {
  std::vector<uint8_t> b;
  for (uint32_t i = 0; i < pages; ++i) {
    const uint8_t page[] = {'P', '4', ' ', '1', ' ', '1', '\n', static_cast<uint8_t>(i & 0x80)};
    b.insert(b.end(), page, page + sizeof page);
  }
  return b;
}

// A file of many small pages reads in time linear in its pages: 16 times the pages take
// about 16 times as long, never the 256 times of a quadratic cost.
TEST_F(ReadCost, ManyPagesInLinearTime) {
  struct Case {
    const char* name;
    Format format;
    std::function<void(const std::string&, uint32_t)> make;
  };
  std::vector<Case> cases = {
      {"PBM", Format::pnm,
       [](const std::string& file, uint32_t pages) { put(file, pbm_pages(pages)); }},
  };
#if PCXTOOL_HAVE_GIF
  cases.push_back(
      {"GIF", Format::gif, [](const std::string& file, uint32_t pages) {
         GifFrame frame;
         frame.width = frame.height = 1;
         frame.indexes = {1};
         write_gif(file, 1, 1, {0, 0, 0, 255, 255, 255}, std::vector<GifFrame>(pages, frame));
       }});
#endif
#if PCXTOOL_HAVE_TIFF
  cases.push_back({"TIFF", Format::tiff, [](const std::string& file, uint32_t pages) {
                     TIFF* tif = TIFFOpen(file.c_str(), "w");
                     ASSERT_NE(tif, nullptr);
                     uint8_t sample = 0;
                     for (uint32_t i = 0; i < pages; ++i) {
                       TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1u);
                       TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
                       TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
                       TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
                       TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
                       ASSERT_EQ(TIFFWriteScanline(tif, &sample, 0, 0), 1);
                       ASSERT_EQ(TIFFWriteDirectory(tif), 1);
                     }
                     TIFFClose(tif);
                   }});
#endif
  constexpr uint32_t kFew = 1000;
  constexpr uint32_t kMany = 16 * kFew;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string few = path(std::string("few.") + c.name);
    const std::string many = path(std::string("many.") + c.name);
    c.make(few, kFew);
    c.make(many, kMany);
    ReadResult r_few = ReadResult::failed;
    ReadResult r_many = ReadResult::failed;
    const auto [t_few, t_many] = seconds(few, many, c.format, &r_few, &r_many);
    ASSERT_EQ(r_few, ReadResult::ok);
    ASSERT_EQ(r_many, ReadResult::ok);
    // Generous for a loaded machine: linear gives about 16.
    EXPECT_LT(t_many, 64 * t_few + 0.01)
        << t_few << " s for " << kFew << " pages, " << t_many << " s for " << kMany;
  }
}

#if PCXTOOL_HAVE_TIFF
// Grey noise of width x height as one Deflate TIFF with `rows_per_strip`.
void deflate_tiff(const std::string& file, uint32_t width, uint32_t height,
                  uint32_t rows_per_strip) {
  TIFF* tif = TIFFOpen(file.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  std::vector<uint8_t> row(width);
  uint32_t state = 1;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint8_t& v : row) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(state >> 24);
    }
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  }
  TIFFClose(tif);
}
#endif

// Files that would make the decoder go over the same data many times cost a small multiple of
// reading their pixels once: a page of one large strip against the same page in small strips,
// and a progressive JPEG whose last scan is repeated a thousand times against the file as
// written (its scans are refused past a limit set by the image's size).
TEST_F(ReadCost, RepeatedDecodingIsBounded) {
  struct Case {
    const char* name;
    Format format;
    std::function<void(const std::string& once, const std::string& repeated)> make;
    ReadResult repeated_result;
    const char* message;
    double factor;
  };
  std::vector<Case> cases;
#if PCXTOOL_HAVE_TIFF
  cases.push_back({"one-strip TIFF", Format::tiff,
                   [](const std::string& once, const std::string& repeated) {
                     deflate_tiff(once, 64, 65535, 16);
                     deflate_tiff(repeated, 64, 65535, 65535);
                   },
                   ReadResult::ok, "", 6});
#endif
#if PCXTOOL_HAVE_JPEG
  cases.push_back({"progressive JPEG", Format::jpeg,
                   [](const std::string& once, const std::string& repeated) {
                     Rgba flat;
                     flat.width = flat.height = 1024;
                     flat.px.assign(size_t{1024} * 1024 * 4, 128);
                     write_jpeg(once, flat, 90, false, 0, true);
                     // The last scan (from its SOS marker to EOI) again and again.
                     std::vector<uint8_t> b = bytes_of(once);
                     size_t sos = b.size() - 2;
                     while (sos > 0 && !(b[sos] == 0xFF && b[sos + 1] == 0xDA)) --sos;
                     ASSERT_GT(sos, 0u);
                     const std::vector<uint8_t> scan(b.begin() + static_cast<long>(sos),
                                                     b.end() - 2);
                     b.resize(b.size() - 2);
                     for (int i = 0; i < 1000; ++i) b.insert(b.end(), scan.begin(), scan.end());
                     b.insert(b.end(), {0xFF, 0xD9});
                     put(repeated, b);
                   },
                   ReadResult::failed, "scans", 25});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = path(std::string("once ") + c.name);
    const std::string repeated = path(std::string("repeated ") + c.name);
    c.make(once, repeated);
    std::string error;
    ASSERT_EQ(read(repeated, c.format, &error), c.repeated_result);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    ReadResult r_once = ReadResult::failed;
    ReadResult r_repeated = ReadResult::failed;
    const auto [t_once, t_repeated] = seconds(once, repeated, c.format, &r_once, &r_repeated);
    ASSERT_EQ(r_once, ReadResult::ok);
    EXPECT_LT(t_repeated, c.factor * t_once + 0.01) << t_once << " s once, " << t_repeated;
  }
}

}  // namespace
}  // namespace format_tests
