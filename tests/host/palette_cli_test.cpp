// Palettes kept and given, end to end through pcxtool: a paletted page keeps its palette, its
// order and every index through PNG, TIFF, GIF and PCX; --palette maps pages onto a palette
// file of any kind. PCX pages are compared through libpcx's palette and indices.
#include <gtest/gtest.h>
#include <png.h>

#include <random>
#include <string>
#include <vector>

#include "pcx/pcx.h"
#include "support/test_support.h"
#include "tool_support.h"
#if PCXTOOL_HAVE_TIFF
#include <tiffio.h>
#endif
#if PCXTOOL_HAVE_GIF
#include <gif_lib.h>
#endif

namespace {

using host_tests::describe;
using host_tests::RawPng;
using host_tests::run_tool;
using host_tests::RunResult;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using Bytes = std::vector<uint8_t>;
using Colours = std::vector<uint32_t>;  // 0xRRGGBB per entry

// A page as libpcx reads it: the entries a pixel can name and the indices.
struct PcxPage {
  Colours palette;
  Bytes indices;
  uint32_t width = 0, height = 0, depth = 0;
};

std::vector<PcxPage> pcx_pages(const std::string& path) {
  std::vector<PcxPage> pages;
  pcx_reader* reader = nullptr;
  if (pcx_open_path(path.c_str(), nullptr, &reader) != PCX_OK) return pages;
  for (uint64_t n = 0; n < pcx_page_count(reader); ++n) {
    pcx_page_info info;
    pcx_page_info_init(&info);
    PcxPage page;
    if (pcx_get_page_info(reader, n, &info) == PCX_OK && info.decodable == PCX_OK &&
        info.palette_kind != PCX_PALETTE_NONE) {
      page.width = info.width;
      page.height = info.height;
      page.depth = info.depth;
      for (uint32_t i = 0; i < info.palette_size; ++i) {
        page.palette.push_back(uint32_t(info.palette[i][0]) << 16 | info.palette[i][1] << 8 |
                               info.palette[i][2]);
      }
      page.indices.resize(size_t{info.width} * info.height);
      if (pcx_decode_page(reader, n, PCX_FORMAT_INDEX8, page.indices.data(), info.width, nullptr,
                          nullptr, nullptr) != PCX_OK) {
        page = PcxPage{};
      }
    }
    pages.push_back(page);
  }
  pcx_close(reader);
  return pages;
}

// `kept` starts with every entry of `was`, and has the same indices.
void expect_kept(const PcxPage& was, const PcxPage& kept) {
  ASSERT_GE(kept.palette.size(), was.palette.size());
  EXPECT_TRUE(std::equal(was.palette.begin(), was.palette.end(), kept.palette.begin()));
  EXPECT_EQ(kept.indices, was.indices);
}

void expect_runs(const std::vector<std::string>& args) {
  const RunResult r = run_tool(args);
  ASSERT_EQ(r.status, 0) << describe(r);
}

// A palette of n entries, the last repeating the first (n > 2) and the second repeating
// nothing; colours are never black and white together, so 2 entries stay a colour palette.
Colours game_palette(uint32_t n) {
  Colours p;
  for (uint32_t i = 0; i < n; ++i) p.push_back((i * 53 % 256) << 16 | (255 - i) << 8 | (i * 7 + 9));
  if (n > 2) p[n - 1] = p[0];
  return p;
}

// Indices over entries 0 and n - 1 (the same colour) and every other even entry; odd entries
// past 1 stay unused.
Bytes game_indices(uint32_t n, size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t pick = gen() % (n / 2 + 2);
    out[i] = uint8_t(pick == 0 ? n - 1 : std::min(n - 1, (pick - 1) * 2));
  }
  return out;
}

