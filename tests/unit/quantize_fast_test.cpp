#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestra/quantize.h"

namespace glib {

// Runs the quantizer with and without its first pass for images of few colours.
struct QuantizeTestPeer {
  static unsigned run(Quantize& q, const RGB32* pixels, unsigned width, unsigned height,
                      unsigned char** indices, RGB24** palette, unsigned colours,
                      Quantize::ProgressFn progress, bool few_colours_first) {
    return q.Execute(pixels, width, height, indices, palette, colours, progress, few_colours_first);
  }
  static bool search_by_eight(bool on) { return Quantize::SearchByEight(on); }
  static void lists_from_old(bool on) { Quantize::ListsFromOld(on); }
};

}  // namespace glib

namespace {

using glib::Quantize;
using glib::QuantizeTestPeer;
using glib::RGB24;
using glib::RGB32;

struct Output {
  unsigned used = 0;
  unsigned char* indices = nullptr;
  RGB24* palette = nullptr;
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    ::operator delete(indices);
    ::operator delete(palette);
  }
};

struct Image {
  unsigned width = 0, height = 0;
  std::vector<RGB32> pixels;
  const RGB32* data() const { return pixels.empty() ? nullptr : pixels.data(); }
};

enum class Layout { kRuns, kNoise };

// `count` distinct colours (white and black among them when `extremes`), each used at least
// once when the image is large enough, laid out as long runs (like a fax page or a drawing) or
// as noise; the fourth byte is random, as it is not colour.
Image make_image(unsigned width, unsigned height, unsigned count, Layout layout, bool extremes,
                 unsigned seed) {
  std::mt19937 rng(seed);
  std::set<uint32_t> keys;
  if (extremes) keys = {0x000000u, 0xFFFFFFu};
  while (keys.size() < count) keys.insert(rng() & 0xFFFFFFu);
  std::vector<uint32_t> set(keys.begin(), keys.end());
  std::shuffle(set.begin(), set.end(), rng);
  set.resize(count);
  Image image{width, height, {}};
  const size_t n = size_t(width) * height;
  image.pixels.reserve(n);
  while (image.pixels.size() < n) {
    const size_t i = image.pixels.size();
    const uint32_t key = i < count ? set[i] : set[rng() % count];
    const size_t run = layout == Layout::kRuns ? 1 + rng() % 300 : 1;
    for (size_t k = 0; k < run && image.pixels.size() < n; ++k)
      image.pixels.push_back(
          RGB32{uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16), uint8_t(rng())});
  }
  return image;
}

struct Mode {
  unsigned colours;
  bool two_colour;
  bool dither;
};

// Quantizes with and without the first pass and expects the same entries and indices.
void expect_same(const Image& image, const Mode& m, const std::string& what) {
  SCOPED_TRACE(what + " colours " + std::to_string(m.colours) + (m.two_colour ? " bilevel" : "") +
               (m.dither ? " dither" : ""));
  Quantize q(8, m.dither, m.two_colour, true, 0);
  Output fast, full;
  fast.used = QuantizeTestPeer::run(q, image.data(), image.width, image.height, &fast.indices,
                                    &fast.palette, m.colours, nullptr, true);
  full.used = QuantizeTestPeer::run(q, image.data(), image.width, image.height, &full.indices,
                                    &full.palette, m.colours, nullptr, false);
  ASSERT_NE(fast.indices, nullptr);
  ASSERT_NE(fast.palette, nullptr);
  ASSERT_NE(full.indices, nullptr);
  ASSERT_NE(full.palette, nullptr);
  ASSERT_EQ(fast.used, full.used);
  EXPECT_EQ(std::memcmp(fast.palette, full.palette, m.colours * sizeof(RGB24)), 0);
  const size_t n = image.pixels.size();
  size_t differ = 0;
  for (size_t i = 0; i < n; ++i) differ += fast.indices[i] != full.indices[i];
  EXPECT_EQ(differ, 0u);
}

const Mode kModes[] = {
    {2, true, false},    {2, true, true},     {2, false, false},  {16, false, false},
    {16, false, true},   {256, false, false}, {256, false, true}, {3, false, false},
    {300, false, false}, {256, true, false},
};

