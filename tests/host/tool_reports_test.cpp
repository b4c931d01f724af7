// End-to-end tests of what pcxtool keeps and says: PCX layouts kept through a rewrite, the
// totals of a budget refusal, file names in JSON that are not UTF-8, inputs from pipes and
// devices cut short, and the note of an append that turns a PCX file into a DCX file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "support/load_fixtures.h"
#include "support/test_support.h"
#include "tool_support.h"

namespace {

using host_tests::describe;
using host_tests::read_png_rgb;
using host_tests::run_program;
using host_tests::run_tool;
using host_tests::RunResult;
using load_fixtures::Bytes;
using load_fixtures::Page;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A 16-colour header Colormap of distinct colours.
std::array<uint8_t, 48> colormap() {
  std::array<uint8_t, 48> m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 5 + 7);
  return m;
}

// A PCX page of the layout bits x planes, small, with a few colours.
Bytes pcx_page(uint8_t bits, uint8_t planes) {
  Page p;
  p.width = 8;
  p.height = 2;
  p.bits = bits;
  p.planes = planes;
  p.colormap = colormap();
  std::vector<Bytes> lines;
  if (bits == 8 && planes == 1) {
    lines = {{0, 1, 2, 1, 0, 0, 2, 1}, {2, 2, 0, 1, 1, 1, 0, 2}};
    return load_fixtures::page(p, lines, load_fixtures::trailer());
  }
  if (bits == 4 && planes == 1) {
    lines = {{0x01, 0x23, 0x45, 0x67}, {0x89, 0xab, 0xcd, 0xef}};
  } else if (bits == 1 && planes == 4) {
    lines = {{0xf0, 0x0f, 0xaa, 0x55}, {0x33, 0xcc, 0x81, 0x7e}};
  } else {  // 8 x 4: red, green, blue and an opaque fourth plane
    lines = {{10, 20, 30, 40, 50, 60, 70, 80, 1,   2,   3,   4,   5,   6,   7,   8,
              90, 80, 70, 60, 50, 40, 30, 20, 255, 255, 255, 255, 255, 255, 255, 255},
             {1, 1, 1, 1, 2, 2, 2, 2, 3,   3,   3,   3,   4,   4,   4,   4,
              5, 5, 5, 5, 6, 6, 6, 6, 255, 255, 255, 255, 255, 255, 255, 255}};
  }
  return load_fixtures::page(p, lines);
}

// The "planes, bits_per_plane" of the first page, as info --json tells them.
std::string layout_of(const std::string& file) {
  const RunResult r = run_tool({"info", "--json", file});
  const size_t at = r.out.find("\"planes\": ");
  if (at == std::string::npos) return describe(r);
  return r.out.substr(at, r.out.find(", \"colour\"", at) - at);
}

std::string layout_text(int bits, int planes) {
  return "\"planes\": " + std::to_string(planes) + ", \"bits_per_plane\": " + std::to_string(bits);
}