void write_palette_png(const std::string& path, const Colours& p, const Bytes& indices, uint32_t w,
                       uint32_t h) {
  RawPng png;
  png.width = w;
  png.height = h;
  png.colour_type = PNG_COLOR_TYPE_PALETTE;
  png.bit_depth = p.size() <= 2 ? 1 : p.size() <= 16 ? 4 : 8;
  for (uint32_t c : p)
    png.palette.insert(png.palette.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  const uint32_t per_byte = 8 / uint32_t(png.bit_depth);
  const size_t line = (size_t{w} * png.bit_depth + 7) / 8;
  for (uint32_t y = 0; y < h; ++y) {
    Bytes row(line, 0);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t shift = 8 - uint32_t(png.bit_depth) * (x % per_byte + 1);
      row[x / per_byte] = uint8_t(row[x / per_byte] | indices[size_t{y} * w + x] << shift);
    }
    png.rows.insert(png.rows.end(), row.begin(), row.end());
  }
  host_tests::write_raw_png(path, png);
}

#if PCXTOOL_HAVE_TIFF
// A TIFF of a colour map at the depth the palette needs (1, 4 or 8 bits: 2, 16 or 256 entries,
// the last of them black past the palette).
void write_palette_tiff(const std::string& path, const Colours& p, const Bytes& indices, uint32_t w,
                        uint32_t h) {
  const uint32_t bits = p.size() <= 2 ? 1 : p.size() <= 16 ? 4 : 8;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  std::vector<uint16_t> r(size_t{1} << bits, 0), g(r.size(), 0), b(r.size(), 0);
  for (size_t i = 0; i < p.size(); ++i) {
    r[i] = uint16_t((p[i] >> 16 & 255) * 257);
    g[i] = uint16_t((p[i] >> 8 & 255) * 257);
    b[i] = uint16_t((p[i] & 255) * 257);
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  const uint32_t per_byte = 8 / bits;
  for (uint32_t y = 0; y < h; ++y) {
    Bytes row((size_t{w} * bits + 7) / 8, 0);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t shift = 8 - bits * (x % per_byte + 1);
      row[x / per_byte] = uint8_t(row[x / per_byte] | indices[size_t{y} * w + x] << shift);
    }
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  }
  TIFFClose(tif);
}
#endif

#if PCXTOOL_HAVE_GIF
// An interlaced GIF stores rows 0, 8, 16...; 4, 12...; 2, 6...; 1, 3...
void write_palette_gif(const std::string& path, const Colours& p, const Bytes& indices, uint32_t w,
                       uint32_t h, bool interlaced = false) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(gif, nullptr);
  int size = 2;
  while (size < int(p.size())) size *= 2;
  std::vector<GifColorType> colours(size_t(size), GifColorType{0, 0, 0});
  for (size_t i = 0; i < p.size(); ++i) {
    colours[i] = GifColorType{uint8_t(p[i] >> 16), uint8_t(p[i] >> 8), uint8_t(p[i])};
  }
  ColorMapObject* map = GifMakeMapObject(size, colours.data());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(EGifPutScreenDesc(gif, int(w), int(h), 8, 0, map), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, int(w), int(h), interlaced, nullptr), GIF_OK);
  std::vector<uint32_t> order;
  if (interlaced) {
    for (const auto& [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}}) {
      for (uint32_t y = start; y < h; y += step) order.push_back(y);
    }
  } else {
    for (uint32_t y = 0; y < h; ++y) order.push_back(y);
  }
  Bytes copy = indices;
  for (const uint32_t y : order) {
    EXPECT_EQ(EGifPutLine(gif, copy.data() + size_t{y} * w, int(w)), GIF_OK);
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
}
#endif

