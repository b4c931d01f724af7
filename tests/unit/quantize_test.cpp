#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "kestra/quantize.h"

namespace {

using glib::Quantize;
using glib::RGB24;
using glib::RGB32;

// The quantizer's two output buffers, released as the page writer releases them.
struct Result {
  unsigned int used = 0;
  unsigned char* indices = nullptr;
  RGB24* palette = nullptr;
  Result() = default;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() {
    ::operator delete(indices);
    ::operator delete(palette);
  }
};

struct Options {
  unsigned int effort = 8;
  bool dither = false;
  bool two_colour = false;
  bool exact = true;
};

struct Image {
  unsigned int width = 0, height = 0;
  std::vector<RGB32> pixels;
};

void run(const Image& image, unsigned int colours, const Options& o, Result& r,
         Quantize::ProgressFn progress = nullptr) {
  Quantize q(o.effort, o.dither, o.two_colour, o.exact, 0);
  r.used = q.Execute(image.pixels.empty() ? nullptr : image.pixels.data(), image.width,
                     image.height, &r.indices, &r.palette, colours, progress);
}

RGB32 px(int r, int g, int b) { return RGB32{uint8_t(b), uint8_t(g), uint8_t(r), 0}; }

// A smooth photo-like picture with noise: many distinct colours.
Image photo(unsigned int w, unsigned int h, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  Image out{w, h, {}};
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      auto c = [&](int v) { return std::clamp(v + noise(rng), 0, 255); };
      out.pixels.push_back(px(c(int(x * 255 / (w - 1))), c(int(y * 255 / (h - 1))),
                              c(int((x + y) * 127 / (w + h - 2)))));
    }
  return out;
}

// `count` random colours spread over w x h pixels, each used at least once.
Image few_colours(unsigned int w, unsigned int h, unsigned int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::set<uint32_t> keys;
  while (keys.size() < count) keys.insert(rng() & 0xFFFFFF);
  std::vector<RGB32> set;
  for (uint32_t k : keys) set.push_back(px(int(k >> 16), int((k >> 8) & 255), int(k & 255)));
  Image out{w, h, {}};
  for (unsigned i = 0; i < w * h; ++i) out.pixels.push_back(set[i < count ? i : rng() % count]);
  std::shuffle(out.pixels.begin(), out.pixels.end(), rng);
  return out;
}

// Flat-colour artwork: `shapes` discs of `flat` colours on a background of the first, drawn at
// four times the size and averaged down, so that their edges get blends (anti-aliasing).
Image flat_art(unsigned int w, unsigned int h, const std::vector<RGB32>& flat, unsigned shapes,
               unsigned seed) {
  std::mt19937 rng(seed);
  const unsigned f = 4, W = w * f, H = h * f;
  std::vector<uint8_t> paint(size_t(W) * H, 0);
  for (unsigned s = 0; s < shapes; ++s) {
    const int cx = int(rng() % W), cy = int(rng() % H), radius = int(W / 10 + rng() % (W / 6));
    const uint8_t colour = uint8_t(1 + s % (flat.size() - 1));
    for (int y = std::max(0, cy - radius); y < std::min(int(H), cy + radius); ++y)
      for (int x = std::max(0, cx - radius); x < std::min(int(W), cx + radius); ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius)
          paint[size_t(y) * W + size_t(x)] = colour;
  }
  Image out{w, h, {}};
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      int sum[3] = {0, 0, 0};
      for (unsigned dy = 0; dy < f; ++dy)
        for (unsigned dx = 0; dx < f; ++dx) {
          const RGB32& c = flat[paint[size_t(y * f + dy) * W + x * f + dx]];
          sum[0] += c.red;
          sum[1] += c.green;
          sum[2] += c.blue;
        }
      const int n = int(f * f);
      out.pixels.push_back(px((sum[0] + n / 2) / n, (sum[1] + n / 2) / n, (sum[2] + n / 2) / n));
    }
  return out;
}

int luma(const RGB24& c) { return 299 * c.red + 587 * c.green + 114 * c.blue; }

int distance2(const RGB24& c, const RGB32& p) {
  const int dr = c.red - p.red, dg = c.green - p.green, db = c.blue - p.blue;
  return dr * dr + dg * dg + db * db;
}

