// End-to-end tests: the built pcxtool binary, loading the built module, on real and made files.
#include <dirent.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "support/test_support.h"
#include "tool_support.h"

namespace {

using host_tests::describe;
using host_tests::list_dir;
using host_tests::read_png_rgb;
using host_tests::Rgb;
using host_tests::run_tool;
using host_tests::RunResult;
using testing_support::TempDir;

// The corpus files by kind, from its manifest.
std::vector<std::pair<std::string, std::string>> corpus_files() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& row : testing_support::corpus_manifest()) {
    files.emplace_back(row.at("file"), row.at("kind"));
  }
  return files;
}

uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class Pcxtool : public ::testing::Test {
 protected:
  std::string png(const std::string& name, uint32_t w, uint32_t h) {
    const std::string path = dir_.file(name);
    host_tests::write_png_rgb(path, host_tests::test_picture(w, h));
    return path;
  }
  TempDir dir_;
};

// --- the corpus ---------------------------------------------------------------------------

TEST_F(Pcxtool, InfoOnEveryCorpusFileAnswersCleanly) {
  PCX_SKIP_WITHOUT_CORPUS();
  const auto files = corpus_files();
  ASSERT_GT(files.size(), 50u);
  for (const auto& [name, kind] : files) {
    const std::string path = testing_support::corpus_dir() + "/" + name;
    const RunResult r = run_tool({"info", path});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << name << "\n" << describe(r);
    if (r.status == 0) {
      EXPECT_EQ(r.out.rfind(path + ": ", 0), 0u) << name << "\n" << describe(r);
      if (kind == "pcx" || kind == "dcx") {
        std::string format = kind == "pcx" ? "PCX" : "DCX";
        EXPECT_NE(r.out.find(": " + format + " "), std::string::npos) << describe(r);
      }
    } else {
      EXPECT_NE(r.err.find(path), std::string::npos) << describe(r);
    }
  }
}

TEST_F(Pcxtool, ConvertsEveryDecodableCorpusFileToPngOfTheProbedSize) {
  PCX_SKIP_WITHOUT_CORPUS();
  int converted = 0;
  for (const auto& [name, kind] : corpus_files()) {
    if (kind != "pcx" && kind != "dcx") continue;
    const std::string path = testing_support::corpus_dir() + "/" + name;
    const RunResult info = run_tool({"info", "--json", path});
    const std::string out = dir_.file("page-%d.png");
    const RunResult r = run_tool({"convert", path, "-o", out});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << name << "\n" << describe(r);
    if (r.status != 0) {
      EXPECT_NE(r.err.find(path), std::string::npos) << describe(r);
      EXPECT_TRUE(list_dir(dir_.path()).empty()) << name << " left files behind";
      continue;
    }
    ++converted;
    const Rgb first = read_png_rgb(dir_.file("page-1.png"));
    EXPECT_NE(info.out.find("\"width\": " + std::to_string(first.width) + ","), std::string::npos)
        << name << " " << info.out;
    EXPECT_NE(info.out.find("\"height\": " + std::to_string(first.height) + ","), std::string::npos)
        << name << " " << info.out;
    for (const std::string& f : list_dir(dir_.path())) unlink(dir_.file(f).c_str());
  }
  EXPECT_GT(converted, 40);
}

// Where the corpus ships a reference decoding, the PNG the tool writes has the same pixels.
TEST_F(Pcxtool, CorpusFilesMatchTheirReferenceDecodings) {
  PCX_SKIP_WITHOUT_CORPUS();
  const std::pair<const char*, const char*> pairs[] = {
      {"kimageformats/16color.pcx", "kimageformats/16color.png"},
      {"kimageformats/bw.pcx", "kimageformats/bw.png"},
      {"kimageformats/indexed4.pcx", "kimageformats/indexed4.png"},
      {"kimageformats/indexed8.pcx", "kimageformats/indexed8.png"},
      {"kimageformats/mono.pcx", "kimageformats/mono.png"},
      {"kimageformats/rgb-gimp-2.8.10.pcx", "kimageformats/rgb-gimp-2.8.10.png"},
      {"pcx-crate/tiny.pcx", "pcx-crate/tiny.png"},
      {"image-rs/256-palette.pcx", "image-rs/256-palette.pcx.7308a650.png"},
      {"commons-imaging/Oregon Scientific DS6639 - DSC_0307 - small.dcx",
       "commons-imaging/Oregon Scientific DS6639 - DSC_0307 - small.png"},
  };
  for (const auto& [pcx, ref] : pairs) {
    const std::string out = dir_.file("out.png");
    const RunResult r = run_tool({"convert", testing_support::corpus_dir() + "/" + pcx, "-o", out});
    ASSERT_EQ(r.status, 0) << pcx << "\n" << describe(r);
    const Rgb got = read_png_rgb(out);
    const Rgb want = read_png_rgb(testing_support::corpus_dir() + "/" + ref);
    ASSERT_EQ(got.width, want.width) << pcx;
    ASSERT_EQ(got.height, want.height) << pcx;
    EXPECT_TRUE(got.pixels == want.pixels) << pcx;
  }
}