// A PCX or DCX input written to PCX or DCX keeps its layout where the writer makes it, and
// the nearest one that holds its colours where it does not; --bits and --grey still choose,
// and other inputs still get the smallest depth that keeps every pixel.
TEST(KeptLayout, PcxInputsKeepTheirLayoutUnlessAnOptionAsksOtherwise) {
  struct Case {
    const char* what;
    uint8_t bits, planes;            // the input's layout
    std::vector<std::string> extra;  // options
    int out_bits, out_planes;        // the output's
    bool same_pixels;
  };
  const std::vector<Case> cases = {
      {"8 x 1 of 3 colours", 8, 1, {}, 8, 1, true},
      {"4 x 1 (as 1 x 4, the writer's 16 colours)", 4, 1, {}, 1, 4, true},
      {"1 x 4", 1, 4, {}, 1, 4, true},
      {"8 x 4 (as 8 x 3, flattened)", 8, 4, {}, 8, 3, true},
      {"8 x 1 --bits 24", 8, 1, {"--bits", "24"}, 8, 3, true},
      {"8 x 1 --bits 4", 8, 1, {"--bits", "4"}, 1, 4, true},
      // Three grey levels at the smallest depth: 4 bits.
      {"8 x 1 --grey", 8, 1, {"--grey"}, 1, 4, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir.file("in.pcx");
    write_file(in, pcx_page(c.bits, c.planes));
    ASSERT_EQ(layout_of(in), layout_text(c.bits, c.planes));
    ASSERT_EQ(run_tool({"convert", "-q", in, "-o", dir.file("before.png")}).status, 0);
    for (const char* to : {"pcx", "dcx"}) {
      const std::string out = dir.file(std::string("in.") + to);
      std::vector<std::string> args = {"convert", "-q", "--in-place", "--to", to, in};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const RunResult r = run_tool(args);
      ASSERT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(layout_of(out), layout_text(c.out_bits, c.out_planes)) << to;
      ASSERT_EQ(run_tool({"convert", "-q", out, "-o", dir.file("after.png")}).status, 0);
      if (c.same_pixels) {
        EXPECT_TRUE(read_png_rgb(dir.file("after.png")).pixels ==
                    read_png_rgb(dir.file("before.png")).pixels)
            << to;
      }
      if (out != in) unlink(out.c_str());
      write_file(in, pcx_page(c.bits, c.planes));
    }
  }
  // A PNG of three colours still gets the smallest depth: 4 bits, 1 x 4.
  host_tests::Rgb three{6, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255}};
  host_tests::write_png_rgb(dir.file("three.png"), three);
  ASSERT_EQ(run_tool({"convert", "-q", dir.file("three.png"), "-o", dir.file("three.pcx")}).status,
            0);
  EXPECT_EQ(layout_of(dir.file("three.pcx")), layout_text(1, 4));
}

