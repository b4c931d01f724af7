#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "platform/kestra/quantize.h"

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

void run(const std::vector<RGB32>& pixels, unsigned int width, unsigned int height,
         unsigned int colours, const Options& o, Result& r,
         Quantize::ProgressFn progress = nullptr) {
  Quantize q(o.effort, o.dither, o.two_colour, o.exact, 0);
  r.used = q.Execute(pixels.empty() ? nullptr : pixels.data(), width, height, &r.indices,
                     &r.palette, colours, progress);
}

RGB32 px(int r, int g, int b) { return RGB32{uint8_t(b), uint8_t(g), uint8_t(r), 0}; }

// A smooth photo-like gradient with noise: many distinct colours.
std::vector<RGB32> gradient(unsigned int w, unsigned int h, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  std::vector<RGB32> out;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      auto c = [&](int v) { return std::clamp(v + noise(rng), 0, 255); };
      out.push_back(px(c(int(x * 255 / (w - 1))), c(int(y * 255 / (h - 1))),
                       c(int((x + y) * 127 / (w + h - 2)))));
    }
  return out;
}

int luma(const RGB24& c) { return 299 * c.red + 587 * c.green + 114 * c.blue; }

TEST(Quantize, IndicesAndPaletteSizeHoldForEveryMode) {
  const auto image = gradient(61, 47);
  struct Case {
    unsigned int colours;
    Options options;
  };
  const Case cases[] = {
      {256, {8, false, false, true}}, {256, {8, true, false, true}}, {16, {8, false, false, true}},
      {16, {1, true, false, false}},  {2, {8, false, true, true}},   {2, {8, true, true, true}},
      {2, {10, false, false, true}},  {1, {8, false, false, true}},  {300, {8, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "colours " << c.colours << " dither " << c.options.dither
                                    << " two " << c.options.two_colour);
    Result r;
    run(image, 61, 47, c.colours, c.options, r);
    ASSERT_NE(r.indices, nullptr);
    ASSERT_NE(r.palette, nullptr);
    EXPECT_GE(r.used, 1u);
    EXPECT_LE(r.used, c.colours);
    for (size_t i = 0; i < image.size(); ++i) ASSERT_LT(r.indices[i], std::min(c.colours, r.used));
    for (unsigned i = r.used; i < c.colours; ++i) {
      EXPECT_EQ(r.palette[i].red, 0);
      EXPECT_EQ(r.palette[i].green, 0);
      EXPECT_EQ(r.palette[i].blue, 0);
    }
  }
}

TEST(Quantize, ExactModeRoundTripsFewColours) {
  std::mt19937 rng(7);
  for (unsigned int colours : {2u, 16u, 256u}) {
    std::vector<RGB32> set;
    for (unsigned i = 0; i < colours; ++i) set.push_back(px(rng() & 255, rng() & 255, rng() & 255));
    std::vector<RGB32> image;
    for (int i = 0; i < 4000; ++i) image.push_back(set[rng() % colours]);
    image[0].fourth = 0x7F;  // the fourth byte is not part of the colour
    for (bool dither : {false, true}) {
      Result r;
      run(image, 80, 50, colours, {8, dither, colours == 2, true}, r);
      ASSERT_NE(r.indices, nullptr);
      for (size_t i = 0; i < image.size(); ++i) {
        const RGB24& c = r.palette[r.indices[i]];
        ASSERT_EQ(c.red, image[i].red);
        ASSERT_EQ(c.green, image[i].green);
        ASSERT_EQ(c.blue, image[i].blue);
      }
    }
  }
}

TEST(Quantize, TwoColourModePutsTheLighterColourFirst) {
  std::vector<std::vector<RGB32>> images = {
      {px(0, 0, 0), px(255, 255, 255)},
      {px(250, 250, 250), px(10, 10, 10)},
      gradient(40, 30),
  };
  for (bool dither : {false, true})
    for (bool exact : {false, true})
      for (auto& image : images) {
        Result r;
        unsigned h = image.size() == 2 ? 1 : 30;
        run(image, unsigned(image.size() / h), h, 2, {8, dither, true, exact}, r);
        ASSERT_NE(r.palette, nullptr);
        EXPECT_GT(luma(r.palette[0]), luma(r.palette[1]));
      }
}

TEST(Quantize, EmptyImageGivesAllocatedBuffers) {
  for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 5u}, std::pair{5u, 0u}}) {
    Result r;
    run({}, w, h, 16, {}, r);
    EXPECT_NE(r.indices, nullptr);
    ASSERT_NE(r.palette, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r.palette[i].red + r.palette[i].green, 0);
  }
}

}  // namespace
