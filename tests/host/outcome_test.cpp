// What pcxtool says matches what happened when runs meet and when its output cannot be written:
// appends that all create the same missing target keep every page, and output to a full or
// closed standard output is a failure.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "tool_support.h"

namespace {

using host_tests::describe;
using host_tests::run_program;
using host_tests::run_tool;
using host_tests::RunResult;
using host_tests::tool_path;
using testing_support::TempDir;

TEST(Outcome, AppendsThatAllCreateOneMissingTargetKeepEveryPage) {
  TempDir dir;
  const std::string page = dir.file("page.png");
  host_tests::write_png_rgb(page, host_tests::test_picture(8, 8));
  const std::string target = dir.file("new.dcx");
  const std::string script =
      "for i in 1 2 3 4 5 6 7 8; do \"$0\" append -q \"$1\" \"$2\" & done\n"
      "status=0; for job in $(jobs -p); do wait $job || status=1; done; exit $status\n";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    unlink(target.c_str());
    const RunResult r = run_program({"/bin/bash", "-c", script, tool_path(), target, page});
    ASSERT_EQ(r.status, 0) << describe(r);
    const RunResult info = run_tool({"info", target});
    EXPECT_NE(info.out.find(", 8 pages,"), std::string::npos) << describe(info);
  }
}

TEST(Outcome, OutputThatCannotReachStandardOutputIsAFailure) {
  TempDir dir;
  const std::string page = dir.file("page.png");
  host_tests::write_png_rgb(page, host_tests::test_picture(8, 8));
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"info to a full disk", "\"$0\" info \"$1\" > /dev/full"},
      {"info --json to a closed descriptor", "\"$0\" info --json \"$1\" >&-"},
      {"--version to a full disk", "\"$0\" --version > /dev/full"},
      {"a PCX to a full disk", "\"$0\" convert \"$1\" -o pcx:- > /dev/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_program({"/bin/bash", "-c", c.script, tool_path(), page});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("pcxtool: "), std::string::npos) << describe(r);
  }
}

}  // namespace