// --- PNG inputs of every colour type --------------------------------------------------------

struct PngCase {
  const char* name;
  int colour_type;
  int bit_depth;
  bool interlaced;
  bool with_trns;
};

// Builds a 7x5 PNG of the given kind and the RGB values a reader must see (alpha on white).
host_tests::RawPng make_png(const PngCase& c, std::vector<uint8_t>* expected) {
  host_tests::RawPng png;
  png.width = 7;
  png.height = 5;
  png.colour_type = c.colour_type;
  png.bit_depth = c.bit_depth;
  png.interlaced = c.interlaced;
  const int channels = c.colour_type == PNG_COLOR_TYPE_GRAY         ? 1
                       : c.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : c.colour_type == PNG_COLOR_TYPE_RGB        ? 3
                       : c.colour_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                                                    : 1;
  const int max = (1 << c.bit_depth) - 1;
  const size_t stride = (size_t{png.width} * channels * c.bit_depth + 7) / 8;
  png.rows.assign(stride * png.height, 0);
  if (c.colour_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i <= max; ++i) {
      png.palette.push_back(static_cast<uint8_t>(i * 37));
      png.palette.push_back(static_cast<uint8_t>(255 - i * 11));
      png.palette.push_back(static_cast<uint8_t>(i * 5 + 3));
      if (c.with_trns) png.trns.push_back(static_cast<uint8_t>(i == 1 ? 0 : i == 2 ? 128 : 255));
    }
  }
  auto put = [&](uint32_t x, uint32_t y, int ch, int value) {
    const size_t bit = (size_t{x} * channels + ch) * c.bit_depth;
    uint8_t* row = &png.rows[y * stride];
    if (c.bit_depth == 16) {
      row[bit / 8] = static_cast<uint8_t>(value >> 8);
      row[bit / 8 + 1] = static_cast<uint8_t>(value);
    } else {
      const int shift = 8 - c.bit_depth - static_cast<int>(bit % 8);
      row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | value << shift);
    }
  };
  // An 8-bit sample value stored at the file's depth; 16-bit samples are v * 257, so that
  // scaling back to 8 bits is exact.
  auto stored = [&](int v8) { return c.bit_depth == 16 ? v8 * 257 : v8 * max / 255; };
  auto seen = [&](int v8) { return c.bit_depth >= 8 ? v8 : (v8 * max / 255) * 255 / max; };
  auto on_white = [](int v, int a) {
    return static_cast<uint8_t>(std::lround((v * a + 255.0 * (255 - a)) / 255.0));
  };
  expected->clear();
  if (c.with_trns && c.colour_type == PNG_COLOR_TYPE_GRAY) {
    png.trns = {0, 0};  // grey 0 is transparent
  }
  for (uint32_t y = 0; y < png.height; ++y) {
    for (uint32_t x = 0; x < png.width; ++x) {
      const int r = static_cast<int>((x * 40 + y * 3) % 256);
      const int g = static_cast<int>((y * 60 + 10) % 256);
      const int b = static_cast<int>((x * y * 13) % 256);
      const int a = static_cast<int>((x * 50 + y * 7) % 256);
      int er = 0, eg = 0, eb = 0;
      switch (c.colour_type) {
        case PNG_COLOR_TYPE_PALETTE: {
          const int i = static_cast<int>((x + y * 3) % (max + 1));
          put(x, y, 0, i);
          const int pa = c.with_trns ? png.trns[i] : 255;
          er = on_white(png.palette[i * 3], pa);
          eg = on_white(png.palette[i * 3 + 1], pa);
          eb = on_white(png.palette[i * 3 + 2], pa);
          break;
        }
        case PNG_COLOR_TYPE_GRAY: {
          put(x, y, 0, stored(r));
          er = eg = eb = seen(r);
          if (c.with_trns && stored(r) == 0) er = eg = eb = 255;
          break;
        }
        case PNG_COLOR_TYPE_GRAY_ALPHA:
          put(x, y, 0, stored(r));
          put(x, y, 1, stored(a));
          er = eg = eb = on_white(r, a);
          break;
        case PNG_COLOR_TYPE_RGB:
          put(x, y, 0, stored(r));
          put(x, y, 1, stored(g));
          put(x, y, 2, stored(b));
          er = r, eg = g, eb = b;
          break;
        default:
          put(x, y, 0, stored(r));
          put(x, y, 1, stored(g));
          put(x, y, 2, stored(b));
          put(x, y, 3, stored(a));
          er = on_white(r, a), eg = on_white(g, a), eb = on_white(b, a);
          break;
      }
      expected->insert(expected->end(), {static_cast<uint8_t>(er), static_cast<uint8_t>(eg),
                                         static_cast<uint8_t>(eb)});
    }
  }
  return png;
}