// The refusal of the run's budget names the total at the moment of refusal, whether the
// pages came through the module (a DCX), a reader of many pages (TIFF) or several inputs.
TEST(BudgetMessage, NamesTheTotalThatPassedTheLimit) {
  TempDir dir;
  const std::string page = dir.file("page.png");
  host_tests::write_png_rgb(page, host_tests::test_picture(100, 100));
  for (const char* name : {"three.dcx", "three.tif"}) {
    ASSERT_EQ(run_tool({"convert", "-q", page, page, page, "-o", dir.file(name)}).status, 0);
  }
  struct Case {
    std::vector<std::string> inputs;
    const char* limit;
    const char* total;
  };
  const std::vector<Case> cases = {
      {{dir.file("three.dcx")}, "25000", "to 30000 pixels, over the total limit of 25000 pixels"},
      {{dir.file("three.tif")}, "25000", "to 30000 pixels, over the total limit of 25000 pixels"},
      {{page, page}, "15000", "to 20000 pixels, over the total limit of 15000 pixels"},
      {{page, dir.file("three.tif")},
       "30000",
       "to 40000 pixels, over the total limit of 30000 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs.back() + " at " + c.limit);
    std::vector<std::string> args = {"convert", "-q", "--max-total-pixels", c.limit};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    args.insert(args.end(), {"-o", dir.file("out.dcx")});
    const RunResult r = run_tool(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find(c.total), std::string::npos) << describe(r);
  }
}

// info --json stays valid JSON whatever bytes a file name holds: a byte outside UTF-8 text
// becomes the lone surrogate \udcXX, from which the exact name comes back.
TEST(JsonNames, BytesOutsideUtf8AreEscapedSoTheNameComesBack) {
  struct Case {
    const char* what;
    std::string name;
    std::string json;  // how the name stands in the output
  };
  const std::vector<Case> cases = {
      {"Latin-1", "caf\xe9.png", "caf\\udce9.png"},
      {"UTF-8 kept", "\xc3\xb1o\xe2\x82\xac.png", "\xc3\xb1o\xe2\x82\xac.png"},
      {"an encoded surrogate", "s\xed\xa0\x80.png", "s\\udced\\udca0\\udc80.png"},
      {"an overlong slash", "o\xc0\xaf.png", "o\\udcc0\\udcaf.png"},
      {"a cut sequence", "cut\xe2\x82", "cut\\udce2\\udc82"},
      {"quote and tab", "q\"\t.png", "q\\\"\\u0009.png"},
  };
  TempDir dir;
  const bool python = access("/usr/bin/python3", X_OK) == 0;
  if (!python) std::printf("no /usr/bin/python3: the names are checked without a JSON parser\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file(c.name);
    host_tests::write_png_rgb(file, host_tests::test_picture(3, 2));
    for (const std::string& shown : {file, file + ".missing"}) {
      const RunResult r = run_tool({"info", "--json", shown});
      const std::string expected = "\"file\": \"" + dir.path() + "/" + c.json;
      EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
      if (!python) continue;
      // The name back from the text, exactly: json.loads, then os.fsencode.
      const std::string script =
          "import json, os, sys\n"
          "name = os.fsencode(json.loads(sys.stdin.read())[0]['file'])\n"
          "sys.exit(0 if name == os.fsencode(sys.argv[1]) else 1)\n";
      write_file(dir.file("out.json"), Bytes(r.out.begin(), r.out.end()));
      const RunResult p =
          run_program({"/usr/bin/python3", "-c", script, shown}, {}, dir.file("out.json"));
      EXPECT_EQ(p.status, 0) << describe(p);
    }
    unlink(file.c_str());
  }
}

// Inputs read into memory are told by their first bytes: one that no format claims is
// refused at once, a PCX file that runs on past what its header allows is cut short, and
// real files through a pipe still read. The file size limit shows what was copied: a tool
// that copied the whole input would be stopped by it (SIGXFSZ) instead of refusing.
TEST(StagedInputs, AreRefusedFromTheirFirstBytesOrOnceTooLong) {
  if (access("/usr/bin/prlimit", X_OK) != 0 ||
      run_program({"/usr/bin/prlimit", "--fsize=16777216", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "prlimit cannot set a file size limit here";
  }
  TempDir dir;
  write_file(dir.file("page.pcx"), pcx_page(8, 1));
  host_tests::write_png_rgb(dir.file("page.png"), host_tests::test_picture(4, 4));
  struct Case {
    const char* what;
    std::string feed;  // a shell command whose output is the input
    std::string input;
    int status;
    const char* message;
  };
  const std::string tool =
      "/usr/bin/prlimit --fsize=16777216 timeout 60 " + host_tests::tool_path();
  const std::vector<Case> cases = {
      {"/dev/zero", "true", "/dev/zero", 1, "/dev/zero: not an image file"},
      {"zeros on standard input", "head -c 67108864 /dev/zero", "-", 1, "not an image file"},
      {"a PCX page and 64 MiB more", "head -c 67108864 /dev/zero | cat page.pcx -", "-", 1,
       "longer than any PCX file with its header can be"},
      {"a PCX page", "cat page.pcx", "-", 0, ""},
      {"a PNG", "cat page.png", "-", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* command : {"info", "convert"}) {
      std::string line = "cd '" + dir.path() + "' && " + c.feed + " | " + tool + " " + command +
                         " -q " + c.input +
                         (std::string(command) == "convert" ? " -o out.png" : "");
      const RunResult r = run_program({"/bin/sh", "-c", line});
      EXPECT_EQ(r.status, c.status) << command << ": " << describe(r);
      if (c.status != 0) {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << command << ": " << describe(r);
      }
    }
  }
}

// An append that leaves a DCX file under a name that does not say so tells it in one line,
// unless -q.
TEST(AppendNote, APcxTargetThatBecomesADcxIsToldOf) {
  struct Case {
    const char* target;
    bool exists;
    bool quiet;
    std::string line;  // all of stderr
  };
  TempDir dir;
  const std::string page = dir.file("page.png");
  host_tests::write_png_rgb(page, host_tests::test_picture(6, 5));
  const std::vector<Case> cases = {
      {"a.pcx", true, false, "a.pcx is now a DCX file of 2 pages"},
      {"b.pcx", true, true, ""},
      {"c.PCX", false, false, "c.PCX is now a DCX file of 1 page"},
      {"d.dcx", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string target = dir.file(c.target);
    if (c.exists) {
      ASSERT_EQ(run_tool({"convert", "-q", page, "-o", target}).status, 0);
    }
    std::vector<std::string> args = {"append", target, page};
    if (c.quiet) args.push_back("-q");
    const RunResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, c.line.empty() ? "" : "pcxtool: " + dir.path() + "/" + c.line + "\n");
  }
}

}  // namespace
