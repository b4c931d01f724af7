// The PNG reader's fast path (read_png_fast, the one read_png takes) against libpng's
// (read_png_plain): for every file both give the same result, message, size, resolution,
// pixels, alpha flag and progress calls. The files are built here chunk by chunk, so that each
// filter type, odd sizes, chunk layouts and every kind of damage can be had; the clean ones are
// also checked against their source pixels and must not be left to libpng, the damaged ones
// must be. Files written by Pillow and ImageMagick are compared too, when they are installed.
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "format_fixtures.h"
#include "host/formats/page_sink.h"
#include "host/formats/png_fast.h"
#include "host/formats/png_read.h"
#include "hostile/png_craft.h"

namespace format_tests {
namespace {

using pcxtool::ReadResult;

// Samples as stored: RGB or RGBA rows, 8 bits each.
struct Raw {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned channels = 3;
  std::vector<uint8_t> bytes;
  size_t row() const { return size_t{width} * channels; }
};

// A picture with flat runs (ties between the predictors), smooth gradients and noise.
Raw picture(uint32_t width, uint32_t height, unsigned channels, uint32_t seed) {
  Raw raw{width, height, channels, {}};
  raw.bytes.resize(raw.row() * height);
  std::mt19937 random(seed);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &raw.bytes[y * raw.row() + x * channels];
      const unsigned band = (x / 7 + y / 5) % 3;
      for (unsigned k = 0; k < channels; ++k) {
        const unsigned smooth = (x * (k + 1) * 3 + y * 5) & 0xFF;
        p[k] = static_cast<uint8_t>(band == 0 ? 200 : band == 1 ? smooth : random() & 0xFF);
      }
    }
  }
  return raw;
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The filtered rows, each behind its filter byte, filter_of(y) giving row y's type.
std::vector<uint8_t> filtered(const Raw& raw, const std::function<int(uint32_t)>& filter_of) {
  std::vector<uint8_t> out;
  const size_t n = raw.row();
  const unsigned bpp = raw.channels;
  const std::vector<uint8_t> zeros(n, 0);
  for (uint32_t y = 0; y < raw.height; ++y) {
    const uint8_t* cur = &raw.bytes[y * n];
    const uint8_t* up = y == 0 ? zeros.data() : cur - n;
    const int type = filter_of(y);
    out.push_back(static_cast<uint8_t>(type));
    for (size_t i = 0; i < n; ++i) {
      const uint8_t a = i >= bpp ? cur[i - bpp] : 0;
      const uint8_t c = i >= bpp ? up[i - bpp] : 0;
      const uint8_t predicted = type == 1   ? a
                                : type == 2 ? up[i]
                                : type == 3 ? static_cast<uint8_t>((a + up[i]) / 2)
                                : type == 4 ? paeth(a, up[i], c)
                                            : 0;
      out.push_back(static_cast<uint8_t>(cur[i] - predicted));
    }
  }
  return out;
}

// A zlib stream of `data` at libdeflate's `level` (0, stored, to 12).
std::vector<uint8_t> deflated(const std::vector<uint8_t>& data, int level = 6) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  EXPECT_NE(c, nullptr);
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, data.size()));
  out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  EXPECT_FALSE(out.empty());
  return out;
}

uint32_t crc_of(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(libdeflate_crc32(0, p, n));
}

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
  bool bad_crc = false;
  int64_t claimed_length = -1;  // a length other than the data's, when not negative
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> be32(uint32_t v) {
  std::vector<uint8_t> out;
  put32(out, v);
  return out;
}

Chunk ihdr(uint32_t width, uint32_t height, int depth, int colour, int interlace = 0) {
  Chunk c{"IHDR", be32(width)};
  const std::vector<uint8_t> h = be32(height);
  c.data.insert(c.data.end(), h.begin(), h.end());
  c.data.insert(c.data.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(colour), 0, 0,
                               static_cast<uint8_t>(interlace)});
  return c;
}

Chunk text(const std::string& type, const std::string& body) {
  return Chunk{type, std::vector<uint8_t>(body.begin(), body.end())};
}

std::vector<uint8_t> png_file(const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> out(pcxtool::kPngSignature, pcxtool::kPngSignature + 8);
  for (const Chunk& c : chunks) {
    put32(out, c.claimed_length >= 0 ? static_cast<uint32_t>(c.claimed_length)
                                     : static_cast<uint32_t>(c.data.size()));
    const size_t start = out.size();
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    const uint32_t crc = crc_of(out.data() + start, out.size() - start);
    put32(out, c.bad_crc ? crc ^ 1 : crc);
  }
  return out;
}

