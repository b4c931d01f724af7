// Multi-page TIFF output, read back through our reader, through libtiff's tags, and by peers:
// tiffinfo, ImageMagick's identify and Pillow.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "format_fixtures.h"
#include "host/formats/grey.h"
#include "host/formats/image_write.h"

#if PCXTOOL_HAVE_TIFF
#include <tiffio.h>

namespace format_tests {
namespace {

using pcxtool::TiffPageKind;

struct Page {
  std::vector<glib::RGB32> pixels;
  glib::ImageDesc desc;
  Page(uint32_t w, uint32_t h, double dpi_x, double dpi_y)
      : pixels(size_t{w} * h, glib::RGB32{0, 0, 0, 0}) {
    desc.pixels = pixels.data();
    desc.width = w;
    desc.height = h;
    desc.x_resolution = dpi_x;
    desc.y_resolution = dpi_y;
  }
};

// The four kinds, each with pixels that show a fault: a fax page of odd width, a palette of
// 5 colours, a colour ramp stored as grey, and an RGB pattern.
std::vector<Page> sample_pages() {
  std::vector<Page> pages;
  pages.emplace_back(1731, 40, 204, 196);
  for (uint32_t y = 0; y < 40; ++y) {
    for (uint32_t x = 0; x < 1731; ++x) {
      const bool ink = (x / 3 + y) % 7 == 0 || x == 1730;
      pages[0].pixels[size_t{y} * 1731 + x] =
          ink ? glib::RGB32{20, 20, 20, 0} : glib::RGB32{250, 250, 250, 0};
    }
  }
  const glib::RGB32 five[5] = {
      {0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {10, 20, 30, 0}, {255, 255, 255, 0}};
  pages.emplace_back(33, 9, 300, 300);
  for (size_t i = 0; i < pages[1].pixels.size(); ++i) pages[1].pixels[i] = five[(i / 2) % 5];
  pages.emplace_back(256, 3, 72, 72);
  for (uint32_t i = 0; i < 768; ++i) {
    pages[2].pixels[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i % 256),
                          static_cast<uint8_t>(i * 3), 0};
  }
  pages.emplace_back(17, 13, 150, 75);
  for (size_t i = 0; i < pages[3].pixels.size(); ++i) {
    pages[3].pixels[i] = {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i),
                          static_cast<uint8_t>(255 - i), 0};
  }
  return pages;
}

const std::vector<TiffPageKind> kKinds = {TiffPageKind::bilevel, TiffPageKind::palette,
                                          TiffPageKind::grey, TiffPageKind::rgb};

class TiffWriteTest : public FormatTest {
 protected:
  std::string write_sample() {
    pages_ = sample_pages();
    std::vector<const glib::ImageDesc*> descs;
    for (const Page& p : pages_) descs.push_back(&p.desc);
    const std::string file = path("out.tif");
    std::string error;
    uint64_t last = 0;
    EXPECT_EQ(pcxtool::write_tiff(file, descs, kKinds, &error,
                                  [&](uint64_t done, uint64_t total) {
                                    EXPECT_EQ(done, last + 1);
                                    EXPECT_EQ(total, 40u + 9 + 3 + 13);
                                    last = done;
                                    return true;
                                  }),
              pcxtool::WriteResult::ok)
        << error;
    EXPECT_EQ(last, 65u);
    return file;
  }
  // What a page should read back as.
  glib::RGB32 expected(size_t page, size_t i) const {
    glib::RGB32 p = pages_[page].pixels[i];
    if (kKinds[page] == TiffPageKind::bilevel) {
      const uint8_t v = pcxtool::luma(p.red, p.green, p.blue) < 128 ? 0 : 255;
      return {v, v, v, 0};
    }
    if (kKinds[page] == TiffPageKind::grey) {
      const uint8_t v = pcxtool::luma(p.red, p.green, p.blue);
      return {v, v, v, 0};
    }
    return p;
  }
  std::vector<Page> pages_;
};

TEST_F(TiffWriteTest, PagesOfEveryKindRoundTrip) {
  const std::string file = write_sample();
  std::string error;
  ASSERT_EQ(read(file, pcxtool::Format::tiff, &error), pcxtool::ReadResult::ok) << error;
  ASSERT_EQ(data_.images.count, 4u);
  for (size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const glib::ImageDesc& got = data_.images.data[n];
    ASSERT_EQ(got.width, pages_[n].desc.width);
    ASSERT_EQ(got.height, pages_[n].desc.height);
    EXPECT_EQ(got.x_resolution, pages_[n].desc.x_resolution);
    EXPECT_EQ(got.y_resolution, pages_[n].desc.y_resolution);
    for (size_t i = 0; i < pages_[n].pixels.size(); ++i) {
      const glib::RGB32 e = expected(n, i);
      ASSERT_TRUE(pixel_is(data_, static_cast<uint32_t>(n), static_cast<uint32_t>(i % got.width),
                           static_cast<uint32_t>(i / got.width), e.red, e.green, e.blue));
    }
  }
  // The tags a fax or document reader looks at.
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  struct Tags {
    uint16_t compression, photometric, bits, samples;
  };
  const Tags want[4] = {{COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1, 1},
                        {COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_PALETTE, 4, 1},
                        {COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK, 8, 1},
                        {COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB, 8, 3}};
  int n = 0;
  do {
    Tags t{};
    uint16_t number = 0, total = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFGetField(tif, TIFFTAG_PAGENUMBER, &number, &total);
    ASSERT_LT(n, 4);
    EXPECT_EQ(t.compression, want[n].compression) << n;
    EXPECT_EQ(t.photometric, want[n].photometric) << n;
    EXPECT_EQ(t.bits, want[n].bits) << n;
    EXPECT_EQ(t.samples, want[n].samples) << n;
    EXPECT_EQ(number, n);
    EXPECT_EQ(total, 4);
    ++n;
  } while (TIFFReadDirectory(tif) != 0);
  TIFFClose(tif);
  EXPECT_EQ(n, 4);
}

std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), &pclose);
  if (!p) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(TiffWriteTest, PeersReadEveryPage) {
  const std::string file = write_sample();
  int peers = 0;
  if (access("/usr/bin/tiffinfo", X_OK) == 0) {
    ++peers;
    const std::string out = run("/usr/bin/tiffinfo " + file + " 2>&1");
    EXPECT_EQ(count_of(out, "TIFF Directory"), 4u) << out;
    EXPECT_EQ(count_of(out, "CCITT Group 4"), 1u) << out;
    EXPECT_EQ(count_of(out, "min-is-white"), 1u) << out;
    EXPECT_EQ(count_of(out, "Resolution: 204, 196 pixels/inch"), 1u) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  }
  if (access("/usr/bin/identify", X_OK) == 0) {
    ++peers;
    const std::string out = run("/usr/bin/identify -format '%w %h %z\\n' " + file + " 2>&1");
    EXPECT_EQ(out, "1731 40 1\n33 9 4\n256 3 8\n17 13 8\n") << out;
  }
  if (access("/usr/bin/python3", X_OK) == 0 &&
      std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0) {
    ++peers;
    // Each frame: size, mode, and a checksum of its pixels as RGB.
    const std::string script =
        "import sys\n"
        "from PIL import Image, ImageSequence\n"
        "im = Image.open(sys.argv[1])\n"
        "for f in ImageSequence.Iterator(im):\n"
        "    print(f.size[0], f.size[1], f.mode, sum(f.convert('RGB').tobytes()))\n";
    std::FILE* s = std::fopen(path("peer.py").c_str(), "w");
    ASSERT_NE(s, nullptr);
    std::fputs(script.c_str(), s);
    std::fclose(s);
    std::string want;
    for (size_t n = 0; n < 4; ++n) {
      uint64_t sum = 0;
      for (size_t i = 0; i < pages_[n].pixels.size(); ++i) {
        const glib::RGB32 e = expected(n, i);
        sum += e.red + e.green + e.blue;
      }
      const char* modes[4] = {"1", "P", "L", "RGB"};
      want += std::to_string(pages_[n].desc.width) + " " + std::to_string(pages_[n].desc.height) +
              " " + modes[n] + " " + std::to_string(sum) + "\n";
    }
    EXPECT_EQ(run("/usr/bin/python3 " + path("peer.py") + " " + file + " 2>&1"), want);
  }
  if (peers == 0) GTEST_SKIP() << "no peer (tiffinfo, identify, Pillow) installed";
}

