// End-to-end tests of the formats pcxtool converts from and to besides PCX and PNG: inputs
// told by content, TIFF output, pipes, the default depth, palette PNG, grey and transparency.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "host/formats/grey.h"
#include "hostile/bmp_craft.h"
#include "support/pcx_oracle.h"
#include "support/test_support.h"
#include "tool_support.h"
#if PCXTOOL_HAVE_TIFF
#include <tiffio.h>
#endif

namespace {

using host_tests::describe;
using host_tests::read_png_rgb;
using host_tests::Rgb;
using host_tests::run_tool;
using host_tests::RunResult;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A binary PPM (P6) of the image.
std::vector<uint8_t> ppm(const Rgb& image) {
  const std::string head =
      "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  std::vector<uint8_t> b(head.begin(), head.end());
  b.insert(b.end(), image.pixels.begin(), image.pixels.end());
  return b;
}

// An image of `colours` distinct colours (grey ones when `grey`), each used several times.
Rgb picture_of(uint32_t width, uint32_t height, uint32_t colours, bool grey) {
  Rgb image{width, height, {}};
  for (uint32_t i = 0; i < width * height; ++i) {
    const uint32_t c = (i * 7 + i / width) % colours;
    if (colours == 2) {
      const uint8_t v = c == 0 ? 0 : 255;
      image.pixels.insert(image.pixels.end(), {v, v, v});
    } else if (grey) {
      const auto v = static_cast<uint8_t>(c * 255 / std::max(1u, colours - 1));
      image.pixels.insert(image.pixels.end(), {v, v, v});
    } else {
      image.pixels.insert(image.pixels.end(),
                          {static_cast<uint8_t>(c * 37), static_cast<uint8_t>(c * 11 + 3),
                           static_cast<uint8_t>(c / 3 * 5)});
    }
  }
  return image;
}

// PNG header fields: bit depth and colour type.
std::pair<int, int> png_kind(const std::string& path) {
  const std::vector<uint8_t> b = read_file(path);
  if (b.size() < 26) return {-1, -1};
  return {b[24], b[25]};
}

// The RGBA pixels of a PNG, read with libpng directly.
std::vector<uint8_t> read_png_rgba(const std::string& path, uint32_t* width) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> px;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return px;
  image.format = PNG_FORMAT_RGBA;
  px.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) px.clear();
  *width = image.width;
  return px;
}

// A PCX file of 8 bits in 4 planes (red, green, blue, alpha), as ImageMagick writes for
// images with transparency; `rgba` holds the pixels. Each plane is coded on its own.
std::vector<uint8_t> pcx_rgba(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  pcx_oracle::Header h;
  h.size(width, height).layout(8, 4, static_cast<uint16_t>(width));
  std::vector<uint8_t> b = pcx_oracle::header_bytes(h);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t plane = 0; plane < 4; ++plane) {
      std::vector<uint8_t> line;
      for (uint32_t x = 0; x < width; ++x) line.push_back(rgba[(y * width + x) * 4 + plane]);
      const std::vector<uint8_t> coded = pcx_oracle::encode_line(line);
      b.insert(b.end(), coded.begin(), coded.end());
    }
  }
  return b;
}

class FormatsCli : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
    write_file(dir_.file(name), bytes);
    return dir_.file(name);
  }
  TempDir dir_;
};