// The stream cut into IDAT chunks of `piece` bytes (the last one shorter).
std::vector<Chunk> idats(const std::vector<uint8_t>& stream, size_t piece) {
  std::vector<Chunk> out;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    out.push_back(
        Chunk{"IDAT", std::vector<uint8_t>(stream.begin() + at, stream.begin() + at + n)});
  }
  if (out.empty()) out.push_back(Chunk{"IDAT", {}});
  return out;
}

// Header, `before`, the image data, `after`, IEND.
std::vector<Chunk> layout(const Raw& raw, const std::vector<uint8_t>& stream, size_t piece,
                          const std::vector<Chunk>& before = {},
                          const std::vector<Chunk>& after = {}) {
  std::vector<Chunk> chunks{ihdr(raw.width, raw.height, 8, raw.channels == 4 ? 6 : 2)};
  chunks.insert(chunks.end(), before.begin(), before.end());
  const std::vector<Chunk> data = idats(stream, piece);
  chunks.insert(chunks.end(), data.begin(), data.end());
  chunks.insert(chunks.end(), after.begin(), after.end());
  chunks.push_back(Chunk{"IEND", {}});
  return chunks;
}

// What a read gives, everything the two paths must agree on.
struct Outcome {
  ReadResult result = ReadResult::failed;
  std::string error;
  uint32_t width = 0;
  uint32_t height = 0;
  double x_resolution = 0;
  double y_resolution = 0;
  bool alpha = false;
  std::vector<uint8_t> pixels;  // blue, green, red, fourth
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

using ReadFn = ReadResult (*)(const std::string&, glib::ImageData&, const pcxtool::ReadHooks&,
                              std::string*);

Outcome read_with(ReadFn read, const std::string& file, bool keep_alpha) {
  Outcome o;
  glib::ImageData data;
  pcxtool::ReadHooks hooks;
  hooks.background = {30, 60, 90, 0};
  hooks.progress = [&](uint64_t done, uint64_t total) {
    o.progress.emplace_back(done, total);
    return true;
  };
  std::vector<uint8_t> alpha;
  if (keep_alpha) hooks.alpha = &alpha;
  o.result = read(file, data, hooks, &o.error);
  o.alpha = !alpha.empty() && alpha[0] == 1;
  if (data.images.count == 1) {
    const glib::ImageDesc& page = data.images.data[0];
    o.width = page.width;
    o.height = page.height;
    o.x_resolution = page.x_resolution;
    o.y_resolution = page.y_resolution;
    const auto* bytes = reinterpret_cast<const uint8_t*>(page.pixels);
    o.pixels.assign(bytes, bytes + size_t{page.width} * page.height * 4);
    pcxtool::release_image(data.images.data[0]);
    data.images.count = 0;
  }
  EXPECT_EQ(data.images.count, 0u) << file;
  return o;
}

// The source's pixels as a reader gives them: transparency kept, or flattened on hooks'
// background (30, 60, 90) with the fourth byte 0.
std::vector<uint8_t> expected_pixels(const Raw& raw, bool keep_alpha) {
  std::vector<uint8_t> out;
  bool any_transparent = false;
  for (size_t i = 0; i < raw.bytes.size(); i += raw.channels) {
    if (raw.channels == 4 && raw.bytes[i + 3] != 255) any_transparent = true;
  }
  const uint8_t background[3] = {90, 60, 30};  // red, green, blue
  for (size_t i = 0; i < raw.bytes.size(); i += raw.channels) {
    const unsigned a = raw.channels == 4 ? raw.bytes[i + 3] : 255;
    uint8_t rgb[3];
    for (int k = 0; k < 3; ++k) {
      rgb[k] = keep_alpha && any_transparent
                   ? raw.bytes[i + k]
                   : pcxtool::formats::over(raw.bytes[i + k], a, background[k]);
    }
    out.insert(out.end(), {rgb[2], rgb[1], rgb[0],
                           static_cast<uint8_t>(keep_alpha && any_transparent ? a : 0)});
  }
  return out;
}

class PngFastTest : public FormatTest {
 protected:
  // Reads `file` both ways, with transparency kept and flattened, and expects the same from
  // both; whether the fast path left the file to libpng must be `declined`. The outcome of
  // the flattening read is returned.
  Outcome compare(const std::string& name, const std::vector<uint8_t>& bytes, bool declined) {
    const std::string file = write(name, bytes);
    return compare_file(name, file, declined);
  }