TEST_F(TiffWriteTest, RefusesBadRequestsAndStopsWhenCancelled) {
  std::vector<Page> pages = sample_pages();
  std::vector<const glib::ImageDesc*> descs;
  for (const Page& p : pages) descs.push_back(&p.desc);
  std::string error;
  EXPECT_EQ(pcxtool::write_tiff(path("a.tif"), descs, {TiffPageKind::rgb}, &error),
            pcxtool::WriteResult::failed);
  EXPECT_EQ(pcxtool::write_tiff(path("a.tif"), {}, {}, &error), pcxtool::WriteResult::failed);
  Page many(300, 1, 72, 72);
  for (uint32_t i = 0; i < 300; ++i)
    many.pixels[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1, 0};
  EXPECT_EQ(pcxtool::write_tiff(path("b.tif"), {&many.desc}, {TiffPageKind::palette}, &error),
            pcxtool::WriteResult::failed);
  EXPECT_EQ(error, "page 1 has more than 256 colours for a palette");
  EXPECT_EQ(pcxtool::write_tiff(path("no/such/c.tif"), {descs[0]}, {TiffPageKind::rgb}, &error),
            pcxtool::WriteResult::failed);
  EXPECT_NE(error.find("cannot write"), std::string::npos);
  uint64_t seen = 0;
  EXPECT_EQ(pcxtool::write_tiff(path("d.tif"), descs, kKinds, &error,
                                [&](uint64_t done, uint64_t) {
                                  seen = done;
                                  return done < 45;
                                }),
            pcxtool::WriteResult::cancelled);
  EXPECT_EQ(seen, 45u);
  EXPECT_EQ(error, "cancelled");
}

}  // namespace
}  // namespace format_tests
#endif
