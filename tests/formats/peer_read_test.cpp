// Our readers against peers decoding the same files: files made by ImageMagick from one test
// picture, decoded by us and by Pillow (JPEG, TIFF, WebP) or ImageMagick itself (GIF frames
// composed with -coalesce, PNM), page by page.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#if PCXTOOL_HAVE_GIF
#include <gif_lib.h>
#endif

#include "format_fixtures.h"

namespace format_tests {
namespace {

using pcxtool::Format;
using pcxtool::ReadResult;

bool have_convert() { return access("/usr/bin/convert", X_OK) == 0; }
[[maybe_unused]] bool have_pillow() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

struct Ppm {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// An 8-bit binary PPM as the peers write it.
bool read_ppm(const std::string& path, Ppm* out) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  unsigned maxval = 0;
  in >> magic >> out->width >> out->height >> maxval;
  in.get();
  if (!in || magic != "P6" || maxval != 255) return false;
  out->rgb.resize(size_t{out->width} * out->height * 3);
  in.read(reinterpret_cast<char*>(out->rgb.data()), static_cast<std::streamsize>(out->rgb.size()));
  return static_cast<size_t>(in.gcount()) == out->rgb.size();
}

void write_ppm(const std::string& path, const Rgba& im) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << im.width << " " << im.height << "\n255\n";
  for (size_t i = 0; i < im.px.size(); i += 4)
    out.write(reinterpret_cast<const char*>(&im.px[i]), 3);
}

// A picture with gradients, edges and fine detail.
Rgba photo(uint32_t w, uint32_t h, int variant) {
  Rgba im;
  im.width = w;
  im.height = h;
  im.px.resize(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = im.at(x, y);
      const double d = std::hypot(x - w / 2.0, y - h / 2.0);
      p[0] = static_cast<uint8_t>(128 + 120 * std::sin(d / 6.0 + variant));
      p[1] = static_cast<uint8_t>(x * 255 / w);
      p[2] = static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 200 + (x * y) % 55);
      p[3] = 255;
    }
  }
  return im;
}

class PeerReadTest : public FormatTest {
 protected:
  void SetUp() override {
    FormatTest::SetUp();
    if (!have_convert()) GTEST_SKIP() << "ImageMagick (/usr/bin/convert) is not installed";
    write_ppm(path("a.ppm"), photo(97, 61, 0));
    write_ppm(path("b.ppm"), photo(50, 70, 2));
  }
  void shell(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
  }
  // Page `page` of data_ against a peer's PPM: the largest and the mean difference.
  void compare(uint32_t page, const std::string& ppm, int max_diff, double max_mean) {
    SCOPED_TRACE(ppm);
    Ppm ref;
    ASSERT_TRUE(read_ppm(ppm, &ref));
    ASSERT_LT(page, data_.images.count);
    const glib::ImageDesc& im = data_.images.data[page];
    ASSERT_EQ(im.width, ref.width);
    ASSERT_EQ(im.height, ref.height);
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < size_t{im.width} * im.height; ++i) {
      const glib::RGB32 p = im.pixels[i];
      const int d[3] = {p.red - ref.rgb[i * 3], p.green - ref.rgb[i * 3 + 1],
                        p.blue - ref.rgb[i * 3 + 2]};
      for (int v : d) {
        worst = std::max(worst, std::abs(v));
        sum += std::abs(v);
      }
    }
    EXPECT_LE(worst, max_diff);
    EXPECT_LE(sum / (3.0 * im.width * im.height), max_mean);
  }
  // Files ImageMagick writes from a.ppm (`options` end with the output's spelling, such as
  // "BMP3:", put before its path), each read as `format` and compared with ImageMagick's own
  // decoding at 8 bits, composed on white.
  struct MagickCase {
    const char* name;
    const char* options;
    int tolerance;
  };
  void match_magick(Format format, const std::vector<MagickCase>& cases) {
    uint32_t page = 0;
    for (const MagickCase& c : cases) {
      shell("/usr/bin/convert " + path("a.ppm") + " " + c.options + path(c.name));
      std::string error;
      ASSERT_EQ(read(path(c.name), format, &error), ReadResult::ok) << c.name << ": " << error;
      const std::string ref = path(std::string(c.name) + ".ref.ppm");
      shell("/usr/bin/convert " + path(c.name) +
            " -background white -alpha remove -alpha off -depth 8 " + ref);
      compare(page++, ref, c.tolerance, c.tolerance);
    }
  }
  // Every page of `file` as Pillow decodes it, flattened on white: file-0.ppm, file-1.ppm...
  void pillow_pages(const std::string& file) {
    const std::string script = path("pages.py");
    std::ofstream(script) << "import sys\n"
                             "from PIL import Image, ImageSequence\n"
                             "im = Image.open(sys.argv[1])\n"
                             "for i, f in enumerate(ImageSequence.Iterator(im)):\n"
                             "    f = f.convert('RGBA')\n"
                             "    bg = Image.new('RGBA', f.size, (255, 255, 255, 255))\n"
                             "    Image.alpha_composite(bg, f).convert('RGB').save("
                             "'%s-%d.ppm' % (sys.argv[1], i))\n";
    shell("/usr/bin/python3 " + script + " " + file);
  }
};