double psnr(const Image& image, const Result& r) {
  double sum = 0.0;
  for (size_t i = 0; i < image.pixels.size(); ++i)
    sum += distance2(r.palette[r.indices[i]], image.pixels[i]);
  const double mse = sum / (3.0 * double(image.pixels.size()));
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

void expect_contract(const Image& image, unsigned int colours, const Result& r) {
  ASSERT_NE(r.indices, nullptr);
  ASSERT_NE(r.palette, nullptr);
  EXPECT_GE(r.used, 1u);
  EXPECT_LE(r.used, colours);
  for (size_t i = 0; i < image.pixels.size(); ++i) ASSERT_LT(r.indices[i], r.used) << i;
  for (unsigned i = r.used; i < colours; ++i) {  // under ASan this also proves the size
    EXPECT_EQ(r.palette[i].red, 0) << i;
    EXPECT_EQ(r.palette[i].green, 0) << i;
    EXPECT_EQ(r.palette[i].blue, 0) << i;
  }
}

TEST(Quantize, IndicesStayBelowColoursAndThePaletteIsFullInEveryMode) {
  const Image image = photo(61, 47);
  struct Case {
    unsigned int colours;
    Options options;
  };
  const Case cases[] = {
      {256, {8, false, false, true}}, {256, {8, true, false, true}},
      {16, {8, false, false, true}},  {16, {1, true, false, false}},
      {16, {10, false, false, true}}, {2, {8, false, true, true}},
      {2, {8, true, true, true}},     {2, {3, false, false, true}},
      {1, {8, false, false, true}},   {1, {8, true, true, true}},
      {3, {0, false, false, true}},   {300, {99, false, false, true}},
      {300, {8, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "colours " << c.colours << " effort " << c.options.effort << " dither "
                 << c.options.dither << " two " << c.options.two_colour);
    Result r;
    run(image, c.colours, c.options, r);
    expect_contract(image, c.colours, r);
    if (c.colours <= 256) {
      EXPECT_EQ(r.used, c.colours);  // the image has far more colours
    }
  }
}

TEST(Quantize, ExactModeRoundTripsImagesOfFewColours) {
  struct Case {
    unsigned int width, height, distinct, colours;
  };
  const Case cases[] = {
      {80, 50, 2, 2},   {80, 50, 16, 16},   {80, 50, 256, 256},     {80, 50, 7, 16},
      {80, 50, 1, 256}, {100, 3, 200, 256}, {1024, 1024, 256, 256},  // large enough for the direct
                                                                     // colour table
  };
  for (const Case& c : cases) {
    Image image = few_colours(c.width, c.height, c.distinct, c.distinct * 7 + c.width);
    image.pixels[0].fourth = 0x7F;  // the fourth byte is not part of the colour
    for (bool dither : {false, true})
      for (bool exact : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.distinct
                                        << " of " << c.colours << ", dither " << dither);
        Result r;
        run(image, c.colours, {8, dither, c.colours == 2, exact}, r);
        expect_contract(image, c.colours, r);
        for (size_t i = 0; i < image.pixels.size(); ++i)
          ASSERT_EQ(distance2(r.palette[r.indices[i]], image.pixels[i]), 0) << i;
        std::set<uint32_t> entries;
        for (unsigned i = 0; i < r.used; ++i)
          entries.insert(uint32_t(r.palette[i].red) << 16 | r.palette[i].green << 8 |
                         r.palette[i].blue);
        EXPECT_EQ(entries.size(), std::min(c.distinct, r.used));
      }
  }
}

TEST(Quantize, TwoColourModePutsTheLighterColourAtIndexZero) {
  const Image images[] = {
      {2, 1, {px(0, 0, 0), px(255, 255, 255)}},
      {2, 1, {px(250, 250, 250), px(10, 10, 10)}},
      {3, 1, {px(20, 30, 200), px(20, 30, 200), px(240, 10, 10)}},
      photo(40, 30),
  };
  for (bool dither : {false, true})
    for (bool exact : {false, true})
      for (const Image& image : images) {
        Result r;
        run(image, 2, {8, dither, true, exact}, r);
        expect_contract(image, 2, r);
        EXPECT_GT(luma(r.palette[0]), luma(r.palette[1]));
      }
}

TEST(Quantize, TwoColourModeGivesASingleColourTheIndexOfItsLightness) {
  // A 1-bit page shows index 0 as white: a dark image must come out as index 1.
  struct Case {
    RGB32 colour;
    unsigned char index;
  };
  const Case cases[] = {
      {px(0, 0, 0), 1}, {px(40, 20, 90), 1}, {px(255, 255, 255), 0}, {px(200, 210, 190), 0}};
  for (const Case& c : cases) {
    const Image image{5, 4, std::vector<RGB32>(20, c.colour)};
    Result r;
    run(image, 2, {8, false, true, true}, r);
    expect_contract(image, 2, r);
    for (size_t i = 0; i < image.pixels.size(); ++i) ASSERT_EQ(r.indices[i], c.index);
    EXPECT_EQ(distance2(r.palette[c.index], c.colour), 0);
    EXPECT_GE(luma(r.palette[0]), luma(r.palette[1]));
  }
}

TEST(Quantize, TwoColourThresholdSeparatesTwoGroupsOfColours) {
  // Two noisy groups, one light and one dark: every pixel lands on its own group's side.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> noise(-25, 25);
  Image image{64, 64, {}};
  std::vector<bool> light;
  for (int i = 0; i < 64 * 64; ++i) {
    const bool l = rng() % 3 == 0;
    const int base = l ? 200 : 60;
    image.pixels.push_back(px(base + noise(rng), base + noise(rng), base + noise(rng)));
    light.push_back(l);
  }
  Result r;
  run(image, 2, {8, false, true, true}, r);
  expect_contract(image, 2, r);
  for (size_t i = 0; i < light.size(); ++i) ASSERT_EQ(r.indices[i], light[i] ? 0 : 1) << i;
}

TEST(Quantize, WithoutDitheringEachPixelGetsItsNearestEntry) {
  // Photos (about a colour a pixel: the smaller two start k-means by testing every entry, the
  // largest has enough colours per entry for k-means to keep its neighbour lists from pass to
  // pass) and flat artwork (few colours beside the pixels, where entries are moved between
  // local minima after k-means).
  std::vector<RGB32> flat;
  for (int i = 0; i < 24; ++i) flat.push_back(px(i * 37 % 256, i * 91 % 256, i * 53 % 256));
  for (unsigned colours : {2u, 16u, 256u}) {
    for (const Image& image : {photo(90, 70, colours), photo(120, 100, colours),
                               photo(240, 200, colours), flat_art(160, 120, flat, 30, colours)}) {
      Result r;
      run(image, colours, {8, false, colours == 2, true}, r);
      expect_contract(image, colours, r);
      for (size_t i = 0; i < image.pixels.size(); ++i) {
        int best = 1 << 30;
        for (unsigned e = 0; e < r.used; ++e)
          best = std::min(best, distance2(r.palette[e], image.pixels[i]));
        ASSERT_EQ(distance2(r.palette[r.indices[i]], image.pixels[i]), best) << colours << " " << i;
      }
    }
  }
}

TEST(Quantize, FlatColoursCloseTogetherKeepEntriesOfTheirOwn) {
  // Sixteen flat blocks in pairs two levels apart (each pair within one 8-level cell of the
  // colour cube) and three stray pixels a few levels off their blocks: at 16 entries the least
  // error keeps every block's colour exactly and maps the strays to their nearest.
  std::vector<RGB32> flat;
  for (int i = 0; i < 8; ++i) {
    const int r = 40 + i * 24, g = 200 - i * 20, b = (i * 97) % 200 + 20;
    flat.push_back(px(r, g, b));
    flat.push_back(px(r, g + 2, b));
  }
  Image image{160, 40, {}};
  for (unsigned y = 0; y < image.height; ++y)
    for (unsigned x = 0; x < image.width; ++x) image.pixels.push_back(flat[(y / 20) * 8 + x / 20]);
  image.pixels[5] = px(44, 199, 23);  // three levels or so off the block they sit in
  image.pixels[900] = px(91, 160, 211);
  image.pixels[4000] = px(133, 123, 206);
  for (bool dither : {false, true}) {
    Result r;
    run(image, 16, {8, dither, false, true}, r);
    expect_contract(image, 16, r);
    for (const RGB32& c : flat) {
      bool found = false;
      for (unsigned e = 0; e < r.used; ++e) found = found || distance2(r.palette[e], c) == 0;
      EXPECT_TRUE(found) << int(c.red) << "," << int(c.green) << "," << int(c.blue);
    }
    for (size_t i = 0; i < image.pixels.size() && !dither; ++i) {
      if (i != 5 && i != 900 && i != 4000) {
        ASSERT_EQ(distance2(r.palette[r.indices[i]], image.pixels[i]), 0) << i;
      }
    }
  }
}

TEST(Quantize, TheSameImageGivesTheSameResultInEveryMode) {
  std::vector<RGB32> flat;
  for (int i = 0; i < 12; ++i) flat.push_back(px(i * 71 % 256, i * 29 % 256, i * 113 % 256));
  const Image images[] = {photo(70, 50, 2), flat_art(120, 90, flat, 20, 5)};
  for (const Image& image : images)
    for (unsigned colours : {2u, 16u, 256u})
      for (bool dither : {false, true}) {
        SCOPED_TRACE(testing::Message() << colours << " colours, dither " << dither);
        Result a, b;
        run(image, colours, {8, dither, colours == 2, true}, a);
        run(image, colours, {8, dither, colours == 2, true}, b);
        expect_contract(image, colours, a);
        ASSERT_EQ(a.used, b.used);
        EXPECT_TRUE(std::equal(a.indices, a.indices + image.pixels.size(), b.indices));
        EXPECT_TRUE(std::equal(a.palette, a.palette + colours, b.palette,
                               [](const RGB24& x, const RGB24& y) {
                                 return x.red == y.red && x.green == y.green && x.blue == y.blue;
                               }));
      }
}

TEST(Quantize, DitheringChangesTheIndicesOnlyWhenAsked) {
  const Image image = photo(80, 60, 9);
  for (unsigned colours : {2u, 16u, 256u}) {
    Result plain, again, dithered;
    run(image, colours, {4, false, colours == 2, true}, plain);
    run(image, colours, {4, false, colours == 2, true}, again);
    run(image, colours, {4, true, colours == 2, true}, dithered);
    const size_t n = image.pixels.size();
    EXPECT_TRUE(std::equal(plain.indices, plain.indices + n, again.indices));
    EXPECT_TRUE(std::equal(plain.palette, plain.palette + colours, again.palette,
                           [](const RGB24& a, const RGB24& b) {
                             return a.red == b.red && a.green == b.green && a.blue == b.blue;
                           }));
    EXPECT_FALSE(std::equal(plain.indices, plain.indices + n, dithered.indices));
  }
}

TEST(Quantize, DitheringKeepsTheLocalAverageColour) {
  // A grey ramp: averaged over blocks, the dithered result follows the ramp (as far as the
  // palette reaches) much more closely than the plain one.
  Image image{256, 32, {}};
  for (unsigned y = 0; y < 32; ++y)
    for (unsigned x = 0; x < 256; ++x) image.pixels.push_back(px(int(x), int(x), int(x)));
  auto block_error = [&](const Result& r) {
    int lo = 255, hi = 0;
    for (unsigned i = 0; i < r.used; ++i) {
      lo = std::min<int>(lo, r.palette[i].red);
      hi = std::max<int>(hi, r.palette[i].red);
    }
    double total = 0.0;
    for (unsigned bx = 0; bx < 256; bx += 16) {
      double want = 0.0, got = 0.0;
      for (unsigned y = 0; y < 32; ++y)
        for (unsigned x = bx; x < bx + 16; ++x) {
          want += image.pixels[y * 256 + x].red;
          got += r.palette[r.indices[y * 256 + x]].red;
        }
      want = std::clamp(want / (16.0 * 32.0), double(lo), double(hi));
      total += std::abs(want - got / (16.0 * 32.0));
    }
    return total / 16.0;
  };
  for (unsigned colours : {2u, 4u}) {
    Result plain, dithered;
    run(image, colours, {8, false, colours == 2, true}, plain);
    run(image, colours, {8, true, colours == 2, true}, dithered);
    EXPECT_LT(block_error(dithered), 0.25 * block_error(plain)) << colours;
    EXPECT_LT(block_error(dithered), 3.0) << colours;
    // The entries reach towards the ends of the ramp (the means of its halves, 64 and 191,
    // would leave a quarter of it out of reach on each side).
    int lo = 255, hi = 0;
    for (unsigned i = 0; i < dithered.used; ++i) {
      lo = std::min<int>(lo, dithered.palette[i].red);
      hi = std::max<int>(hi, dithered.palette[i].red);
    }
    EXPECT_LE(lo, 48) << colours;
    EXPECT_GE(hi, 207) << colours;
  }
}

TEST(Quantize, QualityGrowsWithColoursAndEffort) {
  const Image image = photo(120, 90, 5);
  double previous = 0.0;
  for (unsigned colours : {2u, 16u, 256u}) {
    Result low, high;
    run(image, colours, {1, false, colours == 2, true}, low);
    run(image, colours, {10, false, colours == 2, true}, high);
    EXPECT_GE(psnr(image, high), psnr(image, low) - 0.01) << colours;
    EXPECT_GT(psnr(image, high), previous + 3.0) << colours;
    previous = psnr(image, high);
  }
  EXPECT_GT(previous, 32.0);  // 256 colours of a noisy ramp
}

TEST(Quantize, EmptyImagesGiveAllocatedBuffers) {
  for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 5u}, std::pair{5u, 0u}})
    for (bool dither : {false, true}) {
      Result r;
      run(Image{w, h, {}}, 16, {8, dither, false, true}, r);
      EXPECT_NE(r.indices, nullptr);
      ASSERT_NE(r.palette, nullptr);
      EXPECT_GE(r.used, 1u);
      for (int i = 0; i < 16; ++i) EXPECT_EQ(r.palette[i].red + r.palette[i].green, 0);
    }
}