TEST(KeptPalettes, CorpusPagesKeepPaletteAndIndicesThroughPngAndTiff) {
  PCX_SKIP_WITHOUT_CORPUS();
  TempDir dir;
  for (const testing_support::ManifestRow& row : testing_support::corpus_manifest()) {
    const std::string kind = row.at("kind");
    if (kind != "pcx" && kind != "dcx") continue;
    const std::string file = testing_support::corpus_dir() + "/" + row.at("file");
    const std::vector<PcxPage> pages = pcx_pages(file);
    bool paletted = false;
    for (const PcxPage& p : pages) paletted = paletted || !p.palette.empty();
    if (!paletted) continue;
    SCOPED_TRACE(row.at("file"));
    // Damaged files the tool refuses are left to the tests of damage.
    const std::string tif = dir.file("pages.tif");
    if (run_tool({"convert", file, "-o", tif}).status != 0) continue;
    expect_runs({"convert", tif, "-o", dir.file("back.dcx")});
    const std::vector<PcxPage> from_tiff = pcx_pages(dir.file("back.dcx"));
    ASSERT_EQ(from_tiff.size(), pages.size());
    for (size_t n = 0; n < pages.size(); ++n) {
      if (pages[n].palette.empty()) continue;
      SCOPED_TRACE("TIFF, page " + std::to_string(n + 1));
      expect_kept(pages[n], from_tiff[n]);
    }
    expect_runs({"convert", file, "-o", dir.file("page-%d.png")});
    for (size_t n = 0; n < pages.size(); ++n) {
      if (pages[n].palette.empty()) continue;
      SCOPED_TRACE("PNG, page " + std::to_string(n + 1));
      const std::string png = dir.file("page-" + std::to_string(n + 1) + ".png");
      // The PNG holds the page's whole palette, every entry.
      int bits = 0, type = 0;
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      ASSERT_NE(png_image_begin_read_from_file(&image, png.c_str()), 0);
      type = int(image.format & PNG_FORMAT_FLAG_COLORMAP);
      bits = int(image.colormap_entries);
      png_image_free(&image);
      // Black and white (entry 0 black) is a 1-bit grey PNG, the same indices.
      if (pages[n].palette != Colours{0x000000, 0xFFFFFF}) {
        EXPECT_NE(type, 0);
        EXPECT_EQ(size_t(bits), pages[n].palette.size());
      }
      expect_runs({"convert", png, "-o", dir.file("back.pcx")});
      const std::vector<PcxPage> from_png = pcx_pages(dir.file("back.pcx"));
      ASSERT_EQ(from_png.size(), 1u);
      expect_kept(pages[n], from_png[0]);
      EXPECT_EQ(from_png[0].depth == 1, pages[n].depth == 1);
    }
  }
}

TEST(KeptPalettes, PaletteImagesLandInPcxUnchanged) {
  struct Case {
    const char* format;
    uint32_t entries;
  };
  const Case cases[] = {
    {"png", 2},
    {"png", 16},
    {"png", 200},
    {"png", 256},
#if PCXTOOL_HAVE_TIFF
    {"tif", 2},
    {"tif", 16},
    {"tif", 200},
    {"tif", 256},
#endif
#if PCXTOOL_HAVE_GIF
    {"gif", 2},
    {"gif", 16},
    {"gif", 256},
    {"interlaced gif", 256},
#endif
  };
  TempDir dir;
  const uint32_t w = 23, h = 17;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + ", " + std::to_string(c.entries) + " entries");
    const Colours palette = game_palette(c.entries);
    const Bytes indices = game_indices(c.entries, size_t{w} * h, c.entries);
    const std::string in = dir.file(std::string("in ") + c.format);
    if (c.format == std::string("png")) write_palette_png(in, palette, indices, w, h);
#if PCXTOOL_HAVE_TIFF
    if (c.format == std::string("tif")) write_palette_tiff(in, palette, indices, w, h);
#endif
#if PCXTOOL_HAVE_GIF
    if (c.format == std::string("gif")) write_palette_gif(in, palette, indices, w, h);
    if (c.format == std::string("interlaced gif")) {
      write_palette_gif(in, palette, indices, w, h, true);
    }
#endif
    expect_runs({"convert", in, "-o", dir.file("out.pcx")});
    const std::vector<PcxPage> out = pcx_pages(dir.file("out.pcx"));
    ASSERT_EQ(out.size(), 1u);
    PcxPage want;
    want.palette = palette;
    want.indices = indices;
    expect_kept(want, out[0]);
    // The depth the palette's size needs, whatever the colours used.
    EXPECT_EQ(out[0].depth, c.entries <= 16 ? 4u : 8u);

    // Today's reduction, on request: the quantizer's own order.
    expect_runs({"convert", in, "-o", dir.file("anew.pcx"), "--no-keep-palette"});
    const std::vector<PcxPage> anew = pcx_pages(dir.file("anew.pcx"));
    ASSERT_EQ(anew.size(), 1u);
    EXPECT_NE(anew[0].indices, indices);
  }
}