#if PCXTOOL_HAVE_JPEG
TEST_F(PeerReadTest, JpegMatchesPillow) {
  if (!have_pillow()) GTEST_SKIP() << "Pillow is not installed";
  shell("/usr/bin/convert " + path("a.ppm") + " -quality 85 " + path("a.jpg"));
  shell("/usr/bin/convert " + path("b.ppm") + " -interlace JPEG -quality 60 " + path("p.jpg"));
  shell("/usr/bin/convert " + path("a.ppm") + " -colorspace Gray -quality 90 " + path("g.jpg"));
  int page = 0;
  for (const char* name : {"a.jpg", "p.jpg", "g.jpg"}) {
    ASSERT_EQ(read(path(name), Format::jpeg), ReadResult::ok) << name;
    pillow_pages(path(name));
    compare(page++, path(name) + "-0.ppm", 1, 0.05);  // the same library: at most rounding
  }
}

#endif

#if PCXTOOL_HAVE_TIFF
TEST_F(PeerReadTest, TiffPagesMatchPillow) {
  if (!have_pillow()) GTEST_SKIP() << "Pillow is not installed";
  shell("/usr/bin/convert " + path("a.ppm") + " " + path("b.ppm") + " -compress LZW " +
        path("m.tif"));
  shell("/usr/bin/convert " + path("a.ppm") + " -monochrome -compress Group4 " + path("g4.tif"));
  shell("/usr/bin/convert " + path("b.ppm") + " -monochrome -compress Fax " + path("g3.tif"));
  shell("/usr/bin/convert " + path("b.ppm") + " -colors 16 -compress Zip " + path("pal.tif"));
  struct Case {
    const char* name;
    uint32_t pages;
  };
  uint32_t page = 0;
  for (const Case& c :
       {Case{"m.tif", 2}, Case{"g4.tif", 1}, Case{"g3.tif", 1}, Case{"pal.tif", 1}}) {
    std::string error;
    ASSERT_EQ(read(path(c.name), Format::tiff, &error), ReadResult::ok) << c.name << ": " << error;
    pillow_pages(path(c.name));
    for (uint32_t i = 0; i < c.pages; ++i) {
      compare(page++, path(c.name) + "-" + std::to_string(i) + ".ppm", 0, 0);
    }
  }
  EXPECT_EQ(data_.images.count, page);
}

#endif

#if PCXTOOL_HAVE_WEBP
TEST_F(PeerReadTest, WebpMatchesPillow) {
  if (!have_pillow()) GTEST_SKIP() << "Pillow is not installed";
  shell("/usr/bin/convert " + path("a.ppm") + " -quality 75 " + path("a.webp"));
  shell("/usr/bin/convert " + path("b.ppm") + " -define webp:lossless=true " + path("l.webp"));
  int page = 0;
  for (const char* name : {"a.webp", "l.webp"}) {
    ASSERT_EQ(read(path(name), Format::webp), ReadResult::ok) << name;
    pillow_pages(path(name));
    compare(page++, path(name) + "-0.ppm", 1, 0.05);
  }
}