TEST(Quantize, RefusesWhatCannotBeDoneWithNullBuffers) {
  const Image one{1, 1, {px(1, 2, 3)}};
  Quantize q(8, false, false, true, 0);
  unsigned char* indices = reinterpret_cast<unsigned char*>(1);
  RGB24* palette = reinterpret_cast<RGB24*>(1);
  // No colours asked for: no index can be below 0.
  EXPECT_EQ(q.Execute(one.pixels.data(), 1, 1, &indices, &palette, 0, nullptr), 0u);
  EXPECT_EQ(indices, nullptr);
  EXPECT_EQ(palette, nullptr);
  // A size whose buffers cannot exist (the product overflows 32 bits; never read).
  indices = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(q.Execute(one.pixels.data(), 0xFFFFFFFFu, 0xFFFFFFFFu, &indices, &palette, 16, nullptr),
            0u);
  EXPECT_EQ(indices, nullptr);
  EXPECT_EQ(palette, nullptr);
  // Pixels missing.
  EXPECT_EQ(q.Execute(nullptr, 4, 4, &indices, &palette, 16, nullptr), 0u);
  EXPECT_EQ(indices, nullptr);
  // Nowhere to put the index buffer.
  EXPECT_EQ(q.Execute(one.pixels.data(), 1, 1, nullptr, &palette, 16, nullptr), 0u);
  EXPECT_EQ(palette, nullptr);
}