TEST(QuantizeFast, GivesWhatTheColourTableGivesForFewAndTooManyColours) {
  // Around every palette size: exactly as many colours, and one too many (the first pass gives
  // up and the colour table takes over).
  const unsigned counts[] = {1, 2, 3, 16, 17, 256, 257};
  unsigned seed = 1;
  for (const Mode& m : kModes)
    for (unsigned count : counts)
      for (Layout layout : {Layout::kRuns, Layout::kNoise})
        for (bool extremes : {false, true}) {
          if (extremes && count < 2) continue;
          // Rows that are no multiple of the 8-pixel blocks, and a single column.
          for (auto [w, h] : {std::pair{173u, 61u}, std::pair{1u, 300u}})
            expect_same(make_image(w, h, count, layout, extremes, seed++), m,
                        std::to_string(count) + " colours " + std::to_string(w) + "x" +
                            std::to_string(h) + (layout == Layout::kRuns ? " runs" : " noise") +
                            (extremes ? " with white and black" : ""));
        }
}

TEST(QuantizeFast, GivesWhatTheColourTableGivesForSingleColours) {
  // Bilevel mode puts a single dark colour behind white and keeps a light one alone.
  const uint32_t keys[] = {0x000000u, 0xFFFFFFu, 0x808080u, 0x7F7F7Fu, 0x102030u, 0xF0E0D0u};
  for (const Mode& m : kModes)
    for (uint32_t key : keys) {
      Image image{40, 9,
                  std::vector<RGB32>(
                      360, RGB32{uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16), 0x5A})};
      expect_same(image, m, "single colour " + std::to_string(key));
    }
}

TEST(QuantizeFast, GivesWhatTheColourTableGivesForEmptyImages) {
  for (const Mode& m : kModes)
    for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 7u}, std::pair{7u, 0u}})
      expect_same(Image{w, h, {}}, m, "empty " + std::to_string(w) + "x" + std::to_string(h));
}

TEST(QuantizeFast, GivesWhatTheColourTableGivesOnBothSidesOfTheDirectTable) {
  // The colour table switches to a direct table of all colours at 2^20 pixels, which lists
  // colours in another order.
  unsigned seed = 100;
  for (auto [w, h] : {std::pair{1023u, 1025u}, std::pair{1024u, 1024u}})
    for (unsigned count : {2u, 16u, 256u}) {
      const Image image = make_image(w, h, count, Layout::kRuns, count == 2, seed++);
      const std::string what = std::to_string(w) + "x" + std::to_string(h);
      expect_same(image, Mode{256, false, false}, what);
      if (count == 2) expect_same(image, Mode{2, true, true}, what);
      if (count == 16) expect_same(image, Mode{16, false, true}, what);
    }
}

struct ProgressLog {
  std::vector<std::pair<unsigned, unsigned>> calls;
  size_t stop_at = 0;  // 0: never stop
};
ProgressLog* g_log = nullptr;

bool record(unsigned long, unsigned int done, unsigned int total) {
  g_log->calls.emplace_back(done, total);
  return g_log->calls.size() != g_log->stop_at;
}

