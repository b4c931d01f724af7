// End-to-end tests of batch mode: one output per input, in parallel, failures kept apart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"
#include "tool_support.h"

namespace {

using host_tests::describe;
using host_tests::read_png_rgb;
using host_tests::run_tool;
using host_tests::RunResult;
using testing_support::file_exists;
using testing_support::TempDir;

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      const std::string name = dir_.file("in" + std::to_string(i) + ".png");
      host_tests::write_png_rgb(name, host_tests::test_picture(30 + i, 20));
      inputs_.push_back(name);
    }
  }
  std::vector<std::string> with_inputs(std::vector<std::string> args) const {
    args.insert(args.end(), inputs_.begin(), inputs_.end());
    return args;
  }
  TempDir dir_;
  std::vector<std::string> inputs_;
};

TEST_F(Batch, OneOutputPerInputBesideItOrInAFolder) {
  ASSERT_EQ(mkdir(dir_.file("out").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> options;
    std::string folder;  // where the outputs go
    std::string extension;
  };
  const std::vector<Case> cases = {
      {{"--to", "pcx"}, dir_.path(), ".pcx"},
      {{"--to", "pcx", "-j", "1"}, dir_.path(), ".pcx"},
      {{"--to", "tiff", "-O", dir_.file("out"), "-j", "3"}, dir_.file("out"), ".tif"},
      {{"-O", dir_.file("out") + "/", "--to", "dcx"}, dir_.file("out"), ".dcx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[1] + " " + c.extension);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run_tool(with_inputs(args));
    ASSERT_EQ(r.status, 0) << describe(r);
    for (size_t i = 0; i < inputs_.size(); ++i) {
      const std::string out = c.folder + "/in" + std::to_string(i) + c.extension;
      ASSERT_TRUE(file_exists(out)) << out;
      const std::string back = dir_.file("back.png");
      ASSERT_EQ(run_tool({"convert", out, "-o", back}).status, 0);
      EXPECT_TRUE(read_png_rgb(back).pixels == read_png_rgb(inputs_[i]).pixels) << out;
      unlink(out.c_str());
    }
  }
}

TEST_F(Batch, AFailureStopsOnlyItsOwnFile) {
  const std::string bad = dir_.file("bad.png");
  testing_support::write_file(bad, {'n', 'o', 'p', 'e'});
  std::vector<std::string> args = with_inputs({"convert", "--to", "pcx", "-j", "2"});
  args.insert(args.begin() + 5, bad);
  const RunResult r = run_tool(args);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find(bad + ": not an image file"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir_.file("bad.pcx")));
  for (size_t i = 0; i < inputs_.size(); ++i) {
    EXPECT_TRUE(file_exists(dir_.file("in" + std::to_string(i) + ".pcx"))) << i;
  }
}

TEST_F(Batch, UsageErrorsAndCancel) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"convert", "-O", dir_.path(), inputs_[0]}, "need their format: give --to"},
      {{"convert", "--to", "pcx", inputs_[0], inputs_[0]}, "two inputs would both write"},
      {{"convert", "--to", "pcx", "-"}, "standard input has no name"},
      {{"convert", "--to", "pcx", "-j", "0", inputs_[0]}, "-j must be from 1 to 1024"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_tool(c.args);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  RunResult r = run_tool({"convert", "--to", "pcx", "-O", dir_.file("none"), inputs_[0]});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << r.err;
  // A stop leaves no output of any file (pages large enough for progress reports).
  std::vector<std::string> args = {"convert", "--to", "pcx"};
  for (int i = 0; i < 3; ++i) {
    const std::string name = dir_.file("big" + std::to_string(i) + ".png");
    host_tests::write_png_rgb(name, host_tests::test_picture(600, 400));
    args.push_back(name);
  }
  r = run_tool(args, {"PCXTOOL_CANCEL_AFTER=1"});
  EXPECT_EQ(r.status, 130) << describe(r);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(file_exists(dir_.file("big" + std::to_string(i) + ".pcx"))) << i;
  }
}

}  // namespace

// The page files of a multi-page input are checked against every other file of the batch: a
// DCX of two pages written as PNG makes a-1.png and a-2.png, and an input a-1.png beside it
// (or its output in -O) must not be replaced by the DCX's first page.
TEST(BatchPages, PageFilesNeverReplaceAnotherFileOfTheBatch) {
  TempDir dir;
  const std::string first = dir.file("first.png");
  const std::string second = dir.file("second.png");
  host_tests::write_png_rgb(first, host_tests::test_picture(12, 9));
  host_tests::write_png_rgb(second, host_tests::test_picture(13, 9));
  ASSERT_EQ(run_tool({"convert", first, second, "-o", dir.file("a.dcx")}).status, 0);
  const std::string other = dir.file("a-1.png");
  host_tests::write_png_rgb(other, host_tests::test_picture(7, 5));
  const auto before = read_png_rgb(other).pixels;
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
  // Beside the inputs, a-1.png's own output is a-1.png: --in-place lets that one through.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--in-place"}, std::vector<std::string>{"-O", dir.file("out")}}) {
    std::vector<std::string> args = {"convert", "--to", "png", "-j", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir.file("a.dcx"));
    args.push_back(other);
    const RunResult r = run_tool(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("would overwrite another file of this batch"), std::string::npos)
        << describe(r);
    EXPECT_TRUE(read_png_rgb(other).pixels == before) << "the input a-1.png was replaced";
    EXPECT_FALSE(file_exists(dir.file("a-2.png")));
    EXPECT_FALSE(file_exists(dir.file("out/a-2.png")));
  }
}