  Outcome compare_file(const std::string& name, const std::string& file, bool declined) {
    Outcome flat;
    for (bool keep_alpha : {false, true}) {
      const uint64_t before = pcxtool::png_fast::declined_files();
      const Outcome fast = read_with(&pcxtool::read_png_fast, file, keep_alpha);
      const bool left = pcxtool::png_fast::declined_files() != before;
      const Outcome plain = read_with(&pcxtool::read_png_plain, file, keep_alpha);
      EXPECT_EQ(left, declined) << name;
      EXPECT_EQ(fast.result, plain.result) << name;
      EXPECT_EQ(fast.error, plain.error) << name;
      EXPECT_EQ(fast.width, plain.width) << name;
      EXPECT_EQ(fast.height, plain.height) << name;
      EXPECT_EQ(fast.x_resolution, plain.x_resolution) << name;
      EXPECT_EQ(fast.y_resolution, plain.y_resolution) << name;
      EXPECT_EQ(fast.alpha, plain.alpha) << name;
      EXPECT_TRUE(fast.pixels == plain.pixels) << name << ": pixels differ";
      EXPECT_TRUE(fast.progress == plain.progress) << name << ": progress differs";
      if (!keep_alpha) flat = fast;
    }
    return flat;
  }
};

TEST_F(PngFastTest, CleanFilesGiveTheirPixelsAsLibpngDoes) {
  struct Case {
    std::string name;
    uint32_t width, height;
    unsigned channels;
    std::function<int(uint32_t)> filter;  // of each row
    size_t piece = 8192;                  // IDAT chunk size
    int level = 6;
  };
  auto each = [](int f) { return [f](uint32_t) { return f; }; };
  auto mixed = [](uint32_t y) { return static_cast<int>((y * 7 + y / 3) % 5); };
  const Case cases[] = {
      {"1x1 rgb paeth", 1, 1, 3, each(4)},
      {"1x1 rgba sub", 1, 1, 4, each(1)},
      {"2x1 rgb paeth", 2, 1, 3, each(4)},
      {"1x9 rgb mixed", 1, 9, 3, mixed},
      {"rgb none", 33, 17, 3, each(0)},
      {"rgb sub", 33, 17, 3, each(1)},
      {"rgb up", 33, 17, 3, each(2)},
      {"rgb average", 33, 17, 3, each(3)},
      {"rgb paeth", 33, 17, 3, each(4)},
      {"rgba none", 31, 19, 4, each(0)},
      {"rgba sub", 31, 19, 4, each(1)},
      {"rgba up", 31, 19, 4, each(2)},
      {"rgba average", 31, 19, 4, each(3)},
      {"rgba paeth", 31, 19, 4, each(4)},
      {"odd width mixed", 257, 63, 3, mixed},
      {"one row", 1001, 1, 3, each(4)},
      {"one-byte IDAT chunks", 13, 11, 3, mixed, 1},
      {"stored stream", 40, 30, 4, mixed, 8192, 0},
      {"fastest level", 40, 30, 3, mixed, 8192, 1},
      {"large", 1500, 900, 3, mixed, 65536},
      {"large rgba", 700, 500, 4, mixed, 1 << 20},
  };
  // Both forms of the row code: the one this processor takes, and the plain one.
  for (bool plain_rows : {false, true}) {
    pcxtool::png_fast::use_plain_rows(plain_rows);
    uint32_t seed = 1;
    for (const Case& c : cases) {
      const std::string name = c.name + (plain_rows ? " (plain rows)" : "");
      const Raw raw = picture(c.width, c.height, c.channels, seed++);
      const std::vector<uint8_t> stream = deflated(filtered(raw, c.filter), c.level);
      const Outcome got = compare(name + ".png", png_file(layout(raw, stream, c.piece)), false);
      ASSERT_EQ(got.result, ReadResult::ok) << name << ": " << got.error;
      EXPECT_TRUE(got.pixels == expected_pixels(raw, false)) << name;
      const Outcome kept = read_with(&pcxtool::read_png_fast, path(name + ".png"), true);
      EXPECT_TRUE(kept.pixels == expected_pixels(raw, true)) << name;
      EXPECT_EQ(kept.alpha, c.channels == 4) << name;
    }
  }
  pcxtool::png_fast::use_plain_rows(false);
}

TEST_F(PngFastTest, AncillaryChunksAreTreatedAsLibpngTreatsThem) {
  const Raw rgb = picture(45, 29, 3, 7);
  const Raw rgba = picture(45, 29, 4, 8);
  auto stream = [](const Raw& raw) {
    return deflated(filtered(raw, [](uint32_t y) { return static_cast<int>(y % 5); }));
  };
  std::vector<uint8_t> phys = be32(11811);        // 300 dpi
  const std::vector<uint8_t> y_ppu = be32(3937);  // 100 dpi
  phys.insert(phys.end(), y_ppu.begin(), y_ppu.end());
  phys.push_back(1);
  const Chunk gama{"gAMA", be32(45455)};
  const Chunk srgb{"sRGB", {0}};
  const Chunk bkgd{"bKGD", {0, 255, 0, 0, 0, 0}};
  const Chunk chrm{"cHRM", std::vector<uint8_t>(32, 1)};
  const Chunk time{"tIME", {7, 234, 12, 24, 10, 0, 0}};
  const Chunk unknown{"prVt", {1, 2, 3}};
  struct Case {
    std::string name;
    const Raw& raw;
    std::vector<Chunk> before, after;
    bool declined = false;
  };
  Chunk bad_text = text("tEXt", std::string("Comment\0bad crc", 15));
  bad_text.bad_crc = true;
  Chunk bad_iend_length{"IEND", {0, 0, 0, 0}};
  Chunk reserved{"prvt", {1}};  // the third letter lower case
  const Case cases[] = {
      {"colour chunks rgb", rgb, {gama, srgb, chrm, bkgd, Chunk{"pHYs", phys}}, {}},
      {"colour chunks rgba", rgba, {gama, bkgd, Chunk{"pHYs", phys}}, {}},
      {"text after the data",
       rgb,
       {text("tEXt", std::string("Title\0x", 7))},
       {text("tEXt", std::string("Comment\0after", 13)), time, unknown}},
      {"zTXt and iTXt after",
       rgba,
       {},
       {text("zTXt", std::string("k\0\0x\x9c\x03\0\0\0\0\x01", 11)),
        text("iTXt", std::string("k\0\0\0\0\0v", 7))}},
      {"pHYs after the data", rgb, {}, {Chunk{"pHYs", phys}}},
      {"bad CRC of a chunk after", rgb, {}, {bad_text}, true},
      {"reserved bit after", rgb, {}, {reserved}, true},
      {"large chunk after", rgb, {}, {Chunk{"prVt", std::vector<uint8_t>((1 << 20) + 1, 7)}}, true},
      // Text is never used: a chunk of it above the reader's chunk limit is skipped, not held.
      {"large text before the data",
       rgb,
       {text("tEXt", "Comment" + std::string(1, '\0') + std::string(5 << 20, 'x'))},
       {}},
  };
  for (const Case& c : cases) {
    const Outcome got =
        compare(c.name + ".png", png_file(layout(c.raw, stream(c.raw), 999, c.before, c.after)),
                c.declined);
    EXPECT_EQ(got.result, ReadResult::ok) << c.name << ": " << got.error;
    EXPECT_TRUE(got.pixels == expected_pixels(c.raw, false)) << c.name;
  }
  // The resolution comes from a pHYs before the image data.
  const Outcome dpi =
      compare("dpi.png", png_file(layout(rgb, stream(rgb), 999, {Chunk{"pHYs", phys}})), false);
  EXPECT_EQ(dpi.x_resolution, 300);
  EXPECT_EQ(dpi.y_resolution, 100);
  // An IEND with data: libpng reads on with a warning; left to it.
  std::vector<Chunk> chunks = layout(rgb, stream(rgb), 999);
  chunks.back() = bad_iend_length;
  compare("long IEND.png", png_file(chunks), true);
  // Bytes after IEND are not read.
  std::vector<uint8_t> trailing = png_file(layout(rgb, stream(rgb), 999));
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  EXPECT_EQ(compare("after IEND.png", trailing, false).result, ReadResult::ok);
}

TEST_F(PngFastTest, DamagedFilesAreLeftToLibpng) {
  const Raw raw = picture(37, 23, 3, 11);
  const Raw rgba = picture(37, 23, 4, 12);
  auto rows = [](const Raw& r) {
    return filtered(r, [](uint32_t y) { return static_cast<int>((y + 2) % 5); });
  };
  const std::vector<uint8_t> good = deflated(rows(raw));
  const std::vector<uint8_t> good_file = png_file(layout(raw, good, 100));
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool declined = true;  // false: not even taken by the fast path
  };
  std::vector<Case> cases;
  auto with = [&](const std::string& name, const std::function<void(std::vector<Chunk>&)>& edit,
                  const std::vector<uint8_t>& stream) {
    std::vector<Chunk> chunks = layout(raw, stream, 100);
    edit(chunks);
    cases.push_back({name, png_file(chunks)});
  };
  auto same = [](std::vector<Chunk>&) {};
  with(
      "bad CRC of an IDAT", [](std::vector<Chunk>& c) { c[3].bad_crc = true; }, good);
  with(
      "bad CRC of IEND", [](std::vector<Chunk>& c) { c.back().bad_crc = true; }, good);
  with(
      "no IEND", [](std::vector<Chunk>& c) { c.pop_back(); }, good);
  with(
      "critical chunk after",
      [](std::vector<Chunk>& c) {
        c.insert(c.end() - 1, Chunk{"ABCD", {1}});
      },
      good);
  with(
      "PLTE after",
      [](std::vector<Chunk>& c) {
        c.insert(c.end() - 1, Chunk{"PLTE", {1, 2, 3}});
      },
      good);
  with(
      "IDAT after text after IDAT",
      [](std::vector<Chunk>& c) { c.insert(c.end() - 2, text("tEXt", std::string("a\0b", 3))); },
      good);
  with(
      "first IDAT length past the file",
      [](std::vector<Chunk>& c) { c[1].claimed_length = 0x7FFFFFFF; }, good);
  with(
      "IDAT length past the file", [](std::vector<Chunk>& c) { c[2].claimed_length = 0x7FFFFFFF; },
      good);
  with(
      "IDAT length above 2^31", [](std::vector<Chunk>& c) { c[2].claimed_length = 0xFFFFFFF0; },
      good);
  with(
      "IEND length past the file", [](std::vector<Chunk>& c) { c.back().claimed_length = 1000; },
      good);
  with(
      "chunk name not letters", [](std::vector<Chunk>& c) { c.back().type = "IE1D"; }, good);
  {
    std::vector<uint8_t> short_rows = rows(raw);
    short_rows.resize(short_rows.size() - raw.row() - 1);
    with("stream one row short", same, deflated(short_rows));
    std::vector<uint8_t> long_rows = rows(raw);
    long_rows.insert(long_rows.end(), long_rows.begin(), long_rows.begin() + raw.row() + 1);
    with("stream one row long", same, deflated(long_rows));
    std::vector<uint8_t> one_byte_long = rows(raw);
    one_byte_long.push_back(0);
    with("stream one byte long", same, deflated(one_byte_long));
  }
  {
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});
    with("bytes after the stream", same, trailing);
    std::vector<uint8_t> adler = good;
    adler.back() ^= 0x40;
    with("wrong check value", same, adler);
    std::vector<uint8_t> cut = good;
    cut.resize(cut.size() - 9);
    with("stream cut short", same, cut);
    std::vector<uint8_t> garbled = good;
    for (size_t i = 40; i < 60 && i < garbled.size(); ++i) garbled[i] ^= 0x5A;
    with("garbled stream", same, garbled);
    with("no stream", same, {});
    with("dictionary flag", same, {0x78, 0xBB, 0, 0, 0, 1});
  }
  {
    std::vector<uint8_t> bad_filter = rows(raw);
    bad_filter[(raw.height - 1) * (raw.row() + 1)] = 5;
    with("filter type 5 in the last row", same, deflated(bad_filter));
    // A valid stream that declares a 16 KiB window (its matches reach less far).
    std::vector<uint8_t> small_window = good;
    small_window[0] = 0x68;
    small_window[1] = static_cast<uint8_t>(small_window[1] & 0xE0);
    small_window[1] =
        static_cast<uint8_t>(small_window[1] + (31 - (0x6800 + small_window[1]) % 31) % 31);
    with("16 KiB window", same, small_window);
  }
  for (size_t cut : {size_t{41}, size_t{70}, good_file.size() / 2, good_file.size() - 13,
                     good_file.size() - 5, good_file.size() - 1}) {
    cases.push_back({"cut at " + std::to_string(cut),
                     std::vector<uint8_t>(good_file.begin(), good_file.begin() + cut)});
  }
  // Files the fast path does not take: libpng reads them as before.
  auto header_only = [&](const Chunk& header, const std::vector<uint8_t>& stream) {
    return png_file({header, Chunk{"IDAT", deflated(stream)}, Chunk{"IEND", {}}});
  };
  cases.push_back(
      {"RGB with tRNS",
       png_file({ihdr(raw.width, raw.height, 8, 2), Chunk{"tRNS", {0, 200, 0, 200, 0, 200}},
                 Chunk{"IDAT", good}, Chunk{"IEND", {}}}),
       false});
  cases.push_back({"interlaced", header_only(ihdr(1, 1, 8, 2, 1), {0, 1, 2, 3}), false});
  cases.push_back({"16-bit", header_only(ihdr(1, 1, 16, 2), {0, 1, 2, 3, 4, 5, 6}), false});
  cases.push_back({"grey", header_only(ihdr(2, 1, 8, 0), {0, 1, 2}), false});
  // Huge size claims in a small file: refused or failed alike, nothing left behind.
  cases.push_back({"huge claim", header_only(ihdr(65000, 65000, 8, 2), {0, 1, 2, 3}), false});
  cases.push_back(
      {"huge claim in budget", header_only(ihdr(16000, 16000, 8, 2), {0, 1, 2, 3}), true});
  // RGBA this large is not taken: its rows would need a buffer beside the pixels.
  cases.push_back(
      {"huge RGBA claim", header_only(ihdr(16000, 16000, 8, 6), {0, 1, 2, 3, 4}), false});
  for (const Case& c : cases) compare(c.name + ".png", c.bytes, c.declined);
  // The RGBA path is left alike.
  std::vector<uint8_t> bad_rgba = rows(rgba);
  bad_rgba[0] = 9;
  compare("rgba bad filter.png", png_file(layout(rgba, deflated(bad_rgba), 100)), true);
}