TEST(KeptPalettes, BlackAndWhiteStaysOneBit) {
  TempDir dir;
  const uint32_t w = 19, h = 5;
  const Bytes indices = game_indices(2, size_t{w} * h, 3);
  for (const Colours& palette : {Colours{0x000000, 0xFFFFFF}, Colours{0xFFFFFF, 0x000000}}) {
    write_palette_png(dir.file("bw.png"), palette, indices, w, h);
    expect_runs({"convert", dir.file("bw.png"), "-o", dir.file("bw.pcx")});
    const std::vector<PcxPage> out = pcx_pages(dir.file("bw.pcx"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].depth, 1u);
    // A 1-bit page's entries are black then white: the same pixels, through either order.
    for (size_t i = 0; i < indices.size(); ++i) {
      ASSERT_EQ(out[0].palette[out[0].indices[i]], palette[indices[i]]) << i;
    }
  }
}

// The palette files of every kind, each holding `p`.
std::vector<std::pair<std::string, Bytes>> palette_files(const Colours& p) {
  auto rgb = [&](size_t i) {
    return std::vector<uint8_t>{uint8_t(p[i] >> 16), uint8_t(p[i] >> 8), uint8_t(p[i])};
  };
  std::string gpl = "GIMP Palette\nName: game\n#\n";
  std::string jasc = "JASC-PAL\r\n0100\r\n" + std::to_string(p.size()) + "\r\n";
  Bytes act, riff_data = {0, 3, uint8_t(p.size()), 0};
  for (size_t i = 0; i < p.size(); ++i) {
    const Bytes c = rgb(i);
    const std::string line =
        std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]);
    gpl += line + "\tentry\n";
    jasc += line + "\r\n";
    act.insert(act.end(), c.begin(), c.end());
    riff_data.insert(riff_data.end(), {c[0], c[1], c[2], 0});
  }
  Bytes raw = act;
  raw.resize(768, 0);
  act.resize(768, 0);
  act.insert(act.end(), {0, uint8_t(p.size()), 0xFF, 0xFF});
  Bytes riff = {'R', 'I', 'F', 'F'};
  const uint32_t size = uint32_t(12 + riff_data.size());
  for (int s = 0; s < 32; s += 8) riff.push_back(uint8_t(size >> s));
  riff.insert(riff.end(), {'P', 'A', 'L', ' ', 'd', 'a', 't', 'a'});
  for (int s = 0; s < 32; s += 8) riff.push_back(uint8_t(riff_data.size() >> s));
  riff.insert(riff.end(), riff_data.begin(), riff_data.end());
  return {{"game.gpl", Bytes(gpl.begin(), gpl.end())},
          {"game.pal", Bytes(jasc.begin(), jasc.end())},
          {"riff.pal", riff},
          {"game.act", act},
          {"game.lmp", raw}};
}

uint32_t distance(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
  const int dr = int(a >> 16 & 255) - int(r), dg = int(a >> 8 & 255) - int(g),
            db = int(a & 255) - int(b);
  return uint32_t(dr * dr + dg * dg + db * db);
}