// Progress: the calls seen, and the call (1-based) that answers false (0: never).
struct ProgressLog {
  std::vector<std::pair<unsigned, unsigned>> calls;
  bool bad_first_argument = false;
  size_t stop_at = 0;
};
ProgressLog* g_log = nullptr;

bool record_progress(unsigned long zero, unsigned int done, unsigned int total) {
  if (zero != 0) g_log->bad_first_argument = true;
  g_log->calls.emplace_back(done, total);
  return g_log->calls.size() != g_log->stop_at;
}

TEST(Quantize, ReportsProgressFromStartToEnd) {
  const Image image = photo(300, 200, 4);
  for (bool dither : {false, true}) {
    ProgressLog log;
    g_log = &log;
    Result r;
    run(image, 256, {3, dither, false, true}, r, record_progress);
    g_log = nullptr;
    expect_contract(image, 256, r);
    ASSERT_GE(log.calls.size(), 3u);
    EXPECT_FALSE(log.bad_first_argument);
    EXPECT_EQ(log.calls.front().first, 0u);
    EXPECT_EQ(log.calls.back().first, log.calls.back().second);
    for (size_t i = 1; i < log.calls.size(); ++i) {
      EXPECT_GE(log.calls[i].first, log.calls[i - 1].first);
      EXPECT_EQ(log.calls[i].second, log.calls[0].second);
    }
  }
}

