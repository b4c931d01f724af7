// pcxtool against what users and attackers do: outputs that are devices, FIFOs and links,
// read-only and other people's files, stops at every moment, signals, kills, tiny files that
// claim huge images, pipes as inputs, long names, full temporary folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "support/pcx_oracle.h"
#include "support/test_support.h"
#include "tool_support.h"

namespace {

using host_tests::describe;
using host_tests::list_dir;
using host_tests::read_png_rgb;
using host_tests::run_tool;
using host_tests::RunResult;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Bytes = std::vector<uint8_t>;

using host_tests::kSanitized;

// Appends `v` high byte first, the order PNG uses for its numbers: the shifts run 24, 16, 8, 0, so
// 40 becomes 00 00 00 28.
void append32be(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A PCX header of the given window and layout.
Bytes pcx_header(uint32_t width, uint32_t height, uint8_t bits, uint8_t planes, uint32_t bpl) {
  pcx_oracle::Header h;
  // `bpl`, the bytes of one row in one plane, is cut to 16 bits, so callers must pass at most
  // 65535. It must also fit the width: 16384 pixels at 1 bit take 2048 bytes.
  h.size(width, height).layout(bits, planes, static_cast<uint16_t>(bpl));
  return pcx_oracle::header_bytes(h);
}

// A DCX file whose table names one page `n` times.
Bytes dcx_naming_one_page(const Bytes& page, uint32_t n) {
  // Each of the `n` entries holds the same offset, the place right after the table: 4 bytes of
  // file mark, 4 for each entry and 4 for the closing zero. For n = 6 that is 4 + 24 + 4 = 32. The
  // page is thus stored once, however often it is named.
  std::vector<uint32_t> words(n, 4 + 4 * n + 4);
  words.push_back(0);
  return pcx_oracle::dcx_raw(words, page);
}

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table. The register starts
// with all bits set and is inverted at the end; leaving out either step gives a checksum that PNG
// readers reject.
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // `0u - (c & 1)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in just for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Writes length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data together, which is why the two are joined in `body` first. `type` must have
// at least four characters.
void append_chunk(Bytes& png, const char* type, const Bytes& data) {
  append32be(png, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  append32be(png, crc32(body.data(), body.size()));
}

// A PNG of a header and a tiny IDAT holding no rows: it claims its size and holds nothing.
Bytes crafted_png(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour,
                  uint8_t interlace = 0) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  append32be(ihdr, width);
  append32be(ihdr, height);
  // Five single bytes complete the 13 bytes of an IHDR: depth, colour type, compression and filter
  // method (both 0, the one value PNG defines), and interlace. The whole file comes to 8 + 25 + 20
  // + 12 = 65 bytes, whatever size it claims.
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, interlace});
  append_chunk(png, "IHDR", ihdr);
  append_chunk(png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  append_chunk(png, "IEND", {});
  return png;
}

// The fixture shared by the tests below. GoogleTest builds a new one for each test, so every test
// starts with its own folder and can check the exact list of names left in it.
class Safety : public ::testing::Test {
 protected:
  std::string png(const std::string& name, uint32_t w, uint32_t h) {
    const std::string path = dir_.file(name);
    host_tests::write_png_rgb(path, host_tests::test_picture(w, h));
    return path;
  }
  // Like png(), but with noise, which hardly shrinks when coded. It serves the tests that need a
  // run long enough for a signal to land in it, or an output too big for a small folder.
  std::string noise(const std::string& name, uint32_t w, uint32_t h) {
    const std::string path = dir_.file(name);
    host_tests::write_png_rgb(path, host_tests::noise_picture(w, h));
    return path;
  }
  // Holds inputs and outputs. Tests that count or compare its names put logs and temporary files
  // in further folders, so that these don't appear in the list.
  TempDir dir_;
};

// --- replacement targets ---------------------------------------------------------------------

TEST_F(Safety, DevicesFifosAndLinksAreWrittenThroughNeverReplaced) {
  const std::string a = png("a.png", 40, 30);
  struct Kind {
    const char* ext;
    std::vector<std::string> extra;
  };
  // Runs the whole sequence for two output formats. File names carry the extension, so the second
  // round doesn't meet files of the first.
  const Kind kinds[] = {{".dcx", {"--dcx"}}, {".png", {}}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.ext);
    // What a regular file receives, to compare with.
    const std::string plain = dir_.file(std::string("plain") + k.ext);
    std::vector<std::string> args = {"convert", a, "-o", plain};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    ASSERT_EQ(run_tool(args).status, 0);
    // The reference bytes: each special target below must receive exactly what a regular file
    // receives.
    const Bytes want = read_file(plain);

    auto convert_to = [&](const std::string& out) {
      std::vector<std::string> v = {"convert", a, "-o", out};
      v.insert(v.end(), k.extra.begin(), k.extra.end());
      return run_tool(v);
    };
    // /dev/null stays the device (a PNG output is known by its name, so only with --dcx).
    RunResult r;
    struct stat st {};
    const bool named_by_option = !k.extra.empty();
    if (named_by_option) {
      r = convert_to("/dev/null");
      EXPECT_EQ(r.status, 0) << describe(r);
      ASSERT_EQ(stat("/dev/null", &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      // Device 1, 3 is the null device on Linux. Checking the number as well as the type shows
      // that the node is still the same device and not another one put in its place.
      EXPECT_EQ(st.st_rdev, makedev(1, 3));
    }
    // /dev/stdout, and a link to it: the bytes arrive on standard output.
    const std::string to_stdout = dir_.file(std::string("to-stdout") + k.ext);
    std::vector<std::string> outs = {to_stdout};
    if (named_by_option) outs.push_back("/dev/stdout");
    for (const std::string& out : outs) {
      // Just the link in the test's folder is removed and made anew. The real /dev/stdout must not
      // go through this branch, as the unlink could delete the system's own entry when run as
      // root.
      if (out == to_stdout) {
        unlink(out.c_str());
        ASSERT_EQ(symlink("/dev/stdout", out.c_str()), 0);
      }
      r = convert_to(out);
      EXPECT_EQ(r.status, 0) << out << describe(r);
      // The whole of standard output is compared, so a single extra line of text from the tool
      // would fail here too.
      EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == want) << out;
    }
    struct stat link {};
    // lstat looks at the link itself; stat would follow it and report what it points to.
    ASSERT_EQ(lstat(to_stdout.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    // A FIFO with a reader.
    const std::string fifo = dir_.file(std::string("fifo") + k.ext);
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes got;
    // The reader has to run beside the tool, since opening a FIFO for writing waits until someone
    // opens it for reading. Its loop ends when read returns 0, that is, when the last writer has
    // closed its end.
    std::thread reader([&] {
      const int fd = open(fifo.c_str(), O_RDONLY);
      uint8_t buf[4096];
      ssize_t n = 0;
      while ((n = read(fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
      close(fd);
    });
    r = convert_to(fifo);
    // `got` belongs to the reader thread until this join; comparing it earlier would be a data
    // race and could see part of the data.
    reader.join();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(got == want);
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A link to a missing file is refused and left as it is; nothing is created.
    const std::string dangling = dir_.file(std::string("dangling") + k.ext);
    unlink(dangling.c_str());
    // A relative link target is resolved from the folder of the link, so a tool that followed the
    // link would create `missing-target` inside the test's folder, where the check below looks for
    // it.
    ASSERT_EQ(symlink("missing-target", dangling.c_str()), 0);
    r = convert_to(dangling);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find(dangling + ": cannot write: it is a symbolic link to a missing file"),
              std::string::npos)
        << describe(r);
    ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(file_exists(dir_.file("missing-target")));
    // A link to a regular file: the file it names is replaced, the link stays.
    const std::string real = dir_.file(std::string("real") + k.ext);
    const std::string to_real = dir_.file(std::string("to-real") + k.ext);
    // Three bytes that can't be mistaken for a converted picture, so a match with `want` shows
    // that the file behind the link got the new contents.
    write_file(real, {1, 2, 3});
    unlink(to_real.c_str());
    ASSERT_EQ(symlink(real.c_str(), to_real.c_str()), 0);
    r = convert_to(to_real);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(read_file(real) == want);
    ASSERT_EQ(lstat(to_real.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// Puts a small file with a given owner and mode in place, converts over it, and compares what stat
// reports afterwards. The expected mode is the old one without the set-ID bits: 06755 becomes 0755
// and 04640 becomes 0640.
TEST_F(Safety, ReplacedFilesKeepOwnerAndModeWithoutSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  const std::string a = png("a.png", 20, 10);
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    mode_t expected;
  };
  const Case cases[] = {{0600, 65534, 65534, 0600},
                        {06755, 0, 0, 0755},
                        {04640, 65534, 0, 0640},
                        {0644, 0, 65534, 0644}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string out = dir_.file("out.pcx");
    write_file(out, {9, 9, 9});
    // The owner has to be set before the mode. On Linux a chown clears the set-ID bits of an
    // executable file, even for root, so in the other order the 06755 case would start without the
    // bits it is about.
    ASSERT_EQ(chown(out.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
    const RunResult r = run_tool({"convert", a, "-o", out});
    ASSERT_EQ(r.status, 0) << describe(r);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    // The mask 07777 keeps the set-ID and sticky bits in the comparison; 0777 would hide the very
    // bits that must be gone.
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    // The old file had three bytes, so a larger size shows that it was really replaced and not
    // just left alone with its owner and mode.
    EXPECT_GT(st.st_size, 3);
  }
}

// The permission cases run as an unprivileged user: root is not held back by mode bits.
TEST_F(Safety, ReadOnlyTargetsAreRefusedUnlessForced) {
  // The prefix of each tool command: empty for an ordinary user, and the setpriv call that drops
  // to user 65534 when the tests run as root.
  std::vector<std::string> as_user;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The folder was made by root, so the unprivileged user needs write permission here to create
    // or replace files in it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  }
  const std::string a = png("a.png", 20, 10);
  // The picture was written by the test's own user; a strict umask could keep the other user from
  // reading it.
  chmod(a.c_str(), 0644);
  auto tool = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = as_user;
    argv.push_back(host_tests::tool_path());
    argv.insert(argv.end(), args.begin(), args.end());
    return host_tests::run_program(argv);
  };
  // One command on a read-only target. "T" and "A" in `args` stand for the target and the input
  // picture; `message` begins with "T", which is swapped for the target's path before the search.
  struct Case {
    std::vector<std::string> args;  // the target is "T"
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"append", "T", "A"}, 1, "T: cannot add pages: Permission denied (the file is read-only"},
      {{"convert", "A", "-o", "T"}, 1, "T: cannot write: Permission denied"},
      {{"append", "--force", "T", "A"}, 0, ""},
      {{"convert", "--force", "A", "-o", "T", "--bits", "1"}, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string target = dir_.file("target.dcx");
    // Each case needs a fresh file. The last one left its target read-only, and the unforced
    // convert on the next line would be refused. Letting the tool create the target also makes the
    // unprivileged user its owner.
    unlink(target.c_str());
    RunResult r = tool({"convert", a, "-o", target});
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    const Bytes before = read_file(target);
    std::vector<std::string> args;
    for (const std::string& x : c.args) args.push_back(x == "T" ? target : x == "A" ? a : x);
    r = tool(args);
    EXPECT_EQ(r.status, c.status) << args[0] << describe(r);
    if (c.status != 0) {
      std::string want = c.message;
      // Replaces just the first character, the "T" placeholder; a "T" later in the message would
      // stay.
      want.replace(0, 1, target);
      EXPECT_NE(r.err.find(want), std::string::npos) << describe(r);
      EXPECT_TRUE(read_file(target) == before);
    } else {
      EXPECT_FALSE(read_file(target) == before);
      struct stat st {};
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0444u) << "the mode stays";
    }
  }
}

// 255 bytes is the longest file name that common Linux file systems take, so a temporary name made
// by adding a suffix to a name near that length could not be created. The lengths go up to exactly
// that limit, each for a new file and for a replacement.
TEST_F(Safety, LongOutputNamesGetAShorterTemporaryName) {
  const std::string a = png("a.png", 20, 10);
  for (size_t length : {240u, 247u, 250u, 255u}) {
    SCOPED_TRACE(length);
    for (const char* ext : {".pcx", ".png"}) {
      // The extension has four characters, so the full name has exactly `length` bytes: 236
      // letters and ".pcx" make 240.
      const std::string name = std::string(length - 4, 'n') + ext;
      const std::string out = dir_.file(name);
      for (int round = 0; round < 2; ++round) {  // a new file, then a replacement
        const RunResult r = run_tool({"convert", a, "-o", out});
        EXPECT_EQ(r.status, 0) << describe(r);
      }
      EXPECT_TRUE(file_exists(out));
      unlink(out.c_str());
    }
  }
  // Every output was unlinked in the loop, so any name besides the input would be a temporary file
  // that was left behind.
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"a.png"});
}

// --- stops, signals, kills -----------------------------------------------------------------

// A stop at each progress report in turn: the tool either leaves the file as it was and says
// so, or has added the pages and says that; never "unchanged" for a changed file.
TEST_F(Safety, CancelAtEveryReportOfAnAppendSaysWhatHappened) {
  const std::string page = png("page.png", 700, 700);
  const std::string target = dir_.file("t.dcx");
  ASSERT_EQ(run_tool({"convert", page, "-o", target}).status, 0);
  const Bytes before = read_file(target);
  int unchanged = 0, too_late = 0;
  // Reading the PNG reports each of its 700 rows first; the stops come after them.
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE(n);
    // The previous round may have added the page, so each round starts again from the saved bytes.
    write_file(target, before);
    const RunResult r =
        run_tool({"append", target, page}, {"PCXTOOL_CANCEL_AFTER=" + std::to_string(700 + n)});
    const bool changed = read_file(target) != before;
    // A stop that comes too late also ends with status 0, but it prints a message. The empty error
    // output is what tells an undisturbed run from it.
    if (r.status == 0 && r.err.empty()) {
      EXPECT_TRUE(changed);
      break;  // n is past the last report: nothing was cancelled
    }
    // 130 is 128 + 2, the usual status for a program ended by SIGINT.
    if (r.status == 130) {
      ++unchanged;
      EXPECT_FALSE(changed);
      EXPECT_NE(r.err.find(target + ": cancelled; the file is unchanged"), std::string::npos)
          << describe(r);
    } else {
      ++too_late;
      EXPECT_EQ(r.status, 0) << describe(r);
      EXPECT_TRUE(changed);
      EXPECT_NE(r.err.find(target + ": cancelled too late; the pages were added"),
                std::string::npos)
          << describe(r);
    }
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"page.png", "t.dcx"}));
  }
  // Without a few real cancellations the loop would have checked little, for example if its first
  // round had already run to the end.
  EXPECT_GT(unchanged, 2);
  EXPECT_EQ(too_late, 1) << "only the last report comes after the page is complete";
}

// One PNG a page over existing page files, stopped at many moments: all old or all new.
TEST_F(Safety, StoppedPageFilesAreAllOldOrAllNew) {
  const std::string a = noise("a.png", 900, 900);
  const std::string dcx = dir_.file("in.dcx");
  // The same picture four times gives a four-page file, and so four output files that have to
  // change together.
  ASSERT_EQ(run_tool({"convert", a, a, a, a, "-o", dcx}).status, 0);
  const std::string pattern = dir_.file("page-%d.png");
  int old_kept = 0, all_new = 0;
  for (int delay_ms : {5, 20, 40, 60, 90, 120, 160, 220, 300, 400}) {
    SCOPED_TRACE(delay_ms);
    // One byte of 7 marks a page file as old. All four are reset in each round, because an earlier
    // run may have finished and replaced them.
    for (int i = 1; i <= 4; ++i) write_file(dir_.file("page-" + std::to_string(i) + ".png"), {7});
    // The logs live in their own folder, so the count of names in `dir_` below isn't disturbed.
    TempDir logs;
    const pid_t pid = host_tests::start_tool({"extract", dcx, "-o", pattern}, {}, logs.file("out"),
                                             logs.file("err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // The tool may already have finished. Its process number is still held until wait_tool
    // collects it, so the signal can't reach some other process; the kill must therefore stay
    // before the wait.
    kill(pid, SIGINT);
    const int status = host_tests::wait_tool(pid);
    int old_pages = 0;
    for (int i = 1; i <= 4; ++i) {
      // Counts the untouched files. Just 4 and 0 are accepted below; anything between would mean a
      // half-replaced set.
      old_pages += read_file(dir_.file("page-" + std::to_string(i) + ".png")) == Bytes{7};
    }
    if (status == 130) {
      EXPECT_EQ(old_pages, 4);
      ++old_kept;
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(old_pages, 0);
      ++all_new;
    }
    // The six names are a.png, in.dcx and the four page files.
    EXPECT_EQ(list_dir(dir_.path()).size(), 6u) << "no temporary file is left";
  }
  // At least one stop must have hit the tool at work. Nothing is asked of the finished runs, as a
  // slow machine may have none.
  EXPECT_GT(old_kept, 0);
}

// One command to be interrupted. For the converts the output must be the fourth argument, since
// the test reads its path from args[3].
struct Work {
  const char* name;
  std::vector<std::string> args;  // "IN", "PCX", "OUT", "TARGET" are filled in
  // An append works on a file that exists beforehand, so its target must be there after any
  // outcome; a convert's output may be missing after a stop.
  bool append;
};

// SIGINT, SIGTERM and SIGHUP, once or twice, at many moments of a convert (with heap and with
// mapped pixel buffers) and of an append: no file of the tool's or the module's is left behind
// (the module's append works in a private folder of the tool's, removed by the second signal).
TEST_F(Safety, SignalsLeaveNoTemporaryFiles) {
  const std::string in = noise("in.png", 700, 700);
  const std::string pcx = dir_.file("in.pcx");
  ASSERT_EQ(run_tool({"convert", in, "-o", pcx}).status, 0);
  const Work works[] = {
      {"convert to 8 bits", {"convert", "IN", "-o", "OUT.pcx", "--bits", "8"}, false},
      {"convert, mapped", {"convert", "PCX", "-o", "OUT.png", "--map-above", "0"}, false},
      {"append", {"append", "TARGET", "IN", "--bits", "8"}, true},
  };
  struct Signal {
    int sig;
    bool twice;
  };
  const Signal signals[] = {
      {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGTERM, true}};
  int leftovers = 0, stopped = 0;
  for (const Work& w : works) {
    for (const Signal& s : signals) {
      for (int delay_ms : {2, 15, 40, 80, 150}) {
        SCOPED_TRACE(std::string(w.name) + " signal " + std::to_string(s.sig) +
                     (s.twice ? " twice" : "") + " after " + std::to_string(delay_ms) + " ms");
        TempDir out_dir, tmp, logs;
        const std::string target = out_dir.file("target.pcx");
        if (w.append) {
          // A hard link gives the target without a copy. The append has to put a new file at this
          // name: a write in place would also change in.pcx, which the later runs use.
          ASSERT_EQ(link(pcx.c_str(), target.c_str()), 0);
        }
        std::vector<std::string> args;
        for (const std::string& a : w.args) {
          // Fills in the placeholders. The three whole words are compared first; the test for a
          // leading "OUT" then keeps the extension, so "OUT.png" becomes "out.png" in the run's
          // own folder.
          if (a == "IN")
            args.push_back(in);
          else if (a == "PCX")
            args.push_back(pcx);
          else if (a == "TARGET")
            args.push_back(target);
          else if (a.rfind("OUT", 0) == 0)
            args.push_back(out_dir.file("out" + a.substr(3)));
          else
            args.push_back(a);
        }
        // TMPDIR points to an empty folder of this run, so every name found there afterwards was
        // left by this run.
        const pid_t pid = host_tests::start_tool(args, {"TMPDIR=" + tmp.path()}, logs.file("out"),
                                                 logs.file("err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(pid, s.sig);
        if (s.twice) {
          // The short pause lets the second signal arrive while the tool is still dealing with the
          // first.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          kill(pid, s.sig);
        }
        const int status = host_tests::wait_tool(pid);
        // Either the tool had finished, or its status names the signal: 129 for SIGHUP, 130 for
        // SIGINT, 143 for SIGTERM.
        EXPECT_TRUE(status == 0 || status == 128 + s.sig) << status;
        stopped += status != 0;
        std::vector<std::string> expected;
        const std::string output = w.append ? target : args[3];
        const std::string output_name = output.substr(output.rfind('/') + 1);
        // A second signal may come after the output is in place, while the tool exits; the
        // output is then complete.
        if (w.append || status == 0 || file_exists(output)) expected = {output_name};
        if (!expected.empty()) {
          EXPECT_EQ(run_tool({"info", output}).status, 0) << "a complete file";
        }
        const auto names = list_dir(out_dir.path());
        const auto temps = list_dir(tmp.path());
        EXPECT_EQ(names, expected);
        for (const std::string& t : temps) ADD_FAILURE() << "left behind in TMPDIR: " << t;
        // Adds up the names beyond the expected ones in both folders. The single checks above name
        // the offender; this sum gives the total at the end.
        leftovers += static_cast<int>(names.size() - expected.size() + temps.size());
        if (w.append && status != 0) {
          // A stopped append must leave the target with the bytes it started with.
          EXPECT_TRUE(read_file(target) == read_file(pcx));
        }
      }
    }
  }
  EXPECT_EQ(leftovers, 0);
  // There are 3 commands, 5 signals and 5 delays, so 75 runs. More than 20 must really have been
  // interrupted, otherwise the clean folders would say little about signals.
  EXPECT_GT(stopped, 20);
}

// SIGKILL cannot be handled: the tool's temporary output has no name until it is complete,
// and mapped pixel buffers have none at all, so a kill leaves nothing either.
TEST_F(Safety, SigkillOfAConvertLeavesNothing) {
  const std::string in = noise("in.png", 700, 700);
  const std::string pcx = dir_.file("in.pcx");
  ASSERT_EQ(run_tool({"convert", in, "-o", pcx}).status, 0);
  const std::vector<std::vector<std::string>> works = {
      {"convert", in, "-o", "OUT.pcx", "--bits", "8"},
      {"convert", pcx, "-o", "OUT.png", "--map-above", "0"},
      {"convert", in, "-o", "OUT.dcx", "--bits", "4", "--map-above", "0"},
  };
  int leftovers = 0;
  for (const auto& work : works) {
    for (int delay_ms : {2, 10, 30, 60, 100, 160, 250}) {
      SCOPED_TRACE(work[3] + " after " + std::to_string(delay_ms) + " ms");
      TempDir out_dir, tmp, logs;
      std::vector<std::string> args = work;
      // "OUT.pcx" loses its first three characters and becomes "out.pcx" in the folder of this
      // run.
      const std::string out = out_dir.file("out" + work[3].substr(3));
      args[3] = out;
      const pid_t pid = host_tests::start_tool(args, {"TMPDIR=" + tmp.path()}, logs.file("out"),
                                               logs.file("err"));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      kill(pid, SIGKILL);
      // The status is not checked: the kill may land during the work or after the tool's end, and
      // both are fine. The call is still needed, so that the folders are looked at after the
      // process has gone.
      host_tests::wait_tool(pid);
      // The finished output may be there (the kill can come after its rename, while the tool
      // exits); then it is complete. Anything else is a leftover.
      const std::string name = out.substr(out.rfind('/') + 1);
      for (const std::string& n : list_dir(out_dir.path())) {
        if (n != name) {
          ++leftovers;
          ADD_FAILURE() << "left behind: " << n;
        } else {
          // The output name may appear just when the file is whole, so a file found under it has
          // to be readable by the tool.
          EXPECT_EQ(run_tool({"info", out}).status, 0) << "a complete file";
        }
      }
      for (const std::string& n : list_dir(tmp.path())) {
        ++leftovers;
        ADD_FAILURE() << "left behind in TMPDIR: " << n;
      }
    }
  }
  EXPECT_EQ(leftovers, 0);
}

// Plants leftovers beside the target and in the temporary folder, ages some of them by two days,
// and runs one ordinary append. What has both a matching name and an old date must be gone; the
// two others each fail one of these conditions.
TEST_F(Safety, StaleAppendLeftoversOfADayAreRemoved) {
  const std::string a = png("a.png", 20, 10);
  TempDir tmp;
  const std::string target = dir_.file("t.pcx");
  ASSERT_EQ(run_tool({"convert", a, "-o", target}).status, 0);
  const std::string old_beside = dir_.file(".pcxappend-Ab12Cd");
  const std::string new_beside = dir_.file(".pcxappend-Xy34Zw");
  // Made as old as the removed files further down, so its name alone spares it. Its ending has
  // seven characters where the others have six.
  const std::string other = dir_.file(".pcxappend-notours");
  const std::string old_dir = tmp.file("pcxappend-Qq11Rr");
  const std::string old_own = tmp.file("pcxtool-Ss22Tt");
  for (const std::string& f : {old_beside, new_beside, other}) write_file(f, {1});
  ASSERT_EQ(mkdir(old_dir.c_str(), 0700), 0);
  // The folder isn't empty, so a plain rmdir would fail; the clean-up has to remove the contents
  // first.
  write_file(old_dir + "/_temp_file_.dcx", {1});
  ASSERT_EQ(mkdir(old_own.c_str(), 0700), 0);
  // A folder inside a folder, so the clean-up has to go more than one level deep.
  ASSERT_EQ(mkdir((old_own + "/pcxappend-Uu33Vv").c_str(), 0700), 0);
  write_file(old_own + "/pcxappend-Uu33Vv/_temp_file_.dcx", {1});
  const time_t two_days_ago = time(nullptr) - 2 * 86400;
  const utimbuf old_times{two_days_ago, two_days_ago};
  // The dates are set after everything has been created, because adding an entry to a folder
  // renews the folder's own date. `new_beside` is left out on purpose and keeps the present time.
  for (const std::string& f : {old_beside, other, old_dir, old_own}) {
    utime(f.c_str(), &old_times);
  }
  const RunResult r = run_tool({"append", target, a}, {"TMPDIR=" + tmp.path()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_FALSE(file_exists(old_beside));
  EXPECT_FALSE(file_exists(old_dir));
  EXPECT_FALSE(file_exists(old_own));
  EXPECT_TRUE(file_exists(new_beside)) << "younger than a day: it may belong to a running append";
  EXPECT_TRUE(file_exists(other)) << "not a name the module makes";
}

// --- limits --------------------------------------------------------------------------------

TEST_F(Safety, SmallFilesClaimingHugeImagesAreRefusedByTheBudget) {
  // One page of 16384 x 16384 (2^28 pixels) at 1 bit with two bytes of data, named six times.
  Bytes page = pcx_header(16384, 16384, 1, 1, 2048);
  // The header claims 2048 bytes for each of 16384 rows, but just these two bytes follow. With the
  // table the file has 32 + 128 + 2 = 162 bytes.
  page.insert(page.end(), {0xC1, 0xFF});
  const std::string tiny = dir_.file("tiny.dcx");
  write_file(tiny, dcx_naming_one_page(page, 6));
  ASSERT_LT(read_file(tiny).size(), 200u);
  // A fully coded 8192 x 8192 page (280 KB), named thirteen times: 3.3 GB of pixels.
  Bytes coded = pcx_header(8192, 8192, 1, 1, 1024);
  // A row takes 1024 bytes. In PCX a byte with its two top bits set gives a run length in the
  // other six: 0xFF means 63 and 0xD0 means 16, so 16 runs of 63 and one of 16 give 1008 + 16 =
  // 1024. A coded row has 34 bytes, and the page about 280 KB.
  for (int row = 0; row < 8192; ++row) {
    for (int i = 0; i < 16; ++i) coded.insert(coded.end(), {0xFF, 0xFF});
    coded.insert(coded.end(), {0xD0, 0xFF});
  }
  const std::string coded_dcx = dir_.file("coded.dcx");
  write_file(coded_dcx, dcx_naming_one_page(coded, 13));
  struct Case {
    std::string file;
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  // The total limit is 268435456 pixels and may be reached but not passed. One page of `tiny`
  // fills it, so page 2 is refused. Four pages of 67108864 fill it too, so page 5 is refused. With
  // a total of 100000000 one such page fits and page 2 does not. The last case meets the limit for
  // a single image on page 1.
  const Case cases[] = {
      {tiny,
       {},
       1,
       tiny + ": page 2: an image of 268435456 pixels would take the pages of this "
              "run to 536870912 pixels, over the total limit of 268435456 pixels "
              "(raise it with --max-total-pixels)"},
      {coded_dcx, {}, 1, coded_dcx + ": page 5: an image of 67108864 pixels would take"},
      {coded_dcx, {"--max-total-pixels", "100000000"}, 1, coded_dcx + ": page 2: "},
      {tiny,
       {"--max-pixels", "1000000"},
       1,
       tiny + ": page 1: an image of 268435456 pixels is over the limit of 1000000 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    std::vector<std::string> args = {"convert", c.file, "-o", dir_.file("out.dcx")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run_tool(args, {"TMPDIR=" + tmp.path()});
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
    EXPECT_FALSE(file_exists(dir_.file("out.dcx")));
    EXPECT_TRUE(list_dir(tmp.path()).empty());
  }
}

// 2^20 table entries naming one small page: the tool's bookkeeping stays linear, so this ends
// quickly (the test's TIMEOUT would catch a quadratic one).
TEST_F(Safety, AFourMebibyteTableIsHandledInLinearTime) {
  // One pixel at 8 bits, in a row padded to two bytes; the single run below fills that row.
  Bytes page = pcx_header(1, 1, 8, 1, 2);
  page.insert(page.end(), {0xC2, 0x00});
  const std::string dcx = dir_.file("many.dcx");
  // The count makes the table exactly 4 MiB: 4 + 4 x 1048574 + 4 = 4194304 bytes, with the page
  // right behind it.
  write_file(dcx, dcx_naming_one_page(page, (1u << 20) - 2));
  const auto start = std::chrono::steady_clock::now();
  // Asks for the very last page, so the tool has to deal with the whole table to get there.
  RunResult r = run_tool({"convert", dcx, "--pages", "1048574", "-o", dir_.file("last.pcx")});
  EXPECT_EQ(r.status, 0) << describe(r);
  // Each page counts one pixel, so 1000 pages fit and page 1001 is the first to be refused.
  r = run_tool({"convert", dcx, "-o", dir_.file("some.pcx"), "--max-total-pixels", "1000"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("page 1001: "), std::string::npos) << describe(r);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("seconds", std::to_string(seconds));
}

// An ordinary 50-page fax document (190 M pixels in a few MB) converts at the defaults.
TEST_F(Safety, AFiftyPageFaxConvertsAtTheDefaults) {
  if (kSanitized) GTEST_SKIP() << "760 MB of pixels is too much under the sanitizers";
  // A page of 1728 x 2200 with lines of "text".
  host_tests::Rgb fax;
  fax.width = 1728;
  fax.height = 2200;
  // The product starts as size_t, so it is not worked out in 32 bits. 255 in every byte makes the
  // page white, and the loops below draw in black.
  fax.pixels.assign(size_t{fax.width} * fax.height * 3, 255);
  uint32_t state = 7;
  // Lines of 40 rows hold cells 12 pixels apart, each drawn 8 wide and 20 high. The loop bounds
  // leave more room than a cell needs, so the index below stays inside the page.
  for (uint32_t y = 100; y + 30 < fax.height; y += 40) {
    for (uint32_t x = 100; x + 20 < fax.width; x += 12) {
      // A simple generator with a fixed start value. The unsigned product wraps on purpose, and
      // the page is the same in every run.
      state = state * 1664525u + 1013904223u;
      // Leaves a cell blank when the top four bits are 0 to 4, that is 5 values of 16, like the
      // gaps between words.
      if ((state >> 28) < 5) continue;
      for (uint32_t dy = 0; dy < 20; ++dy) {
        for (uint32_t dx = 0; dx < 8; ++dx) {
          // The lowest bit decides: black and white columns alternate, and a bit of `state` shifts
          // the pattern by one column from row to row. This gives strokes that don't code as one
          // long run.
          if (((state >> (dy % 16)) ^ dx) & 1) {
            const size_t i = ((size_t{y} + dy) * fax.width + x + dx) * 3;
            fax.pixels[i] = fax.pixels[i + 1] = fax.pixels[i + 2] = 0;
          }
        }
      }
    }
  }
  const std::string page_png = dir_.file("fax.png");
  host_tests::write_png_rgb(page_png, fax);
  const std::string page_pcx = dir_.file("fax.pcx");
  ASSERT_EQ(run_tool({"convert", page_png, "-o", page_pcx, "--bits", "1"}).status, 0);
  const Bytes page = read_file(page_pcx);
  // Fifty copies of 1728 x 2200 pixels make 190080000, below the default total of 268435456, so no
  // option is needed to convert them.
  const Bytes dcx = pcx_oracle::dcx(std::vector<Bytes>(50, page));
  const std::string in = dir_.file("fax50.dcx");
  write_file(in, dcx);
  const RunResult r =
      run_tool({"convert", in, "-o", dir_.file("out.dcx"), "--bits", "1", "--grey"});
  EXPECT_EQ(r.status, 0) << describe(r);
  const RunResult info = run_tool({"info", dir_.file("out.dcx")});
  EXPECT_NE(info.out.find("DCX 1728x2200, 1 bit, 50 pages"), std::string::npos) << info.out;
}

// PNG headers that claim huge images, read under a tight address-space limit: each ends with
// a message, never a signal, and nothing is allocated for the image before the checks.
TEST_F(Safety, HugePngHeadersEndInAMessageUnderAMemoryLimit) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs more address space";
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is missing";
  struct Case {
    const char* name;
    Bytes file;
    std::string output;  // extension
    std::string message;
  };
  // The sizes are chosen to end at different checks. 16384 x 16384 is exactly the limit of
  // 268435456 pixels, and 65536 x 65536 is 2^32, one more than 32 bits can count. 20000 x 20000
  // makes 400000000, over the limit although each side would fit a PCX page.
  const Case cases[] = {
      {"wide", crafted_png(1u << 28, 1, 16, 6), ".png", "a row of 268435456 pixels needs"},
      {"tall", crafted_png(1, 1u << 28, 8, 2), ".png", "not enough memory"},
      {"square", crafted_png(16384, 16384, 8, 6), ".png", "not enough memory"},
      {"too many", crafted_png(65536, 65536, 1, 0), ".png", "too large"},
      {"huge", crafted_png(0x7FFFFFFF, 0x7FFFFFFF, 16, 6), ".png", "too large"},
      {"wider than PCX", crafted_png(70000, 3, 8, 2), ".pcx",
       "the image is 70000 x 3 pixels; a PCX page at 24 bits holds at most 65535 x 65536"},
      {"taller than PCX", crafted_png(2, 70000, 1, 0, 1), ".pcx",
       "the image is 2 x 70000 pixels; a PCX page at 24 bits holds at most 65535 x 65536"},
      {"over the limit", crafted_png(20000, 20000, 8, 2), ".pcx",
       "an image of 400000000 pixels is over the limit of 268435456 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir_.file(std::string(c.name) + ".png");
    write_file(in, c.file);
    EXPECT_LT(c.file.size(), 80u);
    TempDir tmp;
    // prlimit caps the address space at 400000000 bytes and then runs the tool. Mapped buffers
    // count towards that cap as well, so --map-above is no way round it: 2^28 pixels at four bytes
    // each would need 1 GiB.
    const RunResult r = host_tests::run_program(
        {"/usr/bin/prlimit", "--as=400000000", host_tests::tool_path(), "convert", in, "-o",
         dir_.file("out" + c.output), "--map-above", "100000"},
        {"TMPDIR=" + tmp.path()});
    // Status 1 is an ordinary refusal; a crash or an uncaught allocation failure would show
    // another status.
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find(in + ": "), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
    EXPECT_FALSE(file_exists(dir_.file("out" + c.output)));
  }
}

// Mounts a 1 MiB file system and lets three runs fail on it: a mapped pixel buffer, the new file
// of an append, and an output written there directly. The results are collected first and judged
// after the unmount.
TEST_F(Safety, AFullTemporaryFolderRefusesMappedBuffersCleanly) {
  TempDir mnt;
  if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
    // errno is read directly after the failed mount, before another call can change it.
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
  }
  const std::string in = png("in.png", 1024, 1024);  // 4 MiB of pixels
  const RunResult r = run_tool({"convert", in, "-o", dir_.file("out.pcx"), "--map-above", "0"},
                               {"TMPDIR=" + mnt.path()});
  // Listed before the later runs, so that something left by the first one is recorded even if it
  // were cleared afterwards.
  auto left = list_dir(mnt.path());
  // No room for the module's new file in TMPDIR during an append, nor for an output there.
  const std::string target = dir_.file("t.pcx");
  // The target lies outside the small file system and is made without TMPDIR, so it exists in full
  // before the append that must not change it.
  ASSERT_EQ(run_tool({"convert", png("small.png", 8, 8), "-o", target}).status, 0);
  const Bytes before = read_file(target);
  const std::string big = noise("noise.png", 1024, 1024);  // 3 MiB even when coded
  const RunResult append = run_tool({"append", target, big}, {"TMPDIR=" + mnt.path()});
  const std::string out = mnt.path() + "/out.pcx";
  const RunResult convert = run_tool({"convert", big, "-o", out});
  const auto after = list_dir(mnt.path());
  left.insert(left.end(), after.begin(), after.end());
  // The folder can't be removed while something is mounted on it. Both listings had to be taken
  // before this, as the contents vanish with the unmount.
  umount(mnt.path().c_str());
  EXPECT_EQ(append.status, 1) << describe(append);
  EXPECT_NE(append.err.find(target +
                            ": cannot add the pages (no space left in the folder for "
                            "temporary files " +
                            mnt.path() + " (TMPDIR)); the file is unchanged"),
            std::string::npos)
      << describe(append);
  // The append failed for want of room, so the target must still have its old bytes.
  EXPECT_TRUE(read_file(target) == before);
  EXPECT_EQ(convert.status, 1) << describe(convert);
  EXPECT_NE(convert.err.find(out + ": cannot write the file (no space left in the folder " +
                             mnt.path() + ")"),
            std::string::npos)
      << describe(convert);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find(in + ": no space in the folder for temporary files " + mnt.path() +
                       " (TMPDIR) for a mapped pixel buffer"),
            std::string::npos)
      << describe(r);
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(file_exists(dir_.file("out.pcx")));
}

// --- inputs and messages -------------------------------------------------------------------

TEST_F(Safety, FifoAndStandardInputAreReadOnce) {
  // Compares a picture read from a pipe with the same file read from disk. A pipe can't be
  // rewound, and the writer sends the bytes once, so the tool has to get everything it needs from
  // a single pass.
  const std::string a = png("a.png", 64, 40);
  for (const char* bits : {"8", "24", "1"}) {
    SCOPED_TRACE(bits);
    const std::string pcx = dir_.file("in.pcx");
    ASSERT_EQ(run_tool({"convert", a, "-o", pcx, "--bits", bits}).status, 0);
    ASSERT_EQ(run_tool({"convert", pcx, "-o", dir_.file("want.png")}).status, 0);
    const auto want = read_png_rgb(dir_.file("want.png")).pixels;
    const std::string fifo = dir_.file("fifo");
    // The name is used again for each bit depth, and mkfifo fails if it already exists.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool as_stdin : {false, true}) {
      SCOPED_TRACE(as_stdin ? "standard input" : "FIFO");
      const Bytes bytes = read_file(pcx);
      // The writer needs its own thread, because opening a FIFO for writing waits for the reader,
      // here the tool. `bytes` is captured by reference and must outlive the join below.
      std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
          // A blocking write to a pipe returns when all bytes are taken, so a smaller count means
          // that the reader went away early.
          EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
          close(fd);
        }
      });
      const std::string out = dir_.file("got.png");
      const RunResult r = as_stdin
                              ? host_tests::run_program(
                                    {host_tests::tool_path(), "convert", "-", "-o", out}, {}, fifo)
                              : run_tool({"convert", fifo, "-o", out});
      writer.join();
      ASSERT_EQ(r.status, 0) << describe(r);
      // Pixels are compared, not the PNG files, so just the picture has to agree.
      EXPECT_TRUE(read_png_rgb(out).pixels == want);
    }
  }
}

TEST_F(Safety, MessagesNameTheFileAndTheRealCause) {
  const std::string a = png("a.png", 20, 10);
  const std::string target = dir_.file("t.pcx");
  ASSERT_EQ(run_tool({"convert", a, "-o", target}).status, 0);
  const std::string empty = dir_.file("empty.dcx");
  // The file mark followed at once by the zero that closes the page table: a well-formed DCX file
  // with no entries.
  write_file(empty, {0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0});
  const std::string wide = dir_.file("wide.png");
  host_tests::write_png_rgb(wide, host_tests::test_picture(70000, 2));
  const std::string file = dir_.file("plain-file");
  // An ordinary file that is later given as TMPDIR, where a folder is expected.
  write_file(file, {1});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  // The two messages for the wide picture differ in the largest width. At 24 bits each plane takes
  // one byte a pixel and the row length is a 16-bit field, so 65535 is the most. At 1 bit a row of
  // 65536 pixels needs just 8192 bytes, and the 16-bit window coordinates, 0 to 65535, set the
  // limit.
  const Case cases[] = {
      {{"append", target, a},
       {"TMPDIR=/nonexistent-folder"},
       target + ": cannot add pages: the folder for temporary files /nonexistent-folder (TMPDIR) "
                "does not exist"},
      {{"append", target, a},
       {"TMPDIR=" + file},
       target + ": cannot add pages: the folder for temporary files " + file +
           " (TMPDIR) is not a folder"},
      {{"convert", a, "-o", dir_.file("o.pcx"), "--map-above", "0"},
       {"TMPDIR=/nonexistent-folder"},
       a + ": cannot make a mapped pixel buffer for an image of 200 pixels: the folder for "
           "temporary files /nonexistent-folder (TMPDIR): No such file or directory"},
      {{"convert", wide, "-o", dir_.file("o.pcx")},
       {},
       wide + ": the image is 70000 x 2 pixels; a PCX page at 24 bits holds at most 65535 x "
              "65536"},
      {{"convert", wide, "-o", dir_.file("o.pcx"), "--bits", "1"},
       {},
       wide + ": the image is 70000 x 2 pixels; a PCX page at 1 bits holds at most 65536 x "
              "65536"},
      {{"convert", empty, "-o", dir_.file("o.png")}, {}, empty + ": the DCX file has no pages"},
      {{"append", target, empty}, {}, empty + ": the DCX file has no pages"},
      {{"append", dir_.path(), a}, {}, dir_.path() + ": is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Taken anew for each case; every case is refused, so the target must come through all of them
    // unchanged.
    const Bytes before = read_file(target);
    const RunResult r = run_tool(c.args, c.env);
    EXPECT_EQ(r.status, 1) << describe(r);
    // The program's name must come directly before the message, so the file named first is the one
    // at fault.
    EXPECT_NE(r.err.find("pcxtool: " + c.message), std::string::npos) << describe(r);
    EXPECT_TRUE(read_file(target) == before);
    EXPECT_FALSE(file_exists(dir_.file("o.pcx")));
    EXPECT_FALSE(file_exists(dir_.file("o.png")));
  }
}

}  // namespace