TEST(GivenPalette, EveryPaletteFileKindWithAndWithoutDithering) {
  TempDir dir;
  const Colours palette = game_palette(16);
  std::vector<std::pair<std::string, Bytes>> files = palette_files(palette);
  // The image kinds: a PNG of the palette, and the PCX pcxtool makes from it.
  write_palette_png(dir.file("palette.png"), palette, game_indices(16, 64, 1), 8, 8);
  expect_runs({"convert", dir.file("palette.png"), "-o", dir.file("palette.pcx")});
  files.emplace_back("palette.png", read_file(dir.file("palette.png")));
  files.emplace_back("palette.pcx", read_file(dir.file("palette.pcx")));
#if PCXTOOL_HAVE_GIF
  write_palette_gif(dir.file("palette.gif"), palette, game_indices(16, 64, 1), 8, 8);
  files.emplace_back("palette.gif", read_file(dir.file("palette.gif")));
#endif
  // A photo-like picture, with a few pixels of palette colours.
  host_tests::Rgb picture = host_tests::test_picture(40, 30);
  for (size_t i = 0; i < 16; ++i) {
    const uint32_t c = palette[i];
    picture.pixels[i * 3] = uint8_t(c >> 16);
    picture.pixels[i * 3 + 1] = uint8_t(c >> 8);
    picture.pixels[i * 3 + 2] = uint8_t(c);
  }
  host_tests::write_png_rgb(dir.file("photo.png"), picture);

  for (const auto& [name, bytes] : files) {
    write_file(dir.file(name), bytes);
    for (const bool dither : {true, false}) {
      SCOPED_TRACE(name + (dither ? ", dithered" : ", nearest"));
      std::vector<std::string> args = {"convert",           dir.file("photo.png"), "-o",
                                       dir.file("out.pcx"), "--palette",           dir.file(name)};
      if (!dither) args.push_back("--no-dither");
      expect_runs(args);
      const std::vector<PcxPage> out = pcx_pages(dir.file("out.pcx"));
      ASSERT_EQ(out.size(), 1u);
      ASSERT_GE(out[0].palette.size(), 16u);
      EXPECT_TRUE(std::equal(palette.begin(), palette.end(), out[0].palette.begin()));
      // A raw palette is 256 entries: black past the 16 colours, and black is one of them.
      Colours full = palette;
      full.resize(name == "game.lmp" ? 256 : 16, 0);
      for (size_t i = 0; i < out[0].indices.size(); ++i) {
        const uint8_t k = out[0].indices[i];
        const uint8_t* px = &picture.pixels[i * 3];
        if (i < 16) {
          // A palette colour gets its entry; the repeated one its lowest.
          ASSERT_EQ(k, i == 15 ? 0 : i) << i;
          continue;
        }
        // The repeat of entry 0 is never chosen, nor an entry past the file's.
        ASSERT_LT(k, full.size()) << i;
        ASSERT_NE(k, 15) << i;
        if (dither) continue;
        uint32_t best = UINT32_MAX;
        for (uint32_t c : full) best = std::min(best, distance(c, px[0], px[1], px[2]));
        ASSERT_EQ(distance(out[0].palette[k], px[0], px[1], px[2]), best) << i;
      }
    }
  }
}

TEST(GivenPalette, EveryPalettedOutputAndBatchMode) {
  TempDir dir;
  const Colours palette = game_palette(16);
  write_file(dir.file("game.gpl"), palette_files(palette)[0].second);
  host_tests::write_png_rgb(dir.file("a.png"), host_tests::test_picture(30, 20));
  host_tests::write_png_rgb(dir.file("b.png"), host_tests::noise_picture(20, 30));

  // PNG: the palette's every entry, in order.
  expect_runs({"convert", dir.file("a.png"), "-o", dir.file("a-out.png"), "--palette",
               dir.file("game.gpl")});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&image, dir.file("a-out.png").c_str()), 0);
  EXPECT_NE(image.format & PNG_FORMAT_FLAG_COLORMAP, 0u);
  EXPECT_EQ(image.colormap_entries, 16u);
  png_image_free(&image);
#if PCXTOOL_HAVE_TIFF
  // TIFF: a colour map; back to PCX, the same palette and indices.
  expect_runs(
      {"convert", dir.file("a.png"), "-o", dir.file("a.pcx"), "--palette", dir.file("game.gpl")});
  expect_runs(
      {"convert", dir.file("a.png"), "-o", dir.file("a.tif"), "--palette", dir.file("game.gpl")});
  expect_runs({"convert", dir.file("a.tif"), "-o", dir.file("a-back.pcx")});
  expect_kept(pcx_pages(dir.file("a.pcx"))[0], pcx_pages(dir.file("a-back.pcx"))[0]);
#endif
  // Batch mode: every input onto the palette, each at 4 bits.
  expect_runs({"convert", "--to", "pcx", "-O", dir.path(), dir.file("a.png"), dir.file("b.png"),
               "--palette", dir.file("game.gpl")});
  for (const char* name : {"a.pcx", "b.pcx"}) {
    SCOPED_TRACE(name);
    const std::vector<PcxPage> out = pcx_pages(dir.file(name));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].depth, 4u);
    EXPECT_TRUE(std::equal(palette.begin(), palette.end(), out[0].palette.begin()));
  }
  // What cannot be: no paletted output, a missing palette, an index past the palette.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bits", "24"}, {"--transparent-index", "16"}}) {
    std::vector<std::string> all = {"convert",         dir.file("a.png"), "-o",
                                    dir.file("x.pcx"), "--palette",       dir.file("game.gpl")};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_NE(run_tool(all).status, 0) << args[0];
  }
  EXPECT_EQ(
      run_tool({"convert", dir.file("a.png"), "-o", dir.file("x.pcx"), "--transparent-index", "1"})
          .status,
      2);
  EXPECT_EQ(run_tool({"convert", dir.file("a.png"), "-o", dir.file("x.pcx"), "--palette",
                      dir.file("a.png")})
                .status,
            1);
}

