// Appending pages to existing PCX and DCX files: the new table and pages byte for byte, the
// failure paths (target untouched, nothing left behind), the private temporary file and the
// replacement of the target.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/appender.h"
#include "codec/byte_io.h"
#include "codec/page_writer.h"
#include "codec/pcx_format.h"
#include "support/pcx_oracle.h"
#include "support/test_support.h"

namespace {

using pcx_oracle::Bytes;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Bytes that look like nothing in particular; `seed` keeps blobs apart.
Bytes blob(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

// The file an append must produce from `old_pages` (bytes as carried over) and `new_pages`.
Bytes expected_file(const std::vector<Bytes>& old_pages, const std::vector<Bytes>& new_pages) {
  std::vector<Bytes> all = old_pages;
  all.insert(all.end(), new_pages.begin(), new_pages.end());
  return pcx_oracle::dcx(all);
}

uint32_t entry(const Bytes& file, size_t index) { return pcx::read_le32(file.data() + 4 * index); }

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

class AppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = dir_.file("tmp");
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (had_tmpdir_) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
    testing_support::init_image_data(data_);
    options_.bits_per_pixel = 24;
  }
  void TearDown() override {
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    testing_support::TestAllocator::release_all();
  }

  // Adds a small 24-bit image with a pattern that makes runs and literals.
  void add_image(uint32_t width, uint32_t height, uint8_t seed) {
    glib::ImageDesc& image = testing_support::add_image(data_, width, height);
    for (uint32_t i = 0; i < width * height; ++i) {
      image.pixels[i] =
          testing_support::rgb(static_cast<uint8_t>(seed + i / 3), static_cast<uint8_t>(seed * 3),
                               static_cast<uint8_t>(i));
    }
  }

  // What the page writer makes of image j: the bytes an append must put behind the old pages.
  Bytes page(uint32_t j) {
    Bytes out;
    {
      pcx::ByteSink sink(&out);
      EXPECT_TRUE(pcx::WritePcxPage(sink, data_, options_, j));
    }
    return out;
  }
  std::vector<Bytes> new_pages() {
    std::vector<Bytes> pages;
    for (uint32_t j = 0; j < data_.images.count; ++j) pages.push_back(page(j));
    return pages;
  }

  bool append(const std::string& path) { return pcx::AppendPages(path.c_str(), data_, options_); }

  // Appends to a file holding `old_file` and checks the result against `expected`.
  void expect_append(const Bytes& old_file, const Bytes& expected) {
    write_file(target_, old_file);
    ASSERT_TRUE(append(target_));
    EXPECT_EQ(read_file(target_), expected);
    EXPECT_TRUE(list_dir(tmp_).empty()) << "temporary files left behind";
    EXPECT_EQ(list_dir(dir_.path()).size(), 2u) << "staged copy left beside the target";
  }
  // Appends to a file holding `old_file`, expects false and the target untouched.
  void expect_refused(const Bytes& old_file) {
    write_file(target_, old_file);
    EXPECT_FALSE(append(target_));
    EXPECT_EQ(read_file(target_), old_file);
    EXPECT_TRUE(list_dir(tmp_).empty()) << "temporary files left behind";
    EXPECT_EQ(list_dir(dir_.path()).size(), 2u) << "staged copy left beside the target";
  }

