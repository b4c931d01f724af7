// The tool's PNG reader and writer against independent decoders: every kind of PNG read here
// gives the pixels Pillow and ImageMagick give (transparency flattened on white), transparency
// is kept or flattened onto any background, and what is written at every --png-level decodes
// to the source pixels in both; both report rows and stop when told.
#include "host/formats/image_read.h"
#include "host/formats/image_write.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/base/host_memory.h"
#include "host/tool_support.h"
#include "support/test_support.h"

namespace {

using host_tests::describe;
using host_tests::RawPng;
using host_tests::run_program;
using host_tests::run_tool;
using host_tests::RunResult;

// Reads a PNG through the reader table, as pcxtool does; *alpha, when given, says whether the
// page kept its transparency.
pcxtool::ReadResult read_png(const std::string& file, glib::ImageData& data, std::string* error,
                             pcxtool::ReadHooks hooks = {}, bool* alpha = nullptr) {
  std::vector<uint8_t> kept;
  if (alpha != nullptr) hooks.alpha = &kept;
  const pcxtool::ReadResult r = pcxtool::read_image(file, pcxtool::Format::png, data, hooks, error);
  if (alpha != nullptr) {
    *alpha = !kept.empty() && kept.size() == data.images.count && kept.back() == 1;
  }
  return r;
}

bool have_pillow() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}
bool have_magick() { return access("/usr/bin/convert", X_OK) == 0; }

// r,g,b per pixel, width and height in front.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// A binary PPM (P6, maxval 255) as both peers write it.
Pixels parse_ppm(const std::vector<uint8_t>& bytes) {
  Pixels p;
  std::string head;
  size_t i = 0;
  int fields = 0;
  unsigned values[4] = {};
  while (i < bytes.size() && fields < 4) {
    if (bytes[i] == '#') {
      while (i < bytes.size() && bytes[i] != '\n') ++i;
    } else if (std::isspace(bytes[i]) != 0) {
      if (!head.empty()) {
        values[fields] = fields == 0 ? 0 : static_cast<unsigned>(std::stoul(head));
        ++fields;
        head.clear();
      }
    } else {
      head += static_cast<char>(bytes[i]);
    }
    ++i;
  }
  if (fields < 4 || values[3] != 255) return p;
  p.width = values[1];
  p.height = values[2];
  p.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
  if (p.rgb.size() != size_t{p.width} * p.height * 3) p = Pixels();
  return p;
}

class PngIo : public ::testing::Test {
 protected:
  void SetUp() override { pcxtool::set_host_memory(&memory_); }
  void TearDown() override {
    for (uint32_t i = 0; i < data_.images.count; ++i) data_.images.data[i].release();
    data_.images.count = 0;
    pcxtool::set_host_memory(nullptr);
  }

  // The file as Pillow decodes it, composed on white.
  Pixels pillow(const std::string& file) {
    const std::string out = dir_.file("pillow.ppm");
    const RunResult r =
        run_program({"/usr/bin/python3", "-c",
                     "import sys\nfrom PIL import Image\n"
                     "im = Image.open(sys.argv[1]).convert('RGBA')\n"
                     "Image.alpha_composite(Image.new('RGBA', im.size, 'white'), im).convert('RGB')"
                     ".save(sys.argv[2])\n",
                     file, out});
    EXPECT_EQ(r.status, 0) << describe(r);
    return parse_ppm(testing_support::read_file(out));
  }

  // The file as ImageMagick decodes it, composed on white, at 8 bits.
  Pixels magick(const std::string& file) {
    const std::string out = dir_.file("magick.ppm");
    const RunResult r = run_program({"/usr/bin/convert", file, "-background", "white", "-alpha",
                                     "remove", "-alpha", "off", "-depth", "8", "ppm:" + out});
    EXPECT_EQ(r.status, 0) << describe(r);
    return parse_ppm(testing_support::read_file(out));
  }

  // The file as the tool's reader gives it.
  Pixels ours(const std::string& file) {
    std::string error;
    const uint32_t first = data_.images.count;
    EXPECT_EQ(read_png(file, data_, &error), pcxtool::ReadResult::ok) << error;
    Pixels p;
    if (data_.images.count != first + 1) return p;
    const glib::ImageDesc& im = data_.images.data[first];
    p.width = im.width;
    p.height = im.height;
    for (size_t i = 0; i < size_t{im.width} * im.height; ++i) {
      EXPECT_EQ(im.pixels[i].fourth, 0) << "pixel " << i;
      p.rgb.insert(p.rgb.end(), {im.pixels[i].red, im.pixels[i].green, im.pixels[i].blue});
    }
    return p;
  }

