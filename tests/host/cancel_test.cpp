// Stops in every phase: a real SIGINT while reading, reducing colours (the module takes no
// callback there) or writing ends the tool with 130 and leaves no output, and so does the
// testing aid's stop in PNG reading and writing, which report rows and draw the bar; a phase
// without progress reports shows its name with a spinner on a terminal.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <random>

#include "support/test_support.h"
#include "tool_support.h"

namespace {

using host_tests::describe;
using host_tests::list_dir;
using host_tests::RunResult;
using testing_support::TempDir;

// A binary PPM of random pixels: slow to reduce to a palette.
void write_noise_ppm(const std::string& path, uint32_t width, uint32_t height) {
  const std::string head =
      "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<uint8_t> b(head.begin(), head.end());
  std::mt19937 random(7);
  for (uint64_t i = 0; i < uint64_t{width} * height * 3; ++i) {
    b.push_back(static_cast<uint8_t>(random()));
  }
  testing_support::write_file(path, b);
}

class Cancel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inputs_ = new TempDir;
    write_noise_ppm(inputs_->file("noise.ppm"), 2500, 2500);
    host_tests::write_png_rgb(inputs_->file("noise.png"), host_tests::noise_picture(2500, 2500));
  }
  static void TearDownTestSuite() {
    delete inputs_;
    inputs_ = nullptr;
  }
  static TempDir* inputs_;
  TempDir dir_;
};
TempDir* Cancel::inputs_ = nullptr;

TEST_F(Cancel, SigintInEveryPhaseLeavesNoOutput) {
  const std::string in = inputs_->file("noise.ppm");
  struct Case {
    const char* phase;
    std::vector<std::string> args;  // the output is added
    const char* output;
    enum Wait { for_input, for_output, for_time } wait;  // until the tool opens it, or a delay
    int delay_us;
  };
  const std::vector<Case> cases = {
      {"reading", {"convert", in, "--bits", "24"}, "a.pcx", Case::for_input, 0},
      {"reading PNG",
       {"convert", inputs_->file("noise.png"), "--bits", "24"},
       "e.pcx",
       Case::for_input,
       0},
      {"quantizing",
       {"convert", in, "--bits", "8", "--effort", "10"},
       "b.pcx",
       Case::for_output,
       100000},
      // The jobs run in child processes; the signal reaches only the batch's own process.
      {"quantizing a batch",
       {"convert", "--to", "pcx", "--bits", "8", "-O", ""},
       "",
       Case::for_time,
       400000},
      {"writing TIFF", {"convert", in}, "c.tif", Case::for_output, 20000},
      {"writing PNG", {"convert", in}, "d.png", Case::for_output, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    std::vector<std::string> args = c.args;
    if (*c.output != '\0') {
      args.insert(args.end(), {"-o", dir_.file(c.output)});
    } else {
      args.back() = dir_.path();
      args.push_back(in);
    }
    TempDir logs;
    const pid_t pid = host_tests::start_tool(args, {}, logs.file("out"), logs.file("err"));
    if (c.wait != Case::for_time) {
      host_tests::wait_for_open_file(pid, c.wait == Case::for_output ? dir_.path() + "/" : args[1],
                                     20000);
    }
    usleep(static_cast<useconds_t>(c.delay_us));
    kill(pid, SIGINT);
    const int status = host_tests::wait_tool(pid);
    const std::vector<uint8_t> err = testing_support::read_file(logs.file("err"));
    EXPECT_EQ(status, 130) << std::string(err.begin(), err.end());
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{});
  }
}

TEST_F(Cancel, TestingAidStopsTheColourReduction) {
  // The stop comes with the first report of the save, before the colours are reduced.
  const std::string out = dir_.file("out.pcx");
  const RunResult r =
      host_tests::run_tool({"convert", inputs_->file("noise.ppm"), "-o", out, "--bits", "8"},
                           {"PCXTOOL_CANCEL_AFTER=2501"});
  EXPECT_EQ(r.status, 130) << describe(r);
  EXPECT_NE(r.err.find(out + ": cancelled; nothing was written"), std::string::npos) << r.err;
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{});
}

// PNG reading and writing report every row: the testing aid's stop, counted in reports,
// reaches each PNG phase (the read of a 300-row file makes 300 reports, 2100 when interlaced),
// and the output is never written.
TEST_F(Cancel, TestingAidStopsPngReadingAndWriting) {
  using host_tests::RawPng;
  const host_tests::Rgb noise = host_tests::noise_picture(300, 300);
  const std::string rgb = dir_.file("rgb.png");
  host_tests::write_png_rgb(rgb, noise);
  RawPng raw{300, 300, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {}, {}, {}};
  for (size_t i = 0; i < noise.pixels.size(); i += 3) {
    raw.rows.insert(raw.rows.end(), {noise.pixels[i], noise.pixels[i + 1], noise.pixels[i + 2],
                                     static_cast<uint8_t>(i)});
  }
  const std::string rgba = dir_.file("rgba.png");
  host_tests::write_raw_png(rgba, raw);
  raw.interlaced = true;
  const std::string interlaced = dir_.file("interlaced.png");
  host_tests::write_raw_png(interlaced, raw);
  const std::vector<std::string> inputs = {"interlaced.png", "rgb.png", "rgba.png"};
  struct Case {
    const char* phase;
    std::string input;
    const char* output;
    int after;            // PCXTOOL_CANCEL_AFTER
    std::string message;  // who says "cancelled"
  };
  const std::string out = dir_.file("out");
  const std::vector<Case> cases = {
      {"reading", rgb, "out.pcx", 150, rgb + ": cancelled"},
      {"reading interlaced", interlaced, "out.pcx", 1000, interlaced + ": cancelled"},
      {"writing RGB", rgb, "out.png", 450,
       dir_.file("out.png") + ": cancelled; nothing was written"},
      {"writing RGBA", rgba, "out.png", 450,
       dir_.file("out.png") + ": cancelled; nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const RunResult r = host_tests::run_tool({"convert", c.input, "-o", dir_.file(c.output)},
                                             {"PCXTOOL_CANCEL_AFTER=" + std::to_string(c.after)});
    EXPECT_EQ(r.status, 130) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(dir_.path()), inputs);
  }
}

// On a terminal, PNG reading and writing draw the bar, as the other formats do.
TEST_F(Cancel, PngReadingAndWritingDrawTheBar) {
  const std::string in = dir_.file("in.png");
  host_tests::write_png_rgb(in, host_tests::noise_picture(400, 300));
  const std::string out = dir_.file("out.png");
  const RunResult r = host_tests::run_tool_on_terminal({"convert", in, "-o", out});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.err.find(in + ": reading... ["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(out + ": writing... ["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
}

TEST_F(Cancel, APhaseWithoutReportsShowsItsNameWithASpinner) {
  const std::string out = dir_.file("out.pcx");
  const RunResult r = host_tests::run_tool_on_terminal(
      {"convert", inputs_->file("noise.ppm"), "-o", out, "--bits", "8", "--effort", "10"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.err.find(out + ": quantizing... "), std::string::npos) << r.err;
}

}  // namespace