  TempDir dir_;
  std::string tmp_;
  std::string target_ = dir_.file("target.dcx");
  glib::ImageData data_;
  glib::PCXSave options_{glib::kFormatDcx};
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST_F(AppendTest, SinglePcxBecomesFirstPageBehindA16ByteTable) {
  // An 8-bit PCX of 40 x 30 with its trailer, as another writer would make it.
  pcx_oracle::Header h;
  h.size(40, 30).layout(8, 1, 40);
  std::vector<Bytes> lines;
  for (uint8_t y = 0; y < 30; ++y) lines.push_back(blob(40, y));
  const Bytes old = pcx_oracle::page(h, lines, pcx_oracle::trailer(12, blob(768, 9)));
  ASSERT_GT(old.size(), 1000u);
  add_image(7, 5, 1);
  options_.format_id = glib::kFormatPcx;  // appending writes a DCX file all the same
  const Bytes added = page(0);
  expect_append(old, expected_file({old}, {added}));

  const Bytes result = read_file(target_);
  const uint32_t length = static_cast<uint32_t>(old.size());
  EXPECT_EQ(Bytes(result.begin(), result.begin() + 16),
            (Bytes{0xB1, 0x68, 0xDE, 0x3A, 16, 0, 0, 0, static_cast<uint8_t>(16 + length),
                   static_cast<uint8_t>((16 + length) >> 8),
                   static_cast<uint8_t>((16 + length) >> 16), 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(result.begin() + 16, result.begin() + 16 + length), old);
}

TEST_F(AppendTest, DcxOfTwoPagesWithTwoImagesGetsASixEntryTable) {
  const Bytes p1 = blob(300, 1), p2 = blob(77, 2);
  add_image(9, 4, 3);
  add_image(3, 8, 4);
  const Bytes q1 = page(0), q2 = page(1);
  expect_append(pcx_oracle::dcx({p1, p2}), expected_file({p1, p2}, {q1, q2}));

  const Bytes result = read_file(target_);
  const uint32_t l1 = static_cast<uint32_t>(p1.size()), l2 = static_cast<uint32_t>(p2.size());
  const uint32_t k1 = static_cast<uint32_t>(q1.size());
  EXPECT_EQ(entry(result, 0), pcx::kDcxSignature);
  EXPECT_EQ(entry(result, 1), 24u);
  EXPECT_EQ(entry(result, 2), 24 + l1);
  EXPECT_EQ(entry(result, 3), 24 + l1 + l2);
  EXPECT_EQ(entry(result, 4), 24 + l1 + l2 + k1);
  EXPECT_EQ(entry(result, 5), 0u);
}

TEST_F(AppendTest, EmptyListRewritesTheTableOnly) {
  const Bytes old_pcx = blob(500, 5);
  expect_append(old_pcx, expected_file({old_pcx}, {}));
  EXPECT_EQ(read_file(target_).size(), 12 + old_pcx.size());

  const Bytes p1 = blob(40, 6), p2 = blob(41, 7), p3 = blob(42, 8);
  expect_append(pcx_oracle::dcx({p1, p2, p3}), pcx_oracle::dcx({p1, p2, p3}));
}

TEST_F(AppendTest, SignatureOnlyFileHoldsOnlyTheNewPages) {
  add_image(4, 4, 9);
  add_image(5, 2, 10);
  Bytes old;
  pcx_oracle::append_le32(old, pcx::kDcxSignature);
  expect_append(old, expected_file({}, new_pages()));
  EXPECT_EQ(entry(read_file(target_), 1), 16u);
}

// Old tables that are not what the writer makes: the pages are found through the offsets and
// carried over byte for byte, and no offset can make the copy read or write out of bounds.
TEST_F(AppendTest, OddOldTablesCarryPagesOverByteForByte) {
  const Bytes p1 = blob(90, 11), p2 = blob(60, 12);
  add_image(6, 3, 13);
  const Bytes q = page(0);

  {  // The first page far behind the terminating 0: the gap is not carried over.
    Bytes old;
    pcx_oracle::append_le32(old, pcx::kDcxSignature);
    pcx_oracle::append_le32(old, 200);
    pcx_oracle::append_le32(old, 200 + 90);
    while (old.size() < 200) old.push_back(0);
    old.insert(old.end(), p1.begin(), p1.end());
    old.insert(old.end(), p2.begin(), p2.end());
    SCOPED_TRACE("far behind");
    expect_append(old, expected_file({p1, p2}, {q}));
  }
  {  // A table without a 0 ends at the end of the file; every entry is a page.
    Bytes old;
    pcx_oracle::append_le32(old, pcx::kDcxSignature);
    pcx_oracle::append_le32(old, 12);
    pcx_oracle::append_le32(old, 16);
    pcx_oracle::append_le32(old, 0x01010101);  // the 4 bytes of page 1, also read as an offset
    SCOPED_TRACE("no terminating 0");
    expect_append(old, expected_file({Bytes(old.begin() + 12, old.end()), {}, {}}, {q}));
  }
  {  // The next entry below a page's own offset: the page runs to the end of the file, the
     // next one up to the page's offset, the next larger one.
    Bytes old;
    pcx_oracle::append_le32(old, pcx::kDcxSignature);
    pcx_oracle::append_le32(old, 16);
    pcx_oracle::append_le32(old, 12);
    pcx_oracle::append_le32(old, 0);
    old.insert(old.end(), p1.begin(), p1.end());
    SCOPED_TRACE("next below own");
    expect_append(old, expected_file({p1, Bytes(old.begin() + 12, old.begin() + 16)}, {q}));
  }
  {  // Offsets beyond the end of the file give empty pages; one inside the table copies it.
    Bytes old;
    pcx_oracle::append_le32(old, pcx::kDcxSignature);
    pcx_oracle::append_le32(old, 0x7FFFFFF0);
    pcx_oracle::append_le32(old, 0xFFFFFFF0);
    pcx_oracle::append_le32(old, 2);
    pcx_oracle::append_le32(old, 0);
    old.insert(old.end(), p2.begin(), p2.end());
    SCOPED_TRACE("beyond the end, inside the table");
    expect_append(old, expected_file({{}, {}, Bytes(old.begin() + 2, old.end())}, {q}));
  }
}

// Tables whose offsets do not ascend: each page runs up to the next larger offset of the
// table, so every byte of the old file is copied at most once, and entries naming one offset
// share its copy. Formerly each page of a descending table ran to the end of the file.
TEST_F(AppendTest, DescendingTablesCopyEachOldByteOnce) {
  add_image(6, 3, 29);
  const Bytes q = page(0);
  // The old file: the signature, `order` as offsets into the pages laid out after the table
  // in their stored order, and 0; plus the file that an append must make of it.
  struct Case {
    const char* name;
    std::vector<Bytes> stored;  // the pages as they lie in the old file
    std::vector<int> order;     // the table: indexes into stored
  };
  std::vector<Bytes> thousand;
  std::vector<int> descending;
  for (int k = 0; k < 1000; ++k) {
    thousand.push_back(blob(100 + k % 7, static_cast<uint8_t>(k)));
    descending.push_back(999 - k);
  }
  const Case cases[] = {
      {"1000 pages listed in descending order", thousand, descending},
      {"one page named three times", {blob(50, 31), blob(70, 32)}, {0, 1, 0, 0}},
      {"descending with repeats", {blob(30, 33), blob(40, 34), blob(20, 35)}, {2, 1, 2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t table_bytes = static_cast<uint32_t>(4 * (c.order.size() + 2));
    std::vector<uint32_t> stored_at;
    uint32_t at = table_bytes;
    for (const Bytes& p : c.stored) {
      stored_at.push_back(at);
      at += static_cast<uint32_t>(p.size());
    }
    Bytes old;
    pcx_oracle::append_le32(old, pcx::kDcxSignature);
    for (int k : c.order) pcx_oracle::append_le32(old, stored_at[k]);
    pcx_oracle::append_le32(old, 0);
    for (const Bytes& p : c.stored) old.insert(old.end(), p.begin(), p.end());

    // Each stored page once, in the order the table first names it, then the new page.
    const uint32_t new_table = table_bytes + 4;
    Bytes want_table, want_body;
    std::vector<int64_t> copied_at(c.stored.size(), -1);
    for (int k : c.order) {
      if (copied_at[k] < 0) {
        copied_at[k] = new_table + want_body.size();
        want_body.insert(want_body.end(), c.stored[k].begin(), c.stored[k].end());
      }
    }
    Bytes want;
    pcx_oracle::append_le32(want, pcx::kDcxSignature);
    for (int k : c.order) pcx_oracle::append_le32(want, static_cast<uint32_t>(copied_at[k]));
    pcx_oracle::append_le32(want, static_cast<uint32_t>(new_table + want_body.size()));
    pcx_oracle::append_le32(want, 0);
    want.insert(want.end(), want_body.begin(), want_body.end());
    want.insert(want.end(), q.begin(), q.end());
    expect_append(old, want);
    EXPECT_LE(read_file(target_).size(), old.size() + 4 + q.size());
  }
}

// 10,000 entries alternating 16 and 12 in a file of 1 MiB: the pages at 16 once ran to the end
// of the file each, 5 GB in all. Now the file grows by the new page and its entry.
TEST_F(AppendTest, AlternatingTableOfAMebibyteStaysAMebibyte) {
  Bytes old;
  pcx_oracle::append_le32(old, pcx::kDcxSignature);
  for (int k = 0; k < 5000; ++k) {
    pcx_oracle::append_le32(old, 16);
    pcx_oracle::append_le32(old, 12);
  }
  pcx_oracle::append_le32(old, 0);
  old.resize(1 << 20, 0x11);
  add_image(2, 2, 30);
  const Bytes q = page(0);
  Bytes want;
  const uint32_t table_bytes = 4 * (10000 + 3);
  pcx_oracle::append_le32(want, pcx::kDcxSignature);
  for (int k = 0; k < 5000; ++k) {
    pcx_oracle::append_le32(want, table_bytes);
    pcx_oracle::append_le32(want, table_bytes + (1 << 20) - 16);
  }
  pcx_oracle::append_le32(want, table_bytes + (1 << 20) - 12);
  pcx_oracle::append_le32(want, 0);
  want.insert(want.end(), old.begin() + 16, old.end());
  want.insert(want.end(), old.begin() + 12, old.begin() + 16);
  want.insert(want.end(), q.begin(), q.end());
  expect_append(old, want);
}

// Offsets of a file beyond 4 GiB (sparse, so it costs no disk) that the new file could not
// express: refused from the table alone, before anything is copied.
TEST_F(AppendTest, OffsetsBeyond32BitsAreRefusedBeforeCopying) {
  const struct {
    const char* name;
    uint32_t second_offset;
    bool with_image;
  } cases[] = {
      {"the new page would start beyond 4 GiB", 0x80000000u, true},
      {"a page would end at 0xFFFFFFFF, not at the end of the file", 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_image && data_.images.count == 0) add_image(2, 2, 31);
    Bytes table;
    pcx_oracle::append_le32(table, pcx::kDcxSignature);
    pcx_oracle::append_le32(table, 16);
    pcx_oracle::append_le32(table, c.second_offset);
    pcx_oracle::append_le32(table, 0);
    write_file(target_, table);
    ASSERT_EQ(truncate(target_.c_str(), (int64_t{9} << 29)), 0);  // 4.5 GiB
    struct stat before {};
    ASSERT_EQ(stat(target_.c_str(), &before), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(append(target_));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
        << "gigabytes copied before refusing";
    struct stat after {};
    ASSERT_EQ(stat(target_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_TRUE(list_dir(tmp_).empty()) << "temporary files left behind";
  }
}

TEST_F(AppendTest, JunkThatIsNoImageIsCopiedWholeAsPageOne) {
  const Bytes junk = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'};
  add_image(2, 2, 14);
  expect_append(junk, expected_file({junk}, {page(0)}));
}

TEST_F(AppendTest, FailuresLeaveTheTargetAndNoTemporaryFiles) {
  add_image(4, 4, 15);
  const Bytes dcx = pcx_oracle::dcx({blob(100, 16), blob(50, 17)});

  expect_refused({0xB1, 0x68, 0xDE});  // 3 bytes: no signature to read
  expect_refused({});

  options_.bits_per_pixel = 2;  // refused by the page writer at the first new page
  expect_refused(dcx);
  options_.bits_per_pixel = 24;

  EXPECT_FALSE(pcx::AppendPages(dir_.file("missing.dcx").c_str(), data_, options_));
  EXPECT_FALSE(testing_support::file_exists(dir_.file("missing.dcx")));
  EXPECT_FALSE(pcx::AppendPages(dir_.path().c_str(), data_, options_));  // a directory

  setenv("TMPDIR", dir_.file("no-such-dir").c_str(), 1);
  expect_refused(dcx);
}

bool cancel_second_page(glib::ProgressInfo* info) {
  static int first_rows = 0;
  if (info == nullptr) {  // reset
    first_rows = 0;
    return true;
  }
  if (info->current == 1) ++first_rows;
  return !(first_rows == 2 && info->current > 1);
}

TEST_F(AppendTest, CancelInTheSecondOfThreeNewPagesLeavesTheTarget) {
  // 400 x 400 pixels are reported every 200 rows: -1, 1, 201, -2.
  for (uint8_t i = 0; i < 3; ++i) add_image(400, 400, i);
  data_.progress = cancel_second_page;
  cancel_second_page(nullptr);
  expect_refused(pcx_oracle::dcx({blob(1000, 18)}));
  cancel_second_page(nullptr);
  expect_refused(blob(700, 19));
}

bool throw_at_first_row(glib::ProgressInfo* info) {
  if (info->current == 1) throw std::runtime_error("host callback");
  return true;
}

TEST_F(AppendTest, ExceptionFromTheHostPassesAndCleansUp) {
  add_image(400, 400, 20);
  data_.progress = throw_at_first_row;
  const Bytes old = pcx_oracle::dcx({blob(100, 21)});
  write_file(target_, old);
  EXPECT_THROW(append(target_), std::runtime_error);
  EXPECT_EQ(read_file(target_), old);
  EXPECT_TRUE(list_dir(tmp_).empty());
}

TEST_F(AppendTest, PlantedLinkAtTheOldFixedNameIsNotFollowed) {
  const std::string victim = dir_.file("victim");
  const Bytes victim_bytes = blob(10, 22);
  write_file(victim, victim_bytes);
  ASSERT_EQ(symlink(victim.c_str(), (tmp_ + "/" + pcx::kAppendTempName).c_str()), 0);
  add_image(3, 3, 23);
  const Bytes old = blob(64, 24);
  write_file(target_, old);
  ASSERT_TRUE(append(target_));
  EXPECT_EQ(read_file(target_), expected_file({old}, {page(0)}));
  EXPECT_EQ(read_file(victim), victim_bytes);
  EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{pcx::kAppendTempName});
}

TEST_F(AppendTest, ReplacementKeepsPermissionBitsAndLinks) {
  add_image(3, 3, 25);
  const Bytes old = blob(64, 26);
  write_file(target_, old);
  ASSERT_EQ(chmod(target_.c_str(), 0640), 0);
  const std::string link = dir_.file("link.dcx");
  ASSERT_EQ(symlink(target_.c_str(), link.c_str()), 0);

  ASSERT_TRUE(append(link));
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(target_), expected_file({old}, {page(0)}));
}

TEST_F(AppendTest, ConcurrentAppendsInThreadsAndProcessesAllSucceed) {
  add_image(64, 32, 27);
  add_image(16, 16, 28);
  const std::vector<Bytes> added = new_pages();
  constexpr int kWriters = 8;
  constexpr int kRounds = 5;
  std::vector<std::string> targets;
  std::vector<Bytes> olds, expected;
  for (int i = 0; i < kWriters; ++i) {
    const Bytes old_page = blob(2000 + 10 * i, static_cast<uint8_t>(i));
    targets.push_back(dir_.file("t" + std::to_string(i) + ".dcx"));
    olds.push_back(pcx_oracle::dcx({old_page}));
    expected.push_back(expected_file({old_page}, added));
  }
  // Each writer appends to its own target, kRounds times, starting from the old file.
  auto run_writer = [&](int i) {
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
      write_file(targets[i], olds[i]);
      ok = pcx::AppendPages(targets[i].c_str(), data_, options_);
    }
    return ok;
  };
  {
    std::vector<std::thread> threads;
    std::vector<char> results(kWriters, 0);
    for (int i = 0; i < kWriters; ++i) threads.emplace_back([&, i] { results[i] = run_writer(i); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_TRUE(results[i]) << "thread " << i;
      EXPECT_EQ(read_file(targets[i]), expected[i]) << "thread " << i;
    }
  }
  {
    std::vector<pid_t> children;
    for (int i = 0; i < kWriters; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) _exit(run_writer(i) ? 0 : 1);
      children.push_back(pid);
    }
    for (int i = 0; i < kWriters; ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << i;
      EXPECT_EQ(read_file(targets[i]), expected[i]) << "process " << i;
    }
  }
  {  // Two writers on one target: both succeed, one after the other, so both add their pages.
    write_file(targets[0], olds[0]);
    bool a = false, b = false;
    std::thread t1([&] { a = pcx::AppendPages(targets[0].c_str(), data_, options_); });
    std::thread t2([&] { b = pcx::AppendPages(targets[0].c_str(), data_, options_); });
    t1.join();
    t2.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    std::vector<Bytes> twice_pages = {Bytes(olds[0].begin() + 12, olds[0].end())};
    twice_pages.insert(twice_pages.end(), added.begin(), added.end());
    EXPECT_EQ(read_file(targets[0]), expected_file(twice_pages, added));
  }
  EXPECT_TRUE(list_dir(tmp_).empty());
}

// The finished file is renamed into place when TMPDIR lies on the target's file system and
// copied beside the target otherwise: the same file either way, with the old owner (when
// run as root) and permission bits, set-id bits dropped.
TEST_F(AppendTest, RenamedOrCopiedIntoPlaceTheResultIsTheSame) {
  add_image(5, 3, 40);
  const Bytes old = pcx_oracle::dcx({blob(3000, 41), blob(500, 42)});
  const Bytes want = expected_file({blob(3000, 41), blob(500, 42)}, {page(0)});
  struct stat here {
  }, shm{};
  ASSERT_EQ(stat(dir_.path().c_str(), &here), 0);
  std::string other_fs;
  if (stat("/dev/shm", &shm) == 0 && shm.st_dev != here.st_dev) {
    char pattern[] = "/dev/shm/pcxtest-XXXXXX";
    if (mkdtemp(pattern) != nullptr) other_fs = pattern;
  }
  const bool root = geteuid() == 0;
  for (const std::string& tmpdir : {tmp_, other_fs}) {
    if (tmpdir.empty()) {
      std::printf("skipped: no folder on another file system (/dev/shm) for the copying way\n");
      continue;
    }
    SCOPED_TRACE("TMPDIR=" + tmpdir);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    write_file(target_, old);
    if (root) {
      ASSERT_EQ(chown(target_.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(target_.c_str(), 02640), 0);
    ASSERT_TRUE(append(target_));
    EXPECT_EQ(read_file(target_), want);
    struct stat st {};
    ASSERT_EQ(stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_TRUE(list_dir(tmpdir).empty()) << "temporary files left behind";
    EXPECT_EQ(list_dir(dir_.path()).size(), 2u) << "staged copy left beside the target";
  }
  if (!other_fs.empty()) rmdir(other_fs.c_str());
}

// CopyRange between files (copied in the kernel where the pages of both line up, else through a
// large buffer) and into a memory stream (through its own buffer): the same ranges give the same
// bytes every way.
TEST(CopyRange, RangesAreCopiedUpToTheEndOfTheSource) {
  const Bytes source = blob(200000, 30);
  struct Case {
    uint32_t start, end;
    size_t from, to;  // the expected slice of source
  };
  const Case cases[] = {
      {10, 20, 10, 20},
      {0, pcx::kToEndOfFile, 0, source.size()},
      {5, 5, 5, 5},                             // nothing
      {150000, 250000, 150000, source.size()},  // end beyond the file
      {100, 50, 100, source.size()},            // end below start wraps
      {300000, 400000, 0, 0},                   // start beyond the file
      {0x7FFFFFFF, pcx::kToEndOfFile, 0, 0},    // far beyond
      {1, 70000, 1, 70000},                     // more than one buffer
      {4099, 150000, 4099, 150000},             // pages line up with the 3 bytes ahead
      {3, 199999, 3, 199999},                   // the same, from the first page on
  };
  TempDir dir;
  const std::string in_path = dir.file("in"), out_path = dir.file("out");
  write_file(in_path, source);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    const Bytes lead = {1, 2, 3};
    Bytes want = lead;
    want.insert(want.end(), source.begin() + c.from, source.begin() + c.to);

    std::FILE* in = std::fopen(in_path.c_str(), "rb");
    std::FILE* out = std::fopen(out_path.c_str(), "wb");
    ASSERT_TRUE(in && out);
    std::fwrite(lead.data(), 1, lead.size(), out);
    EXPECT_TRUE(pcx::CopyRange(in, out, c.start, c.end));
    EXPECT_EQ(std::ftell(out), static_cast<long>(want.size()));
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(read_file(out_path), want);

    // A memory stream has no descriptor: the copy goes through the 65,535-byte buffer.
    std::FILE* buffered_in = std::fopen(in_path.c_str(), "rb");
    char* mem = nullptr;
    size_t mem_size = 0;
    std::FILE* buffered_out = open_memstream(&mem, &mem_size);
    ASSERT_TRUE(buffered_in && buffered_out);
    std::fwrite(lead.data(), 1, lead.size(), buffered_out);
    EXPECT_TRUE(pcx::CopyRange(buffered_in, buffered_out, c.start, c.end));
    std::fclose(buffered_in);
    std::fclose(buffered_out);
    EXPECT_EQ(Bytes(mem, mem + mem_size), want);
    std::free(mem);
  }
}

}  // namespace