TEST_F(Pcxtool, PngInputsOfEveryColourTypeRoundTripThrough24BitPcx) {
  const PngCase cases[] = {
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false},
      {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, false},
      {"grey4", PNG_COLOR_TYPE_GRAY, 4, false, false},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, false},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, false},
      {"grey8-trns", PNG_COLOR_TYPE_GRAY, 8, false, true},
      {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
      {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
      {"rgb8-interlaced", PNG_COLOR_TYPE_RGB, 8, true, false},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
      {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
      {"rgba16-interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false},
      {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false, false},
      {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false, false},
      {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false, false},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false, false},
      {"palette8-trns", PNG_COLOR_TYPE_PALETTE, 8, false, true},
  };
  for (const PngCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> expected;
    const std::string in = dir_.file(std::string(c.name) + ".png");
    host_tests::write_raw_png(in, make_png(c, &expected));
    const std::string pcx = dir_.file(std::string(c.name) + ".pcx");
    const std::string back = dir_.file(std::string(c.name) + "-back.png");
    RunResult r = run_tool({"convert", in, "-o", pcx, "--bits", "24"});
    ASSERT_EQ(r.status, 0) << describe(r);
    r = run_tool({"convert", pcx, "-o", back});
    ASSERT_EQ(r.status, 0) << describe(r);
    const Rgb got = read_png_rgb(back);
    ASSERT_EQ(got.width, 7u);
    ASSERT_EQ(got.height, 5u);
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_NEAR(got.pixels[i], expected[i], 1) << "byte " << i;
    }
  }
}