// Deflate streams that zlib, and so libpng, refuses although a more lenient inflater reads
// them whole with a valid check value: the fast path refuses them too, as libpng does, and
// takes their valid twins.
TEST_F(PngFastTest, StreamsZlibRefusesAreRefused) {
  const std::vector<uint8_t> black(size_t{png_craft::kWidth} * png_craft::kHeight * 4, 0);
  for (const png_craft::Kind& k : png_craft::kKinds) {
    const Outcome got =
        compare(std::string(k.name) + ".png", png_craft::png_file(k), !k.zlib_reads);
    if (k.zlib_reads) {
      EXPECT_EQ(got.result, ReadResult::ok) << k.name << ": " << got.error;
      EXPECT_TRUE(got.pixels == black) << k.name;
    } else {
      EXPECT_EQ(got.result, ReadResult::failed) << k.name;
      EXPECT_NE(got.error.find("damaged PNG"), std::string::npos) << k.name << ": " << got.error;
    }
  }
}

// What reading a file costs and gives, measured in a child process so that a reader that
// does allocate a chunk's claimed length cannot take the test down with it.
struct ChildRead {
  int64_t added_kib = -1;  // peak resident memory the reads added
  ReadResult fast = ReadResult::ok;
  ReadResult plain = ReadResult::ok;
  bool info = true;
};