// Inputs are told by content, whatever their names say; a PNG round trip shows the pixels.
TEST_F(FormatsCli, InputsAreReadByContentInEveryCommand) {
  const Rgb image = host_tests::test_picture(33, 17);
  const std::string misnamed = put("photo.pcx", ppm(image));  // a PPM under a PCX name
  RunResult r = run_tool({"info", misnamed});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find(": PNM 33x17"), std::string::npos) << r.out;
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"convert", misnamed, "-o", dir_.file("a.png")}, "a.png"},
      {{"extract", misnamed, "-o", dir_.file("b.png")}, "b.png"},
      {{"convert", misnamed, "-o", dir_.file("c.tif")}, "c.tif"},
      {{"append", dir_.file("d.dcx"), misnamed}, "d.dcx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    r = run_tool(c.args);
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string back = dir_.file(c.output + ".png");
    if (c.output != "a.png" && c.output != "b.png") {
      r = run_tool({"convert", dir_.file(c.output), "-o", back});
      ASSERT_EQ(r.status, 0) << describe(r);
    }
    const std::string png = c.output == "a.png" || c.output == "b.png" ? dir_.file(c.output) : back;
    EXPECT_TRUE(read_png_rgb(png).pixels == image.pixels);
  }
  // Pages are added to PCX and DCX files only, told by content too.
  const std::vector<uint8_t> before = read_file(misnamed);
  r = run_tool({"append", misnamed, misnamed});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find(misnamed + ": is a PNM file; pages can only be added to a PCX or DCX"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(misnamed), before);
  // Something that is no image says what pcxtool reads.
  r = run_tool({"convert", put("notes.png", {'h', 'e', 'l', 'l', 'o'}), "-o", dir_.file("x.pcx")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not an image file pcxtool reads"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir_.file("x.pcx")));
}

// Without --bits, PCX output takes the smallest depth that keeps every pixel; PNG output a
// palette when there are at most 256 colours.
TEST_F(FormatsCli, DefaultDepthKeepsEveryPixel) {
  struct Case {
    const char* name;
    uint32_t colours;
    bool grey;
    const char* pcx_depth;  // as info prints it
    int png_depth;          // bit depth and colour type of the PNG written
    int png_type;
  };
  const Case cases[] = {
      {"black and white", 2, false, "1 bit", 1, PNG_COLOR_TYPE_GRAY},
      {"ten colours", 10, false, "4 bits", 4, PNG_COLOR_TYPE_PALETTE},
      {"200 colours", 200, false, "8 bits", 8, PNG_COLOR_TYPE_PALETTE},
      {"256 grey levels", 256, true, "8 bits", 8, PNG_COLOR_TYPE_GRAY},
      {"more than 256 colours", 1000, false, "24 bits", 8, PNG_COLOR_TYPE_RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rgb image = picture_of(64, 40, c.colours, c.grey);
    const std::string in = put("in.ppm", ppm(image));
    const std::string pcx = dir_.file("out.pcx");
    RunResult r = run_tool({"convert", in, "-o", pcx});
    ASSERT_EQ(r.status, 0) << describe(r);
    r = run_tool({"info", pcx});
    EXPECT_NE(r.out.find(std::string("64x40, ") + c.pcx_depth + ","), std::string::npos) << r.out;
    const std::string png = dir_.file("out.png");
    r = run_tool({"convert", pcx, "-o", png});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(read_png_rgb(png).pixels == image.pixels);
    EXPECT_EQ(png_kind(png), std::make_pair(c.png_depth, c.png_type));
  }
  // --bits still forces a depth.
  const std::string in = put("in.ppm", ppm(picture_of(16, 16, 2, false)));
  ASSERT_EQ(run_tool({"convert", in, "-o", dir_.file("f.pcx"), "--bits", "24"}).status, 0);
  EXPECT_NE(run_tool({"info", dir_.file("f.pcx")}).out.find("24 bits"), std::string::npos);
}

// --grey writes the luma of each pixel and keeps all 256 levels.
TEST_F(FormatsCli, GreyIsLumaWithEveryLevel) {
  Rgb image{256, 64, {}};
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 256; ++x) {
      image.pixels.insert(image.pixels.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(x),
                                               static_cast<uint8_t>((x + y * 4) & 255)});
    }
  }
  const std::string in = put("colour.ppm", ppm(image));
  for (const char* out : {"g.pcx", "g.png", "g.tif"}) {
    SCOPED_TRACE(out);
    RunResult r = run_tool({"convert", in, "--grey", "-o", dir_.file(out)});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string png = dir_.file(std::string(out) + ".png");
    r = run_tool({"convert", dir_.file(out), "-o", png});
    ASSERT_EQ(r.status, 0) << describe(r);
    const Rgb back = read_png_rgb(png);
    ASSERT_EQ(back.pixels.size(), image.pixels.size());
    std::set<uint8_t> levels;
    bool luma = true;
    for (size_t i = 0; i < back.pixels.size(); i += 3) {
      const uint8_t y = pcxtool::luma(image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]);
      luma = luma && back.pixels[i] == y && back.pixels[i + 1] == y && back.pixels[i + 2] == y;
      levels.insert(back.pixels[i]);
    }
    EXPECT_TRUE(luma);
    EXPECT_GE(levels.size(), 250u);
  }
}