TEST(Quantize, StopsWhenTheCallbackSaysSo) {
  const Image image = photo(300, 200, 6);
  ProgressLog count;
  g_log = &count;
  {
    Result r;
    run(image, 16, {3, true, false, true}, r, record_progress);
  }
  g_log = nullptr;
  const size_t calls = count.calls.size();
  ASSERT_GE(calls, 3u);
  // Stopping at the first call, in the middle and at the very last call all give nothing;
  // the sanitizer build checks that nothing leaks.
  for (size_t stop : {size_t(1), calls / 2, calls}) {
    for (bool dither : {false, true}) {
      ProgressLog log;
      log.stop_at = stop;
      g_log = &log;
      Result r;
      r.indices = reinterpret_cast<unsigned char*>(1);
      run(image, 16, {3, dither, false, true}, r, record_progress);
      const unsigned char* indices = r.indices;
      const RGB24* palette = r.palette;
      r.indices = nullptr;  // never a pointer to release
      g_log = nullptr;
      EXPECT_EQ(r.used, 0u) << stop;
      EXPECT_EQ(indices, nullptr) << stop;
      EXPECT_EQ(palette, nullptr) << stop;
      EXPECT_LE(log.calls.size(), stop);
    }
  }
}

TEST(Quantize, LargeImagesUseEveryPathSafely) {
  // 1024 x 1024 pixels of many colours: the direct colour table, k-means and dithering.
  const Image image = photo(1024, 1024, 8);
  for (bool dither : {false, true}) {
    Result r;
    run(image, 256, {3, dither, false, true}, r);
    expect_contract(image, 256, r);
    if (!dither) {
      EXPECT_GT(psnr(image, r), 30.0);
    }
  }
}

}  // namespace