#endif

#if PCXTOOL_HAVE_GIF
// ImageMagick composes the frames itself (-coalesce); transparency goes onto white as ours.
TEST_F(PeerReadTest, GifFramesMatchImageMagickCoalesce) {
  std::vector<uint8_t> palette = {0,   0,   0,   255, 255, 255, 255, 0,   0,   0,
                                  255, 0,   0,   0,   255, 255, 255, 0,   0,   255,
                                  255, 128, 128, 128, 10,  20,  30,  200, 100, 50};
  palette.resize(16 * 3, 77);  // a power of two entries
  std::vector<GifFrame> frames;
  GifFrame base{0, 0, 24, 16, std::vector<uint8_t>(24 * 16), DISPOSE_DO_NOT, -1};
  for (size_t i = 0; i < base.indexes.size(); ++i)
    base.indexes[i] = static_cast<uint8_t>(i % 7 + 1);
  frames.push_back(base);
  frames.push_back({3, 2, 6, 5, std::vector<uint8_t>(30, 4), DISPOSE_PREVIOUS, -1});
  GifFrame holes{10, 4, 8, 8, std::vector<uint8_t>(64, 2), DISPOSE_BACKGROUND, 0};
  for (size_t i = 0; i < 64; i += 3) holes.indexes[i] = 0;  // transparent
  frames.push_back(holes);
  frames.push_back({0, 10, 5, 6, std::vector<uint8_t>(30, 9), DISPOSE_DO_NOT, -1, true});
  write_gif(path("anim.gif"), 24, 16, palette, frames);
  ASSERT_EQ(read(path("anim.gif"), Format::gif), ReadResult::ok);
  ASSERT_EQ(data_.images.count, 4u);
  shell("/usr/bin/convert " + path("anim.gif") +
        " -coalesce -background white -alpha remove -alpha off " + path("im-%d.ppm"));
  for (uint32_t i = 0; i < 4; ++i) compare(i, path("im-" + std::to_string(i) + ".ppm"), 0, 0);
}

#endif

// BMP as ImageMagick writes it: 1, 4 and 8 bits, RLE8, 16-bit masks, 24 bits in the old and the
// V5 header, 32 bits with alpha (composed on white by both).
TEST_F(PeerReadTest, BmpMatchesImageMagick) {
  // ImageMagick widens 5 and 6-bit channels its own way.
  match_magick(Format::bmp, {{"bw.bmp", "-type bilevel BMP3:", 0},
                             {"c16.bmp", "-colors 16 BMP3:", 0},
                             {"rle8.bmp", "-colors 200 -compress RLE BMP3:", 0},
                             {"c24.bmp", "BMP3:", 0},
                             {"v5.bmp", "", 0},
                             {"r565.bmp", "-define bmp:subtype=RGB565 ", 1},
                             {"r555.bmp", "-define bmp:subtype=RGB555 ", 1},
                             {"a50.bmp", "-alpha set -channel A -evaluate set 50% +channel ", 1}});
}

TEST_F(PeerReadTest, PnmMatchesImageMagick) {
  // ImageMagick truncates 16-bit samples to 8 bits; we round.
  match_magick(Format::pnm, {{"d16.ppm", "-depth 16 ", 0},
                             {"plain.ppm", "-compress none ", 0},
                             {"g.pgm", "-colorspace Gray ", 0},
                             {"g16.pgm", "-colorspace Gray -depth 16 ", 1},
                             {"m.pbm", "-monochrome ", 0},
                             {"plain.pbm", "-monochrome -compress none ", 0},
                             {"a.pam", "", 0}});
}

}  // namespace
}  // namespace format_tests