ChildRead read_in_child(const std::string& file) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ChildRead r;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    r.fast = read_with(&pcxtool::read_png_fast, file, true).result;
    r.plain = read_with(&pcxtool::read_png_plain, file, false).result;
    pcxtool::ImageInfo info;
    std::string error;
    r.info = pcxtool::read_image_info(file, pcxtool::Format::png, &info, &error);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    r.added_kib = after.ru_maxrss - before.ru_maxrss;
    const ssize_t n = write(fds[1], &r, sizeof r);
    _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  ChildRead r;
  if (pid < 0 || read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return r;
}

// A small file whose one chunk after the header claims a huge length: libpng allocates that
// length before reading a chunk it keeps, so the reader has it skip every chunk it never uses
// and holds the rest to a few MiB. Each read fails as damaged, having taken next to nothing.
TEST_F(PngFastTest, ChunksClaimingHugeLengthsCostNothing) {
  struct Case {
    const char* type;
    int colour;
    uint32_t length;
  };
  const Case cases[] = {
      {"tEXt", 2, 0x7FFFFFF0}, {"tEXt", 6, 0x2400F974}, {"zTXt", 2, 0x7FFFFFF0},
      {"iTXt", 6, 0x7FFFFFF0}, {"iCCP", 2, 0x7FFFFFF0}, {"sPLT", 2, 0x7FFFFFF0},
      {"eXIf", 2, 0x7FFFFFF0}, {"pCAL", 2, 0x7FFFFFF0}, {"sCAL", 2, 0x7FFFFFF0},
      {"prVt", 2, 0x7FFFFFF0}, {"PLTE", 3, 0x7FFFFFF0}, {"tRNS", 2, 0x7FFFFFF0},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.type) + "-" + std::to_string(c.length) + ".png";
    Chunk bomb{c.type, {}};
    bomb.claimed_length = c.length;
    const std::string file = write(name, png_file({ihdr(1, 1, 8, c.colour), bomb}));
    const ChildRead r = read_in_child(file);
    ASSERT_GE(r.added_kib, 0) << name << ": the child gave no answer";
    EXPECT_LT(r.added_kib, 64 * 1024) << name;
    EXPECT_EQ(r.fast, ReadResult::failed) << name;
    EXPECT_EQ(r.plain, ReadResult::failed) << name;
    EXPECT_FALSE(r.info) << name;
  }
}