namespace {

// Images with hundreds of thousands of distinct colours are refined on boxes of similar colours
// rather than on every colour: the palette must still find tight clusters at their means, and
// map every pixel to its own cluster. Eight clusters of about 40,000 colours each, spread
// +-17 around centres far apart, on more than a million pixels (the large-image table).
TEST(Quantize, ClustersOfManyColoursComeOutAtTheirMeans) {
  const int centres[8][3] = {{40, 40, 40},   {210, 40, 40},  {40, 210, 40},  {40, 40, 210},
                             {210, 210, 40}, {40, 210, 210}, {210, 40, 210}, {210, 210, 210}};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> offset(-17, 17);
  Image image{1024, 1024, {}};
  std::vector<int> cluster_of;
  double sums[8][4] = {};
  std::set<uint32_t> distinct;
  for (unsigned i = 0; i < image.width * image.height; ++i) {
    const int k = int(rng() % 8);
    const int r = centres[k][0] + offset(rng), g = centres[k][1] + offset(rng),
              b = centres[k][2] + offset(rng);
    image.pixels.push_back(px(r, g, b));
    cluster_of.push_back(k);
    sums[k][0] += r;
    sums[k][1] += g;
    sums[k][2] += b;
    sums[k][3] += 1;
    distinct.insert(uint32_t(r << 16 | g << 8 | b));
  }
  ASSERT_GT(distinct.size(), 200000u);
  Result r;
  run(image, 8, Options{8, false, false, true}, r);
  expect_contract(image, 8, r);
  ASSERT_EQ(r.used, 8u);
  // Each cluster has one entry of its own, within rounding of the cluster's mean.
  std::vector<int> entry_of(8, -1);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const int k = cluster_of[i];
    if (entry_of[k] < 0) entry_of[k] = r.indices[i];
    ASSERT_EQ(entry_of[k], r.indices[i]) << "pixel " << i << " left its cluster " << k;
  }
  for (int k = 0; k < 8; ++k) {
    const RGB24& e = r.palette[entry_of[k]];
    EXPECT_NEAR(e.red, sums[k][0] / sums[k][3], 0.51) << k;
    EXPECT_NEAR(e.green, sums[k][1] / sums[k][3], 0.51) << k;
    EXPECT_NEAR(e.blue, sums[k][2] / sums[k][3], 0.51) << k;
    for (int j = 0; j < k; ++j) EXPECT_NE(entry_of[j], entry_of[k]);
  }
}

}  // namespace