// An image whose first `rows` rows have two colours and the rest many.
Image two_then_many(unsigned rows) {
  Image image = make_image(64, 48, 2, Layout::kRuns, true, 7);
  std::mt19937 rng(9);
  for (size_t i = size_t(rows) * image.width; i < image.pixels.size(); ++i)
    image.pixels[i] = RGB32{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
  return image;
}

TEST(QuantizeFast, ReportsProgressOnceFromStartToEndAndStops) {
  // All rows of few colours, a fall back after half the rows, and one at the last row.
  const std::pair<const char*, Image> cases[] = {
      {"few colours", two_then_many(48)},
      {"many from row 24", two_then_many(24)},
      {"many in the last row", two_then_many(47)},
  };
  for (const auto& [what, image] : cases) {
    SCOPED_TRACE(what);
    ProgressLog log;
    g_log = &log;
    {
      Output out;
      Quantize q(3, false, true, true, 0);
      out.used =
          q.Execute(image.data(), image.width, image.height, &out.indices, &out.palette, 2, record);
      EXPECT_EQ(out.used, 2u);
    }
    ASSERT_GE(log.calls.size(), 3u);
    EXPECT_EQ(log.calls.front().first, 0u);
    EXPECT_EQ(log.calls.back().first, log.calls.back().second);
    for (size_t i = 1; i < log.calls.size(); ++i) {
      EXPECT_GT(log.calls[i].first, log.calls[i - 1].first) << i;
      EXPECT_EQ(log.calls[i].second, log.calls[0].second) << i;
    }
    // Stopping at any call gives nothing (the sanitizer build checks that nothing leaks).
    const size_t calls = log.calls.size();
    for (size_t stop = 1; stop <= calls; ++stop) {
      ProgressLog stopping;
      stopping.stop_at = stop;
      g_log = &stopping;
      Output out;
      Quantize q(3, false, true, true, 0);
      out.used =
          q.Execute(image.data(), image.width, image.height, &out.indices, &out.palette, 2, record);
      EXPECT_EQ(out.used, 0u) << stop;
      EXPECT_EQ(out.indices, nullptr) << stop;
      EXPECT_EQ(out.palette, nullptr) << stop;
      EXPECT_EQ(stopping.calls.size(), stop);
    }
    g_log = nullptr;
  }
}

// Quantizes with a way of the whole process switched on, then off, and expects the same
// entries and indices; leaves the way on.
void expect_same_both_ways(const Image& image, const Mode& m, void (*set_way)(bool)) {
  Output on, off;
  Quantize q(8, m.dither, m.two_colour, true, 0);
  set_way(true);
  on.used = q.Execute(image.data(), image.width, image.height, &on.indices, &on.palette, m.colours,
                      nullptr);
  set_way(false);
  off.used = q.Execute(image.data(), image.width, image.height, &off.indices, &off.palette,
                       m.colours, nullptr);
  set_way(true);
  ASSERT_NE(on.indices, nullptr);
  ASSERT_NE(off.indices, nullptr);
  ASSERT_EQ(on.used, off.used);
  EXPECT_EQ(std::memcmp(on.palette, off.palette, m.colours * sizeof(RGB24)), 0);
  EXPECT_EQ(std::memcmp(on.indices, off.indices, image.pixels.size()), 0);
}

TEST(QuantizeFast, SearchingEightEntriesAtATimeGivesWhatFourGive) {
  if (!QuantizeTestPeer::search_by_eight(true)) GTEST_SKIP() << "no AVX2 on this processor";
  // Many colours at every palette size, plain and dithered: k-means and the bilevel spread
  // search through the wide path.
  std::mt19937 rng(11);
  Image image{97, 83, {}};
  for (unsigned y = 0; y < image.height; ++y)
    for (unsigned x = 0; x < image.width; ++x)
      image.pixels.push_back(RGB32{uint8_t(x * 2 + rng() % 9), uint8_t(y * 3 + rng() % 9),
                                   uint8_t((x + y) + rng() % 40), 0});
  for (const Mode m : {Mode{256, false, false}, Mode{16, false, false}, Mode{2, true, false},
                       Mode{256, false, true}, Mode{16, false, true}, Mode{5, false, false}}) {
    SCOPED_TRACE(std::to_string(m.colours) + (m.dither ? " dither" : ""));
    expect_same_both_ways(image, m, [](bool on) { QuantizeTestPeer::search_by_eight(on); });
  }
}

TEST(QuantizeFast, ListsMadeAgainFromTheirOldCentresGiveWhatListsFromEveryCentreGive) {
  // Noisy gradients of many colours at palettes of more than one list's length: k-means makes
  // its neighbour lists again as the centres move, for a few centres (the smaller image) or
  // for all of them at every pass (the larger).
  std::mt19937 rng(5);
  auto gradient = [&](unsigned w, unsigned h) {
    Image image{w, h, {}};
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x)
        image.pixels.push_back(RGB32{uint8_t((x + y) * 255 / (w + h) + rng() % 24),
                                     uint8_t(y * 230 / h + rng() % 24),
                                     uint8_t(x * 230 / w + rng() % 24), 0});
    return image;
  };
  for (const Image& image : {gradient(97, 83), gradient(230, 190)}) {
    for (const Mode m : {Mode{256, false, false}, Mode{64, false, false}, Mode{40, false, false},
                         Mode{256, false, true}}) {
      SCOPED_TRACE(std::to_string(image.width) + " colours " + std::to_string(m.colours) +
                   (m.dither ? " dither" : ""));
      expect_same_both_ways(image, m, QuantizeTestPeer::lists_from_old);
    }
  }
}

}  // namespace