TEST(PngFastSizes, RgbaRowsHeldBesideThePixelsAreBounded) {
  struct Case {
    uint32_t width, height;
    unsigned channels;
    bool taken;
  };
  const Case cases[] = {
      {1, 1, 3, true},        {65535, 65535, 3, true}, {8191, 8192, 4, true},
      {8192, 8192, 4, false}, {1, 53687091, 4, true},  {1, 53687092, 4, false},
      {0, 5, 3, false},       {5, 0, 4, false},        {5, 5, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pcxtool::png_fast::takes(c.width, c.height, c.channels), c.taken)
        << c.width << " x " << c.height << " x " << c.channels;
  }
}

// Files written by Pillow and ImageMagick at several levels and filters, read both ways.
TEST_F(PngFastTest, PeerFilesReadAlike) {
  const bool pillow = access("/usr/bin/python3", X_OK) == 0 &&
                      std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
  const bool magick = access("/usr/bin/convert", X_OK) == 0;
  if (!pillow && !magick) GTEST_SKIP() << "neither Pillow nor ImageMagick is installed";
  const Raw raw = picture(211, 97, 4, 21);
  const std::string source = write("source.rgba", raw.bytes);
  std::vector<std::string> made;
  if (pillow) {
    const std::string script =
        "import sys\nfrom PIL import Image\n"
        "im = Image.frombytes('RGBA', (211, 97), open(sys.argv[1], 'rb').read())\n"
        "d = sys.argv[2]\n"
        "im.save(d + '/pil.png')\nim.save(d + '/pil-opt.png', optimize=True)\n"
        "im.save(d + '/pil-0.png', compress_level=0)\n"
        "im.convert('RGB').save(d + '/pil-rgb.png')\n"
        "im.convert('RGB').save(d + '/pil-rgb-1.png', compress_level=1, dpi=(150, 150))\n";
    const std::string py = write("make.py", std::vector<uint8_t>(script.begin(), script.end()));
    ASSERT_EQ(std::system(("/usr/bin/python3 " + py + " " + source + " " + dir_).c_str()), 0);
    made.insert(made.end(),
                {"pil.png", "pil-opt.png", "pil-0.png", "pil-rgb.png", "pil-rgb-1.png"});
  }
  if (magick) {
    const std::string in = "/usr/bin/convert -size 211x97 -depth 8 rgba:" + source;
    // -quality: tens digit the deflate level, units the filter (5 adaptive).
    for (int quality : {0, 11, 22, 33, 44, 55, 95}) {
      const std::string out = "magick-" + std::to_string(quality) + ".png";
      ASSERT_EQ(
          std::system((in + " -quality " + std::to_string(quality) + " " + path(out)).c_str()), 0);
      made.push_back(out);
    }
    ASSERT_EQ(std::system((in + " -alpha off -quality 95 PNG24:" + path("magick-rgb.png")).c_str()),
              0);
    made.push_back("magick-rgb.png");
  }
  for (const std::string& name : made) {
    const Outcome got = compare_file(name, path(name), false);
    EXPECT_EQ(got.result, ReadResult::ok) << name << ": " << got.error;
  }
}

}  // namespace
}  // namespace format_tests