  testing_support::TempDir dir_;
  pcxtool::HostMemory memory_;
  glib::ImageData data_;
};

// Every byte within `tolerance` (the peers round 16-bit samples and alpha blends their own way).
void expect_near(const Pixels& got, const Pixels& want, int tolerance, const char* peer) {
  ASSERT_EQ(got.width, want.width) << peer;
  ASSERT_EQ(got.height, want.height) << peer;
  ASSERT_EQ(got.rgb.size(), want.rgb.size()) << peer;
  for (size_t i = 0; i < got.rgb.size(); ++i) {
    ASSERT_NEAR(got.rgb[i], want.rgb[i], tolerance) << peer << ", byte " << i;
  }
}

struct Kind {
  const char* name;
  int colour_type;
  int bit_depth;
  bool interlaced;
  bool trns;
};

// A 13 x 11 PNG of the kind (odd sizes, so that every pass of an interlaced file is partial),
// its samples pseudo-random over the whole range; tRNS marks one value transparent (grey and
// RGB) or gives palette entries alphas from 0 to 255.
RawPng make(const Kind& k) {
  RawPng png;
  png.width = 13;
  png.height = 11;
  png.colour_type = k.colour_type;
  png.bit_depth = k.bit_depth;
  png.interlaced = k.interlaced;
  const int channels = k.colour_type == PNG_COLOR_TYPE_GRAY         ? 1
                       : k.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : k.colour_type == PNG_COLOR_TYPE_RGB        ? 3
                       : k.colour_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                                                    : 1;
  const size_t stride = (size_t{png.width} * channels * k.bit_depth + 7) / 8;
  uint32_t seed = 12345;
  png.rows.resize(stride * png.height);
  for (uint8_t& b : png.rows) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<uint8_t>(seed >> 16);
  }
  if (k.colour_type == PNG_COLOR_TYPE_PALETTE) {
    const int entries = 1 << k.bit_depth;
    for (int i = 0; i < entries * 3; ++i) png.palette.push_back(static_cast<uint8_t>(i * 89 + 7));
    if (k.trns) {
      for (int i = 0; i < entries; ++i) png.trns.push_back(static_cast<uint8_t>(i * 255 / entries));
    }
  } else if (k.trns) {
    // The first pixel's value is the transparent one, so that it occurs.
    for (int ch = 0; ch < channels; ++ch) {
      const unsigned v = k.bit_depth == 16  ? unsigned{png.rows[ch * 2]} << 8 | png.rows[ch * 2 + 1]
                         : k.bit_depth == 8 ? png.rows[ch]
                                            : png.rows[0] >> (8 - k.bit_depth);
      png.trns.push_back(static_cast<uint8_t>(v >> 8));
      png.trns.push_back(static_cast<uint8_t>(v));
    }
  }
  return png;
}