TEST(GivenPalette, AppendedPagesKeepTheirsOrTakeTheGivenOne) {
  TempDir dir;
  const uint32_t w = 21, h = 13;
  host_tests::write_png_rgb(dir.file("photo.png"), host_tests::test_picture(w, h));
  expect_runs({"convert", dir.file("photo.png"), "-o", dir.file("album.dcx")});
  // A page of its own palette, with a repeated colour.
  const Colours own = game_palette(16);
  const Bytes indices = game_indices(16, size_t{w} * h, 5);
  write_palette_png(dir.file("sprite.png"), own, indices, w, h);
  expect_runs({"append", dir.file("album.dcx"), dir.file("sprite.png")});
  // A page mapped onto a palette file.
  const Colours given = game_palette(32);
  write_file(dir.file("game.gpl"), palette_files(given)[0].second);
  expect_runs({"append", dir.file("album.dcx"), dir.file("photo.png"), "--palette",
               dir.file("game.gpl"), "--no-dither"});

  const std::vector<PcxPage> pages = pcx_pages(dir.file("album.dcx"));
  ASSERT_EQ(pages.size(), 3u);
  PcxPage want;
  want.palette = own;
  want.indices = indices;
  {
    SCOPED_TRACE("its own palette");
    expect_kept(want, pages[1]);
  }
  SCOPED_TRACE("the given palette");
  ASSERT_GE(pages[2].palette.size(), given.size());
  EXPECT_TRUE(std::equal(given.begin(), given.end(), pages[2].palette.begin()));
  const host_tests::Rgb photo = host_tests::test_picture(w, h);
  for (size_t i = 0; i < pages[2].indices.size(); ++i) {
    const uint8_t* px = &photo.pixels[i * 3];
    uint32_t best = UINT32_MAX;
    for (uint32_t c : given) best = std::min(best, distance(c, px[0], px[1], px[2]));
    ASSERT_EQ(distance(given[pages[2].indices[i]], px[0], px[1], px[2]), best) << i;
  }
}

TEST(GivenPalette, TransparentPixelsGetTheTransparentIndex) {
  TempDir dir;
  const Colours palette = game_palette(16);
  write_file(dir.file("game.gpl"), palette_files(palette)[0].second);
  // An RGBA PNG: a transparent left half over colours, an opaque right half.
  RawPng png;
  png.width = 16;
  png.height = 8;
  png.colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      png.rows.insert(png.rows.end(),
                      {uint8_t(x * 16), uint8_t(y * 30), 90, uint8_t(x < 8 ? 0 : 255)});
    }
  }
  host_tests::write_raw_png(dir.file("logo.png"), png);
  expect_runs({"convert", dir.file("logo.png"), "-o", dir.file("logo.pcx"), "--palette",
               dir.file("game.gpl"), "--transparent-index", "6"});
  const std::vector<PcxPage> out = pcx_pages(dir.file("logo.pcx"));
  ASSERT_EQ(out.size(), 1u);
  for (size_t i = 0; i < out[0].indices.size(); ++i) {
    ASSERT_EQ(out[0].indices[i] == 6, i % 16 < 8) << i;
  }
  // A PNG keeps the entry as transparent.
  expect_runs({"convert", dir.file("logo.png"), "-o", dir.file("logo-out.png"), "--palette",
               dir.file("game.gpl"), "--transparent-index", "6"});
  const host_tests::Rgb flat = host_tests::read_png_rgb(dir.file("logo-out.png"));
  EXPECT_EQ(flat.pixels[0], 255);  // composed on white
  EXPECT_EQ(flat.pixels[1], 255);
}

}  // namespace