TEST_F(Pcxtool, DamagedPngIsRefusedWithItsName) {
  const std::string in = png("whole.png", 40, 30);
  std::vector<uint8_t> bytes = testing_support::read_file(in);
  bytes.resize(bytes.size() / 2);
  const std::string cut = dir_.file("cut.png");
  testing_support::write_file(cut, bytes);
  const RunResult r = run_tool({"convert", cut, "-o", dir_.file("out.pcx")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find(cut + ": damaged PNG file"), std::string::npos) << describe(r);
  EXPECT_FALSE(testing_support::file_exists(dir_.file("out.pcx")));
}

// --- outputs --------------------------------------------------------------------------------

TEST_F(Pcxtool, WritesEachDepthAndReadsItBack) {
  const std::string in = png("in.png", 64, 48);
  const Rgb source = read_png_rgb(in);
  for (const char* bits : {"1", "4", "8", "24"}) {
    const std::string out = dir_.file(std::string("d") + bits + ".pcx");
    RunResult r = run_tool({"convert", in, "-o", out, "--bits", bits});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.out.empty() && r.err.empty()) << "quiet by default: " << describe(r);
    r = run_tool({"info", out});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, out + ": PCX 64x48, " + bits + (std::string(bits) == "1" ? " bit" : " bits") +
                         ", 1 page, " + std::to_string(testing_support::read_file(out).size()) +
                         " bytes\n");
  }
  // 24 bits keep every pixel.
  RunResult r = run_tool({"convert", dir_.file("d24.pcx"), "-o", dir_.file("d24.png")});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(read_png_rgb(dir_.file("d24.png")).pixels == source.pixels);
  // Grey output holds only grey pixels.
  r = run_tool({"convert", in, "-o", dir_.file("g.pcx"), "--grey", "--no-dither", "--effort", "3"});
  ASSERT_EQ(r.status, 0) << describe(r);
  r = run_tool({"convert", dir_.file("g.pcx"), "-o", dir_.file("g.png")});
  ASSERT_EQ(r.status, 0) << describe(r);
  const Rgb grey = read_png_rgb(dir_.file("g.png"));
  for (size_t i = 0; i < grey.pixels.size(); i += 3) {
    ASSERT_TRUE(grey.pixels[i] == grey.pixels[i + 1] && grey.pixels[i] == grey.pixels[i + 2]);
  }
  // --gray is the same option under its other spelling: the same file.
  r = run_tool(
      {"convert", in, "-o", dir_.file("g2.pcx"), "--gray", "--no-dither", "--effort", "3"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(testing_support::read_file(dir_.file("g2.pcx")),
            testing_support::read_file(dir_.file("g.pcx")));
}

TEST_F(Pcxtool, StoresTheResolutionGiven) {
  const std::string in = png("in.png", 16, 16);
  const std::string out = dir_.file("out.pcx");
  const RunResult r = run_tool({"convert", in, "-o", out, "--dpi", "300,150"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::vector<uint8_t> bytes = testing_support::read_file(out);
  ASSERT_GE(bytes.size(), 128u);
  EXPECT_EQ(le16(bytes, 12), 300);
  EXPECT_EQ(le16(bytes, 14), 150);
}

TEST_F(Pcxtool, SeveralInputsOrPagesMakeADcxAndPagesCanBeChosen) {
  const std::string a = png("a.png", 20, 10);
  const std::string b = png("b.png", 30, 12);
  const std::string c = png("c.png", 40, 14);
  // Several pages under a .pcx name are refused: PCX holds one page.
  RunResult r = run_tool({"convert", a, b, c, "-o", dir_.file("all.pcx")});
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_NE(r.err.find("3 pages do not fit one PCX file: write a DCX (" + dir_.file("all.dcx") +
                       ") or one PCX a page (" + dir_.file("all") + "-%d.pcx)"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(testing_support::file_exists(dir_.file("all.pcx")));
  r = run_tool({"convert", a, b, c, "-o", dir_.file("all.dcx"), "--bits", "24"});
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_EQ(rename(dir_.file("all.dcx").c_str(), dir_.file("all.pcx").c_str()), 0);
  r = run_tool({"info", dir_.file("all.pcx")});
  EXPECT_NE(r.out.find(": DCX 20x10, 24 bits, 3 pages"), std::string::npos) << describe(r);
  // One page with --dcx is still a DCX file.
  r = run_tool({"convert", a, "-o", dir_.file("one.dcx"), "--bits", "24"});
  ASSERT_EQ(r.status, 0) << describe(r);
  r = run_tool({"info", dir_.file("one.dcx")});
  EXPECT_NE(r.out.find(": DCX 20x10, 24 bits, 1 page"), std::string::npos) << describe(r);
  // --pages picks pages across the inputs, in the order given.
  r = run_tool({"convert", dir_.file("all.pcx"), a, "--pages", "3,4", "-o", dir_.file("two.dcx"),
                "--bits", "24"});
  ASSERT_EQ(r.status, 0) << describe(r);
  r = run_tool({"info", dir_.file("two.dcx")});
  EXPECT_NE(r.out.find(": DCX 40x14, 24 bits, 2 pages"), std::string::npos) << describe(r);
  r = run_tool(
      {"convert", dir_.file("all.pcx"), "--pages", "2", "-o", dir_.file("p2.pcx"), "--bits", "24"});
  ASSERT_EQ(r.status, 0) << describe(r);
  r = run_tool({"info", dir_.file("p2.pcx")});
  EXPECT_NE(r.out.find(": PCX 30x12, 24 bits, 1 page"), std::string::npos) << describe(r);
  // A page beyond the end is refused.
  r = run_tool({"convert", dir_.file("all.pcx"), "--pages", "2-5", "-o", dir_.file("x.pcx")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("page 5 asked for, but there are 3 pages"), std::string::npos) << r.err;
  EXPECT_FALSE(testing_support::file_exists(dir_.file("x.pcx")));
}

TEST_F(Pcxtool, ExtractWritesOnePngAPageByPatternOrSuffix) {
  const std::string a = png("a.png", 20, 10);
  const std::string b = png("b.png", 30, 12);
  const std::string c = png("c.png", 40, 14);
  const std::string dcx = dir_.file("all.dcx");
  ASSERT_EQ(run_tool({"convert", a, b, c, "-o", dcx}).status, 0);
  RunResult r = run_tool({"extract", dcx, "--pages", "2-3", "-o", dir_.file("page-%02d.png")});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(read_png_rgb(dir_.file("page-02.png")).pixels == read_png_rgb(b).pixels);
  EXPECT_TRUE(read_png_rgb(dir_.file("page-03.png")).pixels == read_png_rgb(c).pixels);
  EXPECT_FALSE(testing_support::file_exists(dir_.file("page-01.png")));
  r = run_tool({"extract", dcx, "-o", dir_.file("out.png")});
  ASSERT_EQ(r.status, 0) << describe(r);
  for (const char* n : {"out-1.png", "out-2.png", "out-3.png"}) {
    EXPECT_TRUE(testing_support::file_exists(dir_.file(n))) << n;
  }
  EXPECT_FALSE(testing_support::file_exists(dir_.file("out.png")));
  // One page and a plain name: exactly that name.
  r = run_tool({"extract", dcx, "--pages", "1", "-o", dir_.file("first.png")});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(read_png_rgb(dir_.file("first.png")).pixels == read_png_rgb(a).pixels);
}

TEST_F(Pcxtool, AppendAddsPagesAndMakesADcx) {
  const std::string a = png("a.png", 20, 10);
  const std::string b = png("b.png", 30, 12);
  const std::string target = dir_.file("doc.pcx");
  ASSERT_EQ(run_tool({"convert", a, "-o", target, "--bits", "24"}).status, 0);
  RunResult r = run_tool({"append", target, b, a, "--bits", "24"});
  ASSERT_EQ(r.status, 0) << describe(r);
  r = run_tool({"info", target});
  EXPECT_NE(r.out.find(": DCX 20x10, 24 bits, 3 pages"), std::string::npos) << describe(r);
  r = run_tool({"extract", target, "--pages", "2", "-o", dir_.file("p2.png")});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(read_png_rgb(dir_.file("p2.png")).pixels == read_png_rgb(b).pixels);
  // A missing target is created.
  r = run_tool({"append", dir_.file("new.dcx"), a, "--bits", "24"});
  ASSERT_EQ(r.status, 0) << describe(r);
  r = run_tool({"info", dir_.file("new.dcx")});
  EXPECT_NE(r.out.find(": DCX 20x10, 24 bits, 1 page"), std::string::npos) << describe(r);
  // A target that is not PCX or DCX is refused and left alone.
  const std::vector<uint8_t> before = testing_support::read_file(a);
  r = run_tool({"append", a, b});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find(a + ": is a PNG file"), std::string::npos) << r.err;
  EXPECT_EQ(testing_support::read_file(a), before);
}

TEST_F(Pcxtool, InfoPrintsJson) {
  const std::string a = png("a\"q.png", 20, 10);
  const std::string pcx = dir_.file("a.pcx");
  ASSERT_EQ(run_tool({"convert", a, "-o", pcx, "--bits", "8"}).status, 0);
  const RunResult r = run_tool({"info", "--json", pcx, a, dir_.file("missing.pcx")});
  EXPECT_EQ(r.status, 1) << describe(r);
  const std::string size = std::to_string(testing_support::read_file(pcx).size());
  EXPECT_NE(r.out.find("{\"file\": \"" + pcx +
                       "\", \"format\": \"PCX\", \"width\": 20, \"height\": 10, "
                       "\"bits_per_pixel\": 8, \"pages\": 1, \"bytes\": " +
                       size + ", \"page_list\": [{\"width\": 20, \"height\": 10"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("a\\\"q.png\", \"format\": \"PNG\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("missing.pcx\", \"error\": \"no such file\"}"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.front(), '[');
}

// --- failures and their messages ------------------------------------------------------------

TEST_F(Pcxtool, FailuresNameTheFileAndWhatWentWrong) {
  const std::string text = dir_.file("notes.pcx");
  testing_support::write_file(text, {'h', 'e', 'l', 'l', 'o', '\n'});
  const std::string a = png("a.png", 20, 10);
  mkdir(dir_.file("folder.pcx").c_str(), 0700);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"info", dir_.file("missing.pcx")}, dir_.file("missing.pcx") + ": no such file"},
      {{"convert", dir_.file("missing.pcx"), "-o", dir_.file("o.pcx")},
       dir_.file("missing.pcx") + ": no such file"},
      {{"info", text}, text + ": not a readable PCX file"},
      {{"info", dir_.path()}, dir_.path() + ": is a folder"},
      {{"convert", a, "-o", "/nonexistent-folder/out.pcx"},
       "/nonexistent-folder/out.pcx: cannot write: No such file or directory"},
      {{"convert", a, "-o", "/nonexistent-folder/out.png"},
       "/nonexistent-folder/out.png: cannot write: No such file or directory"},
      {{"convert", a, "-o", dir_.file("folder.pcx")},
       dir_.file("folder.pcx") + ": cannot write: it is a folder"},
      {{"info", "--module", dir_.file("nomodule.so"), a}, "cannot load the filter module"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_tool(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1] << "\n" << describe(r);
    EXPECT_NE(r.err.find("pcxtool: " + c.message), std::string::npos)
        << "want: " << c.message << "\n"
        << describe(r);
  }
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  testing_support::write_file(dir_.file("junk"), std::vector<uint8_t>(junk, junk + 8));
  const RunResult r = run_tool({"info", dir_.file("junk")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find(
          dir_.file("junk") +
          ": not an image file pcxtool reads (PCX, DCX, PNG, JPEG, TIFF, GIF, WebP, PNM or BMP)"),
      std::string::npos)
      << r.err;
}

TEST_F(Pcxtool, NamesTheDamagedPageOfADcx) {
  const std::string a = png("a.png", 200, 100);
  const std::string dcx = dir_.file("three.dcx");
  ASSERT_EQ(run_tool({"convert", a, a, a, "-o", dcx}).status, 0);
  std::vector<uint8_t> bytes = testing_support::read_file(dcx);
  const uint32_t second = le32(bytes, 8);
  ASSERT_GT(second, 0u);
  ASSERT_LT(second, bytes.size());
  bytes[second] = 9;  // not a PCX header
  const std::string bad = dir_.file("bad.dcx");
  testing_support::write_file(bad, bytes);
  RunResult r = run_tool({"convert", bad, "-o", dir_.file("out.dcx")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find(bad + ": page 2 of 3 is damaged"), std::string::npos) << describe(r);
  EXPECT_FALSE(testing_support::file_exists(dir_.file("out.dcx")));
  // A single image whose header is not a PCX header: the probe already refuses it.
  std::vector<uint8_t> single(bytes.begin() + second, bytes.begin() + le32(bytes, 12));
  testing_support::write_file(dir_.file("bad.pcx"), single);
  r = run_tool({"convert", dir_.file("bad.pcx"), "-o", dir_.file("out.png")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find(dir_.file("bad.pcx") + ": not a readable PCX file"), std::string::npos)
      << describe(r);
}

TEST_F(Pcxtool, RefusesImagesOverThePixelLimit) {
  const std::string a = png("a.png", 100, 100);
  const std::string pcx = dir_.file("a.pcx");
  ASSERT_EQ(run_tool({"convert", a, "-o", pcx}).status, 0);
  for (const std::string& in : {a, pcx}) {
    RunResult r = run_tool({"convert", in, "-o", dir_.file("o.png"), "--max-pixels", "9999"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find(in + ": an image of 10000 pixels is over the limit of 9999 pixels"),
              std::string::npos)
        << describe(r);
    EXPECT_FALSE(testing_support::file_exists(dir_.file("o.png")));
    r = run_tool({"convert", in, "-o", dir_.file("o.png"), "--max-pixels", "10000"});
    EXPECT_EQ(r.status, 0) << describe(r);
    unlink(dir_.file("o.png").c_str());
  }
}

TEST_F(Pcxtool, UsageErrorsExitWithStatus2) {
  const std::string a = png("a.png", 8, 8);
  const std::string o = dir_.file("o.pcx");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", a},
      {"convert", a, "-o", o, "--bits", "3"},
      {"convert", a, "-o", o, "--bits"},
      {"convert", a, "-o", o, "--effort", "0"},
      {"convert", a, "-o", o, "--effort", "11"},
      {"convert", a, "-o", o, "--dpi", "0"},
      {"convert", a, "-o", o, "--dpi", "300,"},
      {"convert", a, "-o", o, "--pages", "2-1"},
      {"convert", a, "-o", o, "--max-pixels", "-5"},
      {"convert", a, "-o", o, "--max-total-pixels", "0"},
      {"info", a, "--force"},
      {"convert", a, "-o", o, "--frobnicate"},
      {"convert", a},
      {"convert", "-o", o},
      {"convert", a, "-o", dir_.file("o.bmp")},
      {"convert", a, "-o", dir_.file("o-%s.png")},
      {"convert", a, "-o", dir_.file("o-%d-%d.png")},
      {"convert", a, "-o", dir_.file("o.png"), "--dcx"},
      {"extract", a, a, "-o", dir_.file("o.png")},
      {"info", a, "--bits", "8"},
      {"info", a, "-o", o},
      {"info"},
      {"append", o},
      {"append", o, a, "-o", o},
  };
  for (const auto& args : cases) {
    const RunResult r = run_tool(args);
    std::string line;
    for (const auto& x : args) line += x + " ";
    EXPECT_EQ(r.status, 2) << line << "\n" << describe(r);
    EXPECT_NE(r.err.find("pcxtool"), std::string::npos) << line;
    EXPECT_TRUE(r.out.empty()) << line;
  }
  EXPECT_FALSE(testing_support::file_exists(o));
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"a.png"});
}

TEST_F(Pcxtool, UsageErrorsNameTheirCause) {
  const std::string a = png("a.png", 8, 8);
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-o", dir_.file("o.jpg")}, "JPEG output is not written"},
      {{"-o", dir_.file("o.JPEG")}, "JPEG output is not written"},
      {{"-o", dir_.file("o.gif")}, "GIF output is not written"},
      {{"-o", "webp:-"}, "WebP output is not written"},
      {{"-o", dir_.file("o.bmp")}, "BMP output is not written"},
      {{"--to", "jpg", "-o", dir_.file("o")}, "JPEG output is not written (--to jpg)"},
      {{"-o", dir_.file("o.xyz")}, "cannot tell the output format"},
      {{"-o", dir_.file("o.pcx"), "--json"}, "--json is not an option of 'convert'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"convert", a};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tool(args);
    EXPECT_EQ(r.status, 2) << c.says << "\n" << describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (std::string(c.says).find("not written") != std::string::npos) {
      EXPECT_NE(r.err.find("writes PCX, DCX, PNG and TIFF"), std::string::npos) << r.err;
    }
  }
  // Batch mode is convert's alone.
  const RunResult r = run_tool({"extract", a, "-o", dir_.file("o.pcx"), "-O", dir_.path()});
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_NE(r.err.find("--output-dir is not an option of 'extract'"), std::string::npos) << r.err;
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"a.png"});
}

TEST_F(Pcxtool, HelpAndVersion) {
  RunResult r = run_tool({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word :
       {"info", "convert", "append", "extract", "--bits", "--grey", "--no-dither", "--effort",
        "--dcx", "--dpi", "--pages", "--json", "--quiet", "--module", "--max-pixels", "--map-above",
        "--max-total-pixels", "--force"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  r = run_tool({"convert", "--help"});
  EXPECT_EQ(r.status, 0);
  r = run_tool({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("pcxtool ", 0), 0u) << r.out;
}

// --- cancelling, large buffers --------------------------------------------------------------

TEST_F(Pcxtool, CancelLeavesNoPartialOutput) {
  const std::string big = png("big.png", 1024, 1024);
  const std::string pcx = dir_.file("big.pcx");
  ASSERT_EQ(run_tool({"convert", big, "-o", pcx}).status, 0);
  const std::vector<uint8_t> old_pcx = testing_support::read_file(pcx);
  // Reading the PNG reports each of its 1024 rows; the stops below come after them.
  const std::string after_read = "PCXTOOL_CANCEL_AFTER=" + std::to_string(1024 + 3);
  // Cancelled while saving a new file: nothing appears.
  RunResult r = run_tool({"convert", big, "-o", dir_.file("new.pcx")}, {after_read});
  EXPECT_EQ(r.status, 130) << describe(r);
  EXPECT_NE(r.err.find(dir_.file("new.pcx") + ": cancelled"), std::string::npos) << r.err;
  // Cancelled while loading: nothing appears either.
  r = run_tool({"convert", pcx, "-o", dir_.file("new.png")}, {"PCXTOOL_CANCEL_AFTER=3"});
  EXPECT_EQ(r.status, 130) << describe(r);
  EXPECT_NE(r.err.find(pcx + ": cancelled"), std::string::npos) << r.err;
  // Cancelled while overwriting: the old file stays as it was.
  r = run_tool({"convert", big, "-o", pcx, "--bits", "8"}, {after_read});
  EXPECT_EQ(r.status, 130) << describe(r);
  EXPECT_EQ(testing_support::read_file(pcx), old_pcx);
  // Cancelled while appending: the target stays as it was.
  r = run_tool({"append", pcx, big}, {after_read});
  EXPECT_EQ(r.status, 130) << describe(r);
  EXPECT_EQ(testing_support::read_file(pcx), old_pcx);
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"big.pcx", "big.png"}));
}

TEST_F(Pcxtool, ShowsAProgressBarOnlyOnATerminalAndNotWhenQuiet) {
  const std::string big = png("big.png", 1024, 1024);
  RunResult r = host_tests::run_tool_on_terminal({"convert", big, "-o", dir_.file("a.pcx")});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.err.find(dir_.file("a.pcx") + ": saving... ["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("%"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K") << "the bar line is cleared at the end";
  r = host_tests::run_tool_on_terminal({"convert", dir_.file("a.pcx"), "-o", dir_.file("a.png")});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.err.find(dir_.file("a.pcx") + ": loading... ["), std::string::npos) << r.err;
  r = host_tests::run_tool_on_terminal({"convert", big, "-o", dir_.file("b.pcx"), "--quiet"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  r = run_tool({"convert", big, "-o", dir_.file("c.pcx")});  // stderr is a file here
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
}

// A real Ctrl-C while a slow save runs: the tool stops and leaves no file behind.
TEST_F(Pcxtool, SigintDuringASaveLeavesNoOutput) {
  const std::string in = dir_.file("noise.png");
  host_tests::write_png_rgb(in, host_tests::noise_picture(600, 600));
  TempDir logs;
  const pid_t pid =
      host_tests::start_tool({"convert", in, "-o", dir_.file("out.pcx"), "--bits", "8"}, {},
                             logs.file("out"), logs.file("err"));
  // The temporary output is opened once the input is read; then the save is under way.
  EXPECT_TRUE(host_tests::wait_for_open_file(pid, dir_.path() + "/#"));
  usleep(50000);
  kill(pid, SIGINT);
  const int status = host_tests::wait_tool(pid);
  const std::vector<uint8_t> err = testing_support::read_file(logs.file("err"));
  EXPECT_EQ(status, 130) << std::string(err.begin(), err.end());
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"noise.png"});
}

TEST_F(Pcxtool, BuffersAboveMapAboveAreMappedFromATemporaryFile) {
  const std::string big = png("big.png", 1024, 1024);  // 4 MiB of pixels
  const std::string pcx = dir_.file("big.pcx");
  ASSERT_EQ(run_tool({"convert", big, "-o", pcx}).status, 0);
  TempDir tmp;
  const std::string env = "TMPDIR=" + tmp.path();
  for (const std::string& in : {big, pcx}) {
    SCOPED_TRACE(in);
    const std::string out = dir_.file("out.png");
    RunResult r = run_tool({"convert", in, "-o", out, "--map-above", "1"}, {env});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(read_png_rgb(out).pixels == read_png_rgb(big).pixels);
    EXPECT_TRUE(list_dir(tmp.path()).empty()) << "the backing file is removed";
    // With nowhere to put the backing file the mapped buffer cannot be had, which shows that
    // this size is mapped, while the default limit keeps it on the heap.
    const std::string env_none = "TMPDIR=/nonexistent-folder";
    r = run_tool({"convert", in, "-o", out, "--map-above", "1"}, {env_none});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("cannot make a mapped pixel buffer for an image of 1048576 pixels: the "
                         "folder for temporary files /nonexistent-folder (TMPDIR): No such file"),
              std::string::npos)
        << r.err;
    r = run_tool({"convert", in, "-o", out}, {env_none});
    EXPECT_EQ(r.status, 0) << describe(r);
    unlink(out.c_str());
  }
}

}  // namespace