TEST_F(PngIo, EveryKindReadsAsPillowAndImageMagickReadIt) {
  if (!have_pillow() || !have_magick()) GTEST_SKIP() << "Pillow or ImageMagick is not installed";
  const Kind kinds[] = {
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false},
      {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, false},
      {"grey4", PNG_COLOR_TYPE_GRAY, 4, false, false},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, false},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, false},
      {"grey1-trns", PNG_COLOR_TYPE_GRAY, 1, false, true},
      {"grey8-trns", PNG_COLOR_TYPE_GRAY, 8, false, true},
      {"grey16-trns", PNG_COLOR_TYPE_GRAY, 16, false, true},
      {"grey4-interlaced", PNG_COLOR_TYPE_GRAY, 4, true, false},
      {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
      {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
      {"rgb8-trns", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"rgb16-trns", PNG_COLOR_TYPE_RGB, 16, false, true},
      {"rgb8-interlaced", PNG_COLOR_TYPE_RGB, 8, true, false},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
      {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
      {"rgba8-interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false},
      {"rgba16-interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false},
      {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false, false},
      {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false, false},
      {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false, false},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false, false},
      {"palette4-trns", PNG_COLOR_TYPE_PALETTE, 4, false, true},
      {"palette8-trns", PNG_COLOR_TYPE_PALETTE, 8, false, true},
      {"palette8-trns-interlaced", PNG_COLOR_TYPE_PALETTE, 8, true, true},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string file = dir_.file(std::string(k.name) + ".png");
    host_tests::write_raw_png(file, make(k));
    const Pixels got = ours(file);
    // Blending at 8 bits after scaling both colour and alpha differs from blending 16-bit
    // samples by up to 2.
    const bool alpha16 = k.bit_depth == 16 && (k.colour_type & PNG_COLOR_MASK_ALPHA) != 0;
    expect_near(got, magick(file), alpha16 ? 2 : 1, "ImageMagick");
    // Pillow keeps 16-bit grey as 32-bit integers and clips them to 255 on conversion, and
    // matches a 16-bit tRNS value against 8-bit samples, so it is no reference there.
    const bool grey16 = k.bit_depth == 16 && (k.colour_type & PNG_COLOR_MASK_COLOR) == 0;
    if (!grey16 && !(k.bit_depth == 16 && k.trns)) {
      expect_near(got, pillow(file), alpha16 ? 2 : 1, "Pillow");
    }
  }
}

// Opaque 8-bit RGB is read as stored and spread into pixels by the tool itself; the same
// picture stored in the forms libpng converts (with an opaque alpha channel, interlaced, with
// a tRNS colour that no pixel has) reads the same, on narrow widths and a wider one.
TEST_F(PngIo, PackedRgbReadsAsEveryOtherFormOfTheSamePicture) {
  for (const uint32_t width : {1u, 2u, 3u, 4u, 5u, 77u}) {
    SCOPED_TRACE(width);
    RawPng rgb = make({"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false});
    rgb.width = width;
    rgb.rows.resize(size_t{width} * 3 * rgb.height);
    for (size_t i = 0; i < rgb.rows.size(); ++i) rgb.rows[i] = static_cast<uint8_t>(i * 7 + i / 5);
    RawPng rgba = rgb;
    rgba.colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
    rgba.rows.clear();
    for (size_t i = 0; i < rgb.rows.size(); i += 3) {
      rgba.rows.insert(rgba.rows.end(), {rgb.rows[i], rgb.rows[i + 1], rgb.rows[i + 2], 255});
    }
    RawPng interlaced = rgb;
    interlaced.interlaced = true;
    // A transparent colour that no pixel has: only libpng's tRNS handling differs.
    RawPng keyed = rgb;
    uint8_t blue = 0;
    auto occurs = [&](uint8_t b) {
      for (size_t i = 0; i < rgb.rows.size(); i += 3) {
        if (rgb.rows[i] == 0 && rgb.rows[i + 1] == 0 && rgb.rows[i + 2] == b) return true;
      }
      return false;
    };
    while (occurs(blue)) ++blue;
    keyed.trns = {0, 0, 0, 0, 0, blue};
    host_tests::write_raw_png(dir_.file("rgb.png"), rgb);
    const Pixels packed = ours(dir_.file("rgb.png"));
    ASSERT_EQ(packed.rgb, rgb.rows);
    for (const RawPng* other : {&rgba, &interlaced, &keyed}) {
      host_tests::write_raw_png(dir_.file("other.png"), *other);
      expect_near(ours(dir_.file("other.png")), packed, 0, "converted by libpng");
    }
  }
}

// Smooth gradients and sharp edges, as glib pixels and as r,g,b.
glib::ImageDesc picture(uint32_t w, uint32_t h, std::vector<glib::RGB32>* store, Pixels* rgb) {
  const host_tests::Rgb src = host_tests::test_picture(w, h);
  store->resize(size_t{w} * h);
  for (size_t i = 0; i < store->size(); ++i) {
    (*store)[i] = {src.pixels[i * 3 + 2], src.pixels[i * 3 + 1], src.pixels[i * 3], 0};
  }
  rgb->width = w;
  rgb->height = h;
  rgb->rgb = src.pixels;
  glib::ImageDesc image;
  image.pixels = store->data();
  image.width = w;
  image.height = h;
  return image;
}

TEST_F(PngIo, WrittenAtEveryLevelDecodesToTheSourceInBothPeers) {
  if (!have_pillow() || !have_magick()) GTEST_SKIP() << "Pillow or ImageMagick is not installed";
  struct Size {
    uint32_t w, h;
  };
  for (const Size s : {Size{61, 37}, Size{1, 1}, Size{300, 2}}) {
    std::vector<glib::RGB32> store;
    Pixels source;
    const glib::ImageDesc image = picture(s.w, s.h, &store, &source);
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " at level " +
                   std::to_string(level));
      const std::string file = dir_.file("l" + std::to_string(level) + ".png");
      std::string error;
      ASSERT_TRUE(pcxtool::write_png(file, image, &error, {}, level)) << error;
      expect_near(pillow(file), source, 0, "Pillow");
      expect_near(magick(file), source, 0, "ImageMagick");
      expect_near(ours(file), source, 0, "pcxtool");
    }
  }
}

// The file as libpng's simplified reader gives it: 8-bit r,g,b,a.
std::vector<uint8_t> simplified_rgba(const std::string& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> px;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return px;
  image.format = PNG_FORMAT_RGBA;
  px.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) px.clear();
  return px;
}

// Transparency of every kind that has it: kept in the fourth byte when asked for (as libpng's
// simplified reader gives it), else flattened onto the background given; a file whose
// transparency covers no pixel reads as opaque either way.
TEST_F(PngIo, TransparencyIsKeptOrFlattenedOntoTheBackground) {
  const Kind kinds[] = {
      {"grey8-trns", PNG_COLOR_TYPE_GRAY, 8, false, true},
      {"grey2-trns", PNG_COLOR_TYPE_GRAY, 2, false, true},
      {"palette8-trns", PNG_COLOR_TYPE_PALETTE, 8, false, true},
      {"palette4-trns-interlaced", PNG_COLOR_TYPE_PALETTE, 4, true, true},
      {"rgb8-trns", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
      {"rgba8-interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false},
  };
  const glib::RGB32 backgrounds[] = {{0, 0, 0, 0}, {255, 0, 0, 0}, {20, 200, 90, 0}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string file = dir_.file(std::string(k.name) + ".png");
    host_tests::write_raw_png(file, make(k));
    const std::vector<uint8_t> want = simplified_rgba(file);
    ASSERT_FALSE(want.empty());
    std::string error;
    bool alpha = false;
    ASSERT_EQ(read_png(file, data_, &error, {}, &alpha), pcxtool::ReadResult::ok) << error;
    EXPECT_TRUE(alpha);
    const glib::ImageDesc& kept = data_.images.data[data_.images.count - 1];
    for (size_t i = 0; i < size_t{kept.width} * kept.height; ++i) {
      const glib::RGB32 p = kept.pixels[i];
      ASSERT_EQ((std::vector<uint8_t>{p.red, p.green, p.blue, p.fourth}),
                (std::vector<uint8_t>(want.begin() + 4 * i, want.begin() + 4 * i + 4)))
          << "pixel " << i;
    }
    for (const glib::RGB32 bg : backgrounds) {
      SCOPED_TRACE(std::to_string(bg.red) + "," + std::to_string(bg.green) + "," +
                   std::to_string(bg.blue));
      pcxtool::ReadHooks hooks;
      hooks.background = bg;
      ASSERT_EQ(read_png(file, data_, &error, hooks), pcxtool::ReadResult::ok) << error;
      const glib::ImageDesc& flat = data_.images.data[data_.images.count - 1];
      for (size_t i = 0; i < size_t{flat.width} * flat.height; ++i) {
        const glib::RGB32 p = flat.pixels[i];
        const uint8_t* w = &want[4 * i];
        const uint8_t bgs[3] = {bg.red, bg.green, bg.blue};
        const uint8_t got[3] = {p.red, p.green, p.blue};
        for (int c = 0; c < 3; ++c) {
          const double blend = (w[c] * w[3] + bgs[c] * (255.0 - w[3])) / 255.0;
          ASSERT_NEAR(got[c], blend, 0.51) << "pixel " << i << " channel " << c;
        }
        ASSERT_EQ(p.fourth, 0) << "pixel " << i;
      }
    }
  }
  // A tRNS colour that no pixel has: opaque, whether alpha is asked for or not.
  RawPng keyed = make({"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false});
  for (size_t i = 0; i < keyed.rows.size(); ++i) keyed.rows[i] |= 1;
  keyed.trns = {0, 0, 0, 0, 0, 0};
  host_tests::write_raw_png(dir_.file("keyed.png"), keyed);
  std::string error;
  bool alpha = true;
  ASSERT_EQ(read_png(dir_.file("keyed.png"), data_, &error, {}, &alpha), pcxtool::ReadResult::ok);
  EXPECT_FALSE(alpha);
  const glib::ImageDesc& opaque = data_.images.data[data_.images.count - 1];
  for (size_t i = 0; i < size_t{opaque.width} * opaque.height; ++i) {
    ASSERT_EQ(opaque.pixels[i].fourth, 0) << "pixel " << i;
  }
}

// Reading and writing report every row in order up to the total (for an interlaced file the
// rows of all seven passes), and a false from the callback stops either: the read leaves the
// image list as it was, the write ends with "cancelled".
TEST_F(PngIo, ReadingAndWritingReportRowsAndStopWhenTold) {
  struct Case {
    const char* name;
    Kind kind;
    uint64_t total;  // reports of a complete read
  };
  const Case cases[] = {
      {"packed rgb", {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false}, 11},
      {"palette", {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false, true}, 11},
      {"interlaced", {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false}, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.file("p.png");
    host_tests::write_raw_png(file, make(c.kind));
    std::vector<uint64_t> seen;
    pcxtool::ReadHooks hooks;
    hooks.progress = [&](uint64_t done, uint64_t total) {
      EXPECT_EQ(total, c.total);
      seen.push_back(done);
      return true;
    };
    std::string error;
    ASSERT_EQ(read_png(file, data_, &error, hooks), pcxtool::ReadResult::ok);
    ASSERT_EQ(seen.size(), c.total);
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1);
    for (const uint64_t stop_at : {uint64_t{1}, c.total / 2, c.total}) {
      const uint32_t before = data_.images.count;
      hooks.progress = [&](uint64_t done, uint64_t) { return done < stop_at; };
      EXPECT_EQ(read_png(file, data_, &error, hooks), pcxtool::ReadResult::cancelled) << stop_at;
      EXPECT_EQ(data_.images.count, before);
    }
  }
  std::vector<glib::RGB32> store;
  Pixels source;
  const glib::ImageDesc image = picture(40, 30, &store, &source);
  std::vector<uint64_t> seen;
  std::string error;
  ASSERT_TRUE(pcxtool::write_png(dir_.file("w.png"), image, &error,
                                 [&](uint64_t done, uint64_t total) {
                                   EXPECT_EQ(total, 30u);
                                   seen.push_back(done);
                                   return true;
                                 }))
      << error;
  EXPECT_EQ(seen.size(), 30u);
  EXPECT_EQ(seen.back(), 30u);
  EXPECT_FALSE(pcxtool::write_png(dir_.file("w.png"), image, &error,
                                  [](uint64_t done, uint64_t) { return done < 12; }));
  EXPECT_EQ(error, "cancelled");
}

TEST_F(PngIo, PngLevelIsTakenFrom0To9AndRefusedOtherwise) {
  const std::string in = dir_.file("in.png");
  host_tests::write_png_rgb(in, host_tests::test_picture(64, 48));
  std::vector<uint64_t> sizes;
  for (int level = 0; level <= 9; ++level) {
    const std::string out = dir_.file("out" + std::to_string(level) + ".png");
    const RunResult r = run_tool({"convert", in, "-o", out, "--png-level", std::to_string(level)});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(host_tests::read_png_rgb(out).pixels == host_tests::read_png_rgb(in).pixels);
    sizes.push_back(testing_support::read_file(out).size());
  }
  EXPECT_GT(sizes[0], sizes[9]);  // level 0 stores, 9 compresses
  for (const char* bad : {"10", "-1", "x", "", "4.5", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    const RunResult r = run_tool({"convert", in, "-o", dir_.file("bad.png"), "--png-level", bad});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("--png-level must be from 0 to 9"), std::string::npos) << describe(r);
    EXPECT_FALSE(testing_support::file_exists(dir_.file("bad.png")));
  }
  const RunResult info = run_tool({"info", in, "--png-level", "3"});
  EXPECT_EQ(info.status, 2) << describe(info);
  EXPECT_NE(info.err.find("--png-level is not an option of 'info'"), std::string::npos);
}

}  // namespace