// "-" as output writes to standard output in the format --to or a prefix names; "-" as input
// (with or without a prefix) reads standard input.
TEST_F(FormatsCli, PipesInAndOut) {
  const Rgb image = host_tests::test_picture(24, 20);
  const std::string in = put("in.ppm", ppm(image));
  const std::string tool = host_tests::tool_path();
  struct Case {
    std::string write;  // how the first pcxtool writes to the pipe
    std::string magic;  // the first bytes expected
    std::string read;   // how the second pcxtool names its input
  };
  const std::vector<Case> cases = {
      {"-o - --to pcx", std::string("\x0a\x05", 2), "-"},
      {"-o pcx:-", std::string("\x0a\x05", 2), "pcx:-"},
      {"-o dcx:-", "\xb1\x68\xde\x3a", "-"},
      {"-o PNG:-", "\x89PNG", "png:-"},
      {"-o tiff:-", "II*", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    const std::string piped = dir_.file("piped");
    const std::string back = dir_.file("back.png");
    RunResult r = host_tests::run_program({"/bin/sh", "-c",
                                           "'" + tool + "' convert '" + in + "' " + c.write +
                                               " | tee '" + piped + "' | '" + tool + "' convert " +
                                               c.read + " -o '" + back + "'"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(piped).size() >= c.magic.size() &&
                  std::memcmp(read_file(piped).data(), c.magic.data(), c.magic.size()) == 0,
              true);
    EXPECT_TRUE(read_png_rgb(back).pixels == image.pixels);
  }
  RunResult r = run_tool({"convert", in, "-o", "-"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("needs its format: --to pcx|dcx|png|tiff"), std::string::npos) << r.err;
  r = run_tool({"convert", in, in, "-o", "png:-"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("2 pages do not fit one PNG on standard output"), std::string::npos)
      << r.err;
}

// A BMP input in info, convert, a pipe, a batch and append: the pixels come through each.
TEST_F(FormatsCli, BmpInEveryCommand) {
  const Rgb image = host_tests::test_picture(33, 17);
  const uint32_t none[4] = {};
  std::vector<uint8_t> bmp = bmp_craft::headers(40, 33, 17, 24, 0, none, {});
  for (uint32_t y = image.height; y-- > 0;) {  // bottom row first
    const size_t start = bmp.size();
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = &image.pixels[(size_t{y} * image.width + x) * 3];
      bmp.insert(bmp.end(), {p[2], p[1], p[0]});
    }
    bmp.resize(start + (bmp.size() - start + 3) / 4 * 4, 0);
  }
  const std::string in = put("in.bmp", bmp_craft::finish(bmp));
  put("second.bmp", read_file(in));
  RunResult r = run_tool({"info", in});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("in.bmp: BMP 33x17, 24 bits, 1 page"), std::string::npos) << r.out;
  const std::string tool = host_tests::tool_path();
  mkdir(dir_.file("out").c_str(), 0755);
  const std::vector<std::vector<std::string>> runs = {
      {"convert", in, "-o", dir_.file("a.png")},
      {"/bin/sh", "-c",
       "cat '" + in + "' | '" + tool + "' convert - -o pcx:- | '" + tool + "' convert - -o '" +
           dir_.file("b.png") + "'"},
      {"convert", "--to", "png", "-O", dir_.file("out"), in, dir_.file("second.bmp")},
      {"append", dir_.file("d.dcx"), in},
      {"convert", dir_.file("d.dcx"), "-o", dir_.file("d.png")},
  };
  for (const std::vector<std::string>& args : runs) {
    r = args[0] == "/bin/sh" ? host_tests::run_program(args) : run_tool(args);
    ASSERT_EQ(r.status, 0) << describe(r);
  }
  for (const char* out : {"a.png", "b.png", "out/in.png", "out/second.png", "d.png"}) {
    EXPECT_TRUE(read_png_rgb(dir_.file(out)).pixels == image.pixels) << out;
  }
  // Transparency goes into a PNG as it does from a PNG.
  bmp_craft::Picture clear;
  const bmp_craft::Layout& alpha = bmp_craft::kLayouts[std::size(bmp_craft::kLayouts) - 1];
  ASSERT_NE(alpha.masks[3], 0u);
  const std::string see = put("see.bmp", bmp_craft::file(alpha, 7, 3, &clear));
  r = run_tool({"convert", see, "-o", dir_.file("see.png")});
  ASSERT_EQ(r.status, 0) << describe(r);
  uint32_t width = 0;
  EXPECT_EQ(read_png_rgba(dir_.file("see.png"), &width), clear.rgba);
}

// Several pages: a %d pattern writes one file a page in every format; a multi-page TIFF keeps
// each page in the smallest kind, fax pages as CCITT G4.
TEST_F(FormatsCli, PagesToTiffAndOneFileAPage) {
  const Rgb fax = picture_of(80, 60, 2, false);
  const Rgb colour = host_tests::test_picture(40, 30);
  const std::string a = put("fax.ppm", ppm(fax));
  const std::string b = put("colour.ppm", ppm(colour));
  const std::string dcx = dir_.file("doc.dcx");
  ASSERT_EQ(run_tool({"convert", a, b, "-o", dcx, "--bits", "24"}).status, 0);
  const std::string tif = dir_.file("doc.tif");
  RunResult r = run_tool({"convert", dcx, "-o", tif});
  ASSERT_EQ(r.status, 0) << describe(r);
#if PCXTOOL_HAVE_TIFF
  TIFF* t = TIFFOpen(tif.c_str(), "r");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(t), 2);
  uint16_t compression = 0;
  uint16_t bits = 0;
  TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
  EXPECT_EQ(bits, 1);
  TIFFClose(t);
#endif
  // Back to DCX, and out one page a file.
  ASSERT_EQ(run_tool({"convert", tif, "-o", dir_.file("again.dcx")}).status, 0);
  for (const char* pattern : {"p-%d.pcx", "p-%d.tif", "p-%d.png"}) {
    SCOPED_TRACE(pattern);
    r = run_tool({"extract", dir_.file("again.dcx"), "-o", dir_.file(pattern)});
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string name = pattern;
    const std::string ext = name.substr(name.size() - 4);
    for (int page = 1; page <= 2; ++page) {
      const std::string file = dir_.file("p-" + std::to_string(page) + ext);
      ASSERT_TRUE(file_exists(file)) << file;
      const std::string png = file + ".png";
      ASSERT_EQ(run_tool({"convert", file, "-o", png}).status, 0);
      EXPECT_TRUE(read_png_rgb(png).pixels == (page == 1 ? fax : colour).pixels);
    }
  }
  EXPECT_FALSE(file_exists(dir_.file("p-%d.pcx")));
}

// Transparency: flattened onto --background for outputs without alpha; the fourth plane of a
// 4-plane PCX becomes PNG alpha.
TEST_F(FormatsCli, TransparencyFlattensOrBecomesAlpha) {
  // A PAM with alpha: an opaque red pixel, a transparent one, a half-covered green one.
  const std::string head =
      "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  std::vector<uint8_t> pam(head.begin(), head.end());
  pam.insert(pam.end(), {255, 0, 0, 255, 9, 9, 9, 0, 0, 255, 0, 128});
  const std::string in = put("a.pam", pam);
  struct Case {
    std::vector<std::string> options;
    std::vector<uint8_t> pixels;
  };
  const std::vector<Case> cases = {
      {{}, {255, 0, 0, 255, 255, 255, 127, 255, 127}},
      {{"--background", "black"}, {255, 0, 0, 0, 0, 0, 0, 128, 0}},
      {{"--background", "#0000ff"}, {255, 0, 0, 0, 0, 255, 0, 128, 127}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
    std::vector<std::string> args = {"convert", in, "-o", dir_.file("f.pcx")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_EQ(run_tool({"convert", dir_.file("f.pcx"), "-o", dir_.file("f.png")}).status, 0);
    EXPECT_EQ(read_png_rgb(dir_.file("f.png")).pixels, c.pixels);
  }
  EXPECT_EQ(run_tool({"convert", in, "-o", dir_.file("x.pcx"), "--background", "nope"}).status, 2);

  const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 0, 255, 0, 10, 200, 30, 128, 1, 2, 3, 4};
  const std::string four = put("four.pcx", pcx_rgba(2, 2, rgba));
  RunResult r = run_tool({"info", four});
  EXPECT_NE(r.out.find("PCX 2x2, 32 bits"), std::string::npos) << describe(r);
  r = run_tool({"convert", four, "-o", dir_.file("four.png")});
  ASSERT_EQ(r.status, 0) << describe(r);
  uint32_t width = 0;
  EXPECT_EQ(read_png_rgba(dir_.file("four.png"), &width), rgba);
  r = run_tool({"convert", four, "-o", dir_.file("flat.png"), "--to", "pcx"});
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_EQ(run_tool({"convert", dir_.file("flat.png"), "-o", dir_.file("flat2.png")}).status, 0);
  // Flattened on white: the transparent blue pixel is white.
  EXPECT_EQ(read_png_rgb(dir_.file("flat2.png")).pixels[3], 255);
}

// Transparent PNG inputs of every kind (an alpha channel, or tRNS in grey, palette and RGB
// files), and a 4-plane PCX: a PNG output keeps their alpha unless --background is given, when
// it is flattened onto it; a PCX output is flattened onto --background, white by default.
TEST_F(FormatsCli, PngTransparencyIsKeptInPngAndFlattenedOntoTheBackground) {
  using host_tests::RawPng;
  struct Input {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<uint8_t> rgba;  // 4 pixels as the input means them
  };
  auto png_file = [&](const RawPng& raw) {
    host_tests::write_raw_png(dir_.file("raw.png"), raw);
    return read_file(dir_.file("raw.png"));
  };
  RawPng grey{4, 1, PNG_COLOR_TYPE_GRAY, 8, false, {0, 100, 200, 100}, {}, {0, 100}};
  RawPng palette{4,
                 1,
                 PNG_COLOR_TYPE_PALETTE,
                 8,
                 false,
                 {0, 1, 2, 0},
                 {255, 0, 0, 0, 255, 0, 0, 0, 255},
                 {255, 0, 128}};
  RawPng rgb{4,
             1,
             PNG_COLOR_TYPE_RGB,
             8,
             false,
             {10, 20, 30, 1, 2, 3, 200, 100, 50, 1, 2, 3},
             {},
             {0, 1, 0, 2, 0, 3}};
  const std::vector<uint8_t> rgba_pixels = {255, 0, 0, 255, 9, 9, 9, 0, 0, 255, 0, 128, 1, 2, 3, 4};
  RawPng rgba{4, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, rgba_pixels, {}, {}};
  RawPng interlaced = rgba;
  interlaced.interlaced = true;
  const std::vector<Input> inputs = {
      {"grey tRNS",
       png_file(grey),
       {0, 0, 0, 255, 100, 100, 100, 0, 200, 200, 200, 255, 100, 100, 100, 0}},
      {"palette tRNS",
       png_file(palette),
       {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128, 255, 0, 0, 255}},
      {"RGB tRNS", png_file(rgb), {10, 20, 30, 255, 1, 2, 3, 0, 200, 100, 50, 255, 1, 2, 3, 0}},
      {"RGBA", png_file(rgba), rgba_pixels},
      {"RGBA interlaced", png_file(interlaced), rgba_pixels},
      {"4-plane PCX", pcx_rgba(4, 1, rgba_pixels), rgba_pixels},
  };
  auto flat = [](const std::vector<uint8_t>& px, std::vector<uint8_t> bg) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < px.size(); i += 4) {
      for (int c = 0; c < 3; ++c) {
        out.push_back(
            static_cast<uint8_t>((px[i + c] * px[i + 3] + bg[c] * (255 - px[i + 3]) + 127) / 255));
      }
    }
    return out;
  };
  struct Case {
    const char* output;
    std::vector<std::string> options;
    std::vector<uint8_t> background;  // empty: the alpha is kept
  };
  const std::vector<Case> cases = {
      {"out.png", {}, {}},
      {"out.png", {"--background", "black"}, {0, 0, 0}},
      {"out.png", {"--background", "white"}, {255, 255, 255}},
      {"out.pcx", {}, {255, 255, 255}},
      {"out.pcx", {"--background", "#0000ff"}, {0, 0, 255}},
  };
  for (const Input& in : inputs) {
    const std::string source = put("in", in.file);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(in.name) + " to " + c.output +
                   (c.options.empty() ? "" : " " + c.options[1]));
      const std::string out = dir_.file(c.output);
      std::vector<std::string> args = {"convert", source, "-o", out, "--force"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const RunResult r = run_tool(args);
      ASSERT_EQ(r.status, 0) << describe(r);
      if (c.background.empty()) {
        uint32_t width = 0;
        EXPECT_EQ(read_png_rgba(out, &width), in.rgba);
        continue;
      }
      std::string png = out;
      if (c.output != std::string("out.png")) {
        png = dir_.file("back.png");
        ASSERT_EQ(run_tool({"convert", out, "-o", png, "--force"}).status, 0);
      }
      EXPECT_EQ(png_kind(png).second & PNG_COLOR_MASK_ALPHA, 0) << "no alpha channel";
      EXPECT_EQ(read_png_rgb(png).pixels, flat(in.rgba, c.background));
    }
  }
}

