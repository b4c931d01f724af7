// What a small input may cost: memory a reader's library allocates beside the pages is counted
// against the run's pixel limits before the library is asked for it.
#include <cstring>

#include "format_fixtures.h"

namespace format_tests {
namespace {

using pcxtool::ReadResult;

class SmallInputTest : public FormatTest {};

#if PCXTOOL_HAVE_WEBP && FORMAT_TESTS_HAVE_WEBPMUX
// libwebp's animation composer keeps two canvases of the animation's size: a 268-byte file
// whose canvas fits the limits as one page, but not as three, is refused before the composer
// is made (at the default limits a 16384 x 16384 canvas took 3 GB); one that fits as three is
// read.
TEST_F(SmallInputTest, WebpAnimationCanvasesAreCounted) {
  memory_.max_pixels = uint64_t{1} << 22;
  memory_.max_total_pixels = uint64_t{3} << 22;
  write_webp_animation(path("a.webp"), {pattern(4, 4, false), pattern(4, 4, true)});
  const std::vector<uint8_t> small = bytes_of(path("a.webp"));
  ASSERT_EQ(std::memcmp(&small[12], "VP8X", 4), 0);
  struct Case {
    const char* name;
    uint32_t side;   // the canvas claimed, side x side
    uint64_t total;  // the run's total limit
    ReadResult result;
    const char* message;  // part of the message, when refused
  };
  const Case cases[] = {
      {"canvas of one page's limit, no room for its canvases", 2048, uint64_t{1} << 22,
       ReadResult::failed, "two more canvases"},
      {"canvas that fits with its canvases", 1024, uint64_t{3} << 22, ReadResult::ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.max_total_pixels = c.total;
    memory_.refused = pcxtool::Refusal::none;
    std::vector<uint8_t> webp = small;
    // VP8X: canvas width and height less one, 24 bits each.
    for (int i = 0; i < 3; ++i) {
      webp[24 + i] = static_cast<uint8_t>((c.side - 1) >> (8 * i));
      webp[27 + i] = static_cast<uint8_t>((c.side - 1) >> (8 * i));
    }
    const std::string file = write("canvas.webp", webp);
    std::string error;
    const ReadResult r = pcxtool::read_image(file, pcxtool::Format::webp, data_, hooks_, &error);
    EXPECT_EQ(r, c.result) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // Both frames as pages of the canvas' size, or nothing left behind.
    EXPECT_EQ(data_.images.count, r == ReadResult::ok ? 2u : 0u);
    for (uint32_t i = 0; i < data_.images.count; ++i) {
      EXPECT_EQ(data_.images.data[i].width, c.side);
      pcxtool::release_image(data_.images.data[i]);
    }
    data_.images.count = 0;
    EXPECT_EQ(memory_.used_pixels, 0u);
  }
}
#endif

}  // namespace
}  // namespace format_tests
