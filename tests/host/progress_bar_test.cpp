// The progress bar's pacing, on a fake clock: a frame only when its text changes, at most
// about ten a second; the first frame of a line and the one that completes the bar at once.
#include "host/progress_bar.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "tool_support.h"

namespace pcxtool {
namespace {

using Clock = BarPacer::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Reports every row of a page of `rows` rows, one every `per_row` of fake time; counts the
// frames drawn and expects each to differ from the one before.
int frames_of_a_page(uint32_t rows, Clock::duration per_row) {
  BarPacer pacer;
  Clock::time_point now{};
  std::string last;
  int frames = 0;
  for (uint32_t row = 0; row <= rows; ++row, now += per_row) {
    const bool complete = row == rows;
    if (!pacer.due(now, complete)) continue;
    const std::string frame = bar_frame("big.jpg", "reading...", row, rows);
    if (pacer.take(frame, now, complete)) {
      EXPECT_NE(frame, last) << "row " << row;
      last = frame;
      ++frames;
    }
  }
  EXPECT_EQ(last, bar_frame("big.jpg", "reading...", rows, rows)) << "a done step shows 100 %";
  return frames;
}

TEST(ProgressBar, DrawsAFrameOnlyWhenItsTextChangesAndAtMostTenASecond) {
  const struct {
    uint32_t rows;
    Clock::duration per_row;
    int at_most;
  } cases[] = {
      {3096, microseconds(100), 5},   // a 13-megapixel JPEG read in 0.3 s: 4, and the last
      {3096, milliseconds(10), 132},  // a slow read of 31 s: each text (30 bars, 101 percents) once
      {100000, microseconds(50), 52},  // 5 s, the text changing on every 1000th row
      {10, milliseconds(500), 11},     // few rows, far apart: each at once
  };
  for (const auto& c : cases) {
    const int frames = frames_of_a_page(c.rows, c.per_row);
    EXPECT_GE(frames, 1) << c.rows << " rows";
    EXPECT_LE(frames, c.at_most) << c.rows << " rows";
  }
}

TEST(ProgressBar, SameTextIsNotRedrawnAndAClearedLineShowsTheNextFrameAtOnce) {
  BarPacer pacer;
  Clock::time_point now{};
  const std::string a = bar_frame("a.pcx", "saving...", 10, 100);
  EXPECT_TRUE(pacer.take(a, now));
  EXPECT_FALSE(pacer.take(a, now + milliseconds(500)));  // nothing new to show
  const std::string b = bar_frame("a.pcx", "saving...", 20, 100);
  EXPECT_FALSE(pacer.take(b, now + milliseconds(50)));  // too soon
  EXPECT_TRUE(pacer.take(b, now + milliseconds(150)));
  pacer.cleared();
  EXPECT_TRUE(pacer.take(b, now + milliseconds(151)));  // a new line shows at once
  const std::string done = bar_frame("a.pcx", "saving...", 100, 100);
  EXPECT_TRUE(pacer.take(done, now + milliseconds(152), true));  // and so does the end
}

TEST(ProgressBar, FramesShowLabelMessageBarAndPercent) {
  EXPECT_EQ(bar_frame("in.dcx", "loading...", 1, 2),
            "\rin.dcx: loading... [###############...............]  50%");
  EXPECT_EQ(bar_frame("x", "saving...", -1, 0),
            "\rx: saving... [..............................]   0%");
  EXPECT_EQ(bar_frame("x", "saving...", 9, 4),
            "\rx: saving... [##############################] 100%");
}

// On a terminal, the bar of a page of 2048 rows read and 2048 written: far fewer frames than
// rows, whatever the machine's speed, since only changed text is drawn.
TEST(ProgressBar, ATerminalGetsAFewFramesAPage) {
  testing_support::TempDir dir;
  const std::string in = dir.file("tall.png");
  host_tests::write_png_rgb(in, host_tests::test_picture(16, 2048));
  const host_tests::RunResult r =
      host_tests::run_tool_on_terminal({"convert", in, "-o", dir.file("tall.pcx")});
  ASSERT_EQ(r.status, 0) << host_tests::describe(r);
  size_t frames = 0;
  for (char c : r.err) frames += c == '\r' ? 1 : 0;
  EXPECT_GT(frames, 0u);
  EXPECT_LE(frames, 2u * 132 + 8) << "each text of the bar once at most, per phase";
}

}  // namespace
}  // namespace pcxtool