// info: every page of a DCX whose pages differ, the headers' fields with --verbose, all of
// them in JSON; global options before the command.
TEST_F(FormatsCli, InfoTellsEveryPage) {
  const std::string a = put("a.ppm", ppm(picture_of(20, 10, 5, false)));
  const std::string b = put("b.ppm", ppm(picture_of(30, 12, 2, false)));
  const std::string many = put("many.ppm", ppm(picture_of(64, 40, 1000, false)));
  const std::string dcx = dir_.file("doc.dcx");
  ASSERT_EQ(run_tool({"convert", a, b, "-o", dcx, "--dpi", "200"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // parts of the output, in order
  };
  const std::vector<Case> cases = {
      {{"info", dcx},
       {": DCX 20x10, 4 bits, 2 pages", "\n  page 1: 20x10, 4 bits (1 x 4 planes), 16-colour",
        "\n  page 2: 30x12, 4 bits"}},
      {{"--quiet", "info", "-v", dcx},
       {"page 1: 20x10, 4 bits (1 x 4 planes), 16-colour palette, 5 colours, 200x200 dpi, "
        "version 5, run-length compression",
        "page 2: 30x12, 4 bits (1 x 4 planes), 16-colour palette, 2 colours"}},
      {{"--module", PCX_BIN_DIR "/libpcxfilter.so", "info", "--json", "--verbose", dcx},
       {"\"pages\": 2",
        "\"page_list\": [{\"width\": 20, \"height\": 10, \"bits_per_pixel\": 4, "
        "\"planes\": 4, \"bits_per_plane\": 1, \"colour\": \"16-colour palette\", \"alpha\": "
        "false, \"colours\": 5, \"x_dpi\": 200, \"y_dpi\": 200, \"version\": 5, \"encoding\": 1",
        "{\"width\": 30, \"height\": 12"}},
      {{"info", "-v", a}, {": PNM 20x10, 24 bits, 1 page", "page 1: 20x10, 24 bits", "5 colours"}},
      // Past 256 the count stops: JSON says so in a string no script takes for a number.
      {{"info", "-v", many}, {"page 1: 64x40, 24 bits", ", more than 256 colours"}},
      {{"info", "--json", "-v", many}, {"\"alpha\": false, \"colours\": \"more than 256\", "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = run_tool(c.args);
    ASSERT_EQ(r.status, 0) << describe(r);
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = r.out.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
    }
  }
  // Pages alike print one line, as before.
  ASSERT_EQ(run_tool({"convert", a, a, "-o", dcx}).status, 0);
  const RunResult r = run_tool({"info", dcx});
  EXPECT_EQ(r.out.find("page 1"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Page facts come from libpcx, which reads a page table of any length: `info -v` lists every
// page of a 1,100-page DCX with its palette's kind, and page 1,050 of 8 bits in 4 planes keeps
// its transparency when it becomes a PNG.
TEST_F(FormatsCli, EveryPageOfALongDcxIsListedAndKeepsItsAlpha) {
  const uint32_t count = 1100;
  std::vector<std::vector<uint8_t>> pages;
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> rgba(8 * 4 * 4);
    for (size_t k = 0; k < rgba.size(); ++k) {
      rgba[k] = k % 4 == 3 ? static_cast<uint8_t>(k / 4 * 7 + i % 3) : static_cast<uint8_t>(k);
    }
    pages.push_back(i == 3 ? pcx_oracle::page(pcx_oracle::Header().size(8, 2).layout(1, 1, 2),
                                              {{0xF0, 0}, {0x0F, 0}})
                           : pcx_rgba(8, 4, rgba));
  }
  const std::string dcx = put("long.dcx", pcx_oracle::dcx(pages));
  RunResult r = run_tool({"--quiet", "info", "-v", dcx});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("\n  page 1100: 8x4, 32 bits (8 x 4 planes), RGBA"), std::string::npos);
  EXPECT_NE(r.out.find("\n  page 4: 8x2, 1 bit (1 x 1 plane), bilevel"), std::string::npos);
  EXPECT_NE(r.out.find("palette: black and white"), std::string::npos);
  r = run_tool({"info", "--json", dcx});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("\"palette\": \"black-white\""), std::string::npos);
  EXPECT_NE(r.out.find("\"palette\": \"none\""), std::string::npos);

  const std::string png = dir_.file("page-1050.png");
  r = run_tool({"--quiet", "extract", dcx, "--pages", "1050", "-o", png});
  ASSERT_EQ(r.status, 0) << describe(r);
  uint32_t width = 0;
  const std::vector<uint8_t> px = read_png_rgba(png, &width);
  ASSERT_EQ(px.size(), 8u * 4 * 4);
  for (size_t k = 3; k < px.size(); k += 4) {
    EXPECT_EQ(px[k], static_cast<uint8_t>(k / 4 * 7 + 1049 % 3)) << "pixel " << k / 4;
  }
}

TEST_F(FormatsCli, InfoTellsThePalettesKind) {
  struct Case {
    uint8_t bits, planes;
    std::string palette;
  };
  const Case cases[] = {{1, 1, "palette: black and white"},
                        {1, 4, "palette: header colour map"},
                        {8, 1, "palette: 256-colour trailer"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.palette);
    pcx_oracle::Header h;
    const uint16_t bpl = c.bits == 8 ? 4 : 2;
    h.size(4, 1).layout(c.bits, c.planes, bpl);
    std::vector<uint8_t> line(size_t{bpl} * c.planes, 0);
    std::vector<uint8_t> trailer;
    if (c.bits == 8) trailer = pcx_oracle::trailer(12, std::vector<uint8_t>(768, 9));
    const std::string file = put("p.pcx", pcx_oracle::page(h, {line}, trailer));
    const RunResult r = run_tool({"--quiet", "info", "-v", file});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find(c.palette), std::string::npos) << r.out;
  }
}

}  // namespace
