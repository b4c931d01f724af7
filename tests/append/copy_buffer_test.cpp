// The copy buffer of 65,535 bytes cannot be had: CopyRange and AppendPages fail cleanly, the
// target stays as it was and nothing is left in the temporary directory. This program replaces
// the nothrow array new so that it can refuse exactly that buffer.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "codec/appender.h"
#include "support/pcx_oracle.h"
#include "support/test_support.h"

namespace {
std::atomic<bool> refuse_copy_buffer{false};
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (refuse_copy_buffer && size == pcx::kCopyBufferSize) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using pcx_oracle::Bytes;
using testing_support::read_file;
using testing_support::write_file;

struct RefuseCopyBuffer {
  RefuseCopyBuffer() { refuse_copy_buffer = true; }
  ~RefuseCopyBuffer() { refuse_copy_buffer = false; }
};

TEST(AppendCopyBuffer, MissingBufferFailsCleanly) {
  testing_support::TempDir dir;
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  setenv("TMPDIR", tmp.c_str(), 1);

  const Bytes old_file = pcx_oracle::dcx({Bytes(300, 7), Bytes(200, 9)});
  const std::string target = dir.file("target.dcx");
  write_file(target, old_file);
  glib::ImageData data;
  glib::PCXSave options(glib::kFormatDcx);
  options.bits_per_pixel = 24;
  {
    RefuseCopyBuffer refuse;
    EXPECT_FALSE(pcx::AppendPages(target.c_str(), data, options));

    std::FILE* from = std::fopen(target.c_str(), "rb");
    std::FILE* to = std::fopen(dir.file("copy").c_str(), "wb");
    ASSERT_TRUE(from && to);
    EXPECT_FALSE(pcx::CopyRange(from, to, 0, pcx::kToEndOfFile));
    std::fclose(from);
    std::fclose(to);
    EXPECT_TRUE(read_file(dir.file("copy")).empty());
  }
  EXPECT_EQ(read_file(target), old_file);
  DIR* listing = opendir(tmp.c_str());
  ASSERT_NE(listing, nullptr);
  int entries = 0;
  while (readdir(listing) != nullptr) ++entries;
  closedir(listing);
  EXPECT_EQ(entries, 2) << "temporary files left behind";

  // With the buffer to be had the same append goes through.
  EXPECT_TRUE(pcx::AppendPages(target.c_str(), data, options));
  EXPECT_EQ(read_file(target), old_file);  // no new pages: the same table and pages
  unsetenv("TMPDIR");
}

}  // namespace