// A job killed from outside (SIGKILL, as the out-of-memory killer sends) is a failure of that
// file, named in a message, not a stop of the whole batch.
TEST(BatchPages, AJobKilledFromOutsideIsReportedAsItsFailure) {
  TempDir dir;
  const std::string input = dir.file("big.png");
  host_tests::write_png_rgb(input, host_tests::test_picture(2500, 2500));
  const std::string script =
      "\"$0\" convert -q --to pcx --bits 8 --effort 10 -j 1 \"$1\" & batch=$!\n"
      "for i in $(seq 500); do job=$(pgrep -P $batch); [ -n \"$job\" ] && break; sleep 0.01; done\n"
      "kill -KILL $job\n"
      "wait $batch\n";
  const RunResult r =
      host_tests::run_program({"/bin/bash", "-c", script, host_tests::tool_path(), input});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("ended by signal 9"), std::string::npos) << describe(r);
  EXPECT_FALSE(file_exists(dir.file("big.pcx")));
}

// Two spellings of one file are one file: batch mode compares its inputs and outputs by the
// file they name, and an output that would replace its own input needs --in-place. A refused
// batch writes nothing and leaves every file as it was.
TEST(BatchIdentity, SpellingsOfOneFileAndOutputsOverInputs) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after "convert --to pcx -q -j 2", run in the folder
    int status;
    const char* message;  // in stderr
  };
  TempDir dir;
  host_tests::write_png_rgb(dir.file("a.png"), host_tests::test_picture(9, 7));
  // Inputs are told by content: a PNG named a.jpg is read all the same.
  host_tests::write_png_rgb(dir.file("a.jpg"), host_tests::test_picture(5, 3));
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(".", dir.file("here").c_str()), 0);
  ASSERT_EQ(
      run_tool({"convert", "-q", dir.file("a.png"), "--bits", "8", "-o", dir.file("s.pcx")}).status,
      0);
  ASSERT_EQ(run_tool({"convert", "-q", dir.file("a.jpg"), "-o", dir.file("a.pcx")}).status, 0);
  ASSERT_EQ(link(dir.file("a.pcx").c_str(), dir.file("h.png").c_str()), 0);
  const std::vector<Case> cases = {
      {"a.png ./a.jpg", {"a.png", "./a.jpg"}, 2, "would both write"},
      {"a.png $PWD/a.jpg", {"a.png", dir.file("a.jpg")}, 2, "would both write"},
      {"a.png sub/../a.jpg", {"a.png", "sub/../a.jpg"}, 2, "would both write"},
      {"a.png here/a.jpg (a link to the folder)", {"a.png", "here/a.jpg"}, 2, "would both write"},
      {"a.png ./a.png", {"a.png", "./a.png"}, 2, "are the same file"},
      {"s.pcx onto itself", {"s.pcx"}, 2, "give --in-place"},
      {"./s.pcx onto itself", {"./s.pcx"}, 2, "give --in-place"},
      {"s.pcx ./s.pcx --in-place", {"s.pcx", "./s.pcx", "--in-place"}, 2, "are the same file"},
      // h.png is a.pcx under another name (a hard link): a.png's output would replace it.
      {"a.png h.png", {"a.png", "h.png"}, 2, "would replace the input h.png"},
  };
  const auto files_now = [&] {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
    for (const std::string& name : host_tests::list_dir(dir.path())) {
      if (name != "sub" && name != "here") {
        all.emplace_back(name, testing_support::read_file(dir.file(name)));
      }
    }
    return all;
  };
  const auto before = files_now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {"/bin/sh", "-c",       "cd \"$1\" && shift && exec \"$@\"",
                                     "sh",      dir.path(), host_tests::tool_path(),
                                     "convert", "--to",     "pcx",
                                     "-q",      "-j",       "2"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = host_tests::run_program(argv);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
    EXPECT_TRUE(files_now() == before) << "a refused batch changed the folder";
  }
  // --in-place rewrites the input, and only then.
  const RunResult r = run_tool({"convert", "--to", "pcx", "-q", "--in-place", dir.file("s.pcx")});
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_EQ(run_tool({"convert", dir.file("s.pcx"), "-o", dir.file("back.png")}).status, 0);
  EXPECT_TRUE(read_png_rgb(dir.file("back.png")).pixels == read_png_rgb(dir.file("a.png")).pixels);
}
