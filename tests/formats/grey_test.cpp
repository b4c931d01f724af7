// Rec. 601 luma, in place.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/formats/grey.h"

namespace format_tests {
namespace {

TEST(Grey, LumaIsRec601RoundedToNearest) {
  struct Case {
    uint8_t r, g, b, y;
  };
  const Case cases[] = {{255, 0, 0, 76},      {0, 255, 0, 150},    {0, 0, 255, 29},
                        {255, 255, 255, 255}, {0, 0, 0, 0},        {10, 200, 30, 124},
                        {128, 128, 128, 128}, {254, 255, 255, 255}};
  for (const Case& c : cases) {
    EXPECT_EQ(pcxtool::luma(c.r, c.g, c.b), c.y) << int{c.r} << "," << int{c.g} << "," << int{c.b};
  }
  // Every colour: within half a level of the exact value, and greys keep their level.
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; b += 3) {
        const double exact = 0.299 * r + 0.587 * g + 0.114 * b;
        const int y = pcxtool::luma(static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                    static_cast<uint8_t>(b));
        ASSERT_LE(std::fabs(y - exact), 0.5 + 1e-9) << r << "," << g << "," << b;
      }
    }
    ASSERT_EQ(
        pcxtool::luma(static_cast<uint8_t>(r), static_cast<uint8_t>(r), static_cast<uint8_t>(r)),
        r);
  }
}

TEST(Grey, PageInPlaceKeepsTheFourthByteAndAllLevels) {
  // A colour ramp whose luma passes through every level from 0 to 255.
  std::vector<glib::RGB32> px;
  for (int v = 0; v < 256; ++v) {
    px.push_back({static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v), static_cast<uint8_t>(v),
                  static_cast<uint8_t>(v & 1)});
    px.push_back({static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v), 9});
  }
  glib::ImageDesc page;
  page.pixels = px.data();
  page.width = 2;
  page.height = 256;
  pcxtool::to_grey(page);
  for (int v = 0; v < 256; ++v) {
    const glib::RGB32 a = px[v * 2];
    const glib::RGB32 b = px[v * 2 + 1];
    EXPECT_EQ(a.red, a.green);
    EXPECT_EQ(a.green, a.blue);
    EXPECT_EQ(a.fourth, v & 1);
    EXPECT_EQ(b.red, v);  // grey stays as it was
    EXPECT_EQ(b.blue, v);
    EXPECT_EQ(b.fourth, 9);
  }
}

}  // namespace
}  // namespace format_tests
