// The lock that appends queue on, and the two ways a finished file replaces its target: by a
// copy beside it and by renaming it into place. Both must give the same file: content, owner,
// group and permission bits without set-id bits.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/appender.h"
#include "platform/posix/file_lock.h"
#include "platform/posix/file_replace.h"
#include "support/pcx_oracle.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pcx_oracle::Bytes;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr uid_t kNobody = 65534;

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

size_t entries_in(const std::string& dir) {
  size_t count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      count += name != "." && name != "..";
    }
    closedir(d);
  }
  return count;
}

TEST(ReplaceLock, WaitsForTheHolderAndGivesUpAtTheDeadline) {
  TempDir dir;
  const std::string path = dir.file("t.dcx");
  write_file(path, {1, 2, 3, 4});
  Fd holder(open(path.c_str(), O_RDONLY));
  ASSERT_EQ(flock(holder.fd, LOCK_EX), 0);

  platform::ReplaceLock lock;
  const auto started = Clock::now();
  EXPECT_FALSE(lock.acquire(path.c_str(), 200ms));
  EXPECT_EQ(errno, EWOULDBLOCK);
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  EXPECT_FALSE(lock.held());

  // Released while we wait: the lock is ours.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    flock(holder.fd, LOCK_UN);
  });
  EXPECT_TRUE(lock.acquire(path.c_str(), 10s));
  release.join();
  EXPECT_TRUE(lock.held());
  EXPECT_NE(flock(holder.fd, LOCK_EX | LOCK_NB), 0) << "the lock is not exclusive";
  lock.release();
  EXPECT_EQ(flock(holder.fd, LOCK_EX | LOCK_NB), 0);
}

// The holder renames a new file over the path and then lets go of the old one: the waiter
// must not settle for the lock of the old file, which no longer has the name.
TEST(ReplaceLock, WaiterFollowsAReplacementToTheNewFile) {
  TempDir dir;
  const std::string path = dir.file("t.dcx");
  const Bytes old_bytes = {1, 1, 1, 1}, new_bytes = {2, 2, 2, 2, 2};
  write_file(path, old_bytes);
  Fd holder(open(path.c_str(), O_RDONLY));
  ASSERT_EQ(flock(holder.fd, LOCK_EX), 0);
  std::thread replace([&] {
    std::this_thread::sleep_for(100ms);
    write_file(dir.file("next"), new_bytes);
    std::rename(dir.file("next").c_str(), path.c_str());
    close(holder.fd);
    holder.fd = -1;
  });
  platform::ReplaceLock lock;
  ASSERT_TRUE(lock.acquire(path.c_str(), 10s));
  replace.join();
  std::FILE* stream = lock.open_stream();
  ASSERT_NE(stream, nullptr);
  std::vector<uint8_t> got(16);
  got.resize(std::fread(got.data(), 1, got.size(), stream));
  std::fclose(stream);
  EXPECT_EQ(got, new_bytes);
  Fd other(open(path.c_str(), O_RDONLY));
  EXPECT_NE(flock(other.fd, LOCK_EX | LOCK_NB), 0) << "the file now at the path is not locked";
}

TEST(ReplaceLock, RefusesWhatIsNoRegularFileWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path(), dir.file("missing")}) {
    SCOPED_TRACE(path);
    platform::ReplaceLock lock;
    EXPECT_FALSE(lock.acquire(path.c_str(), 1s));
    EXPECT_FALSE(lock.held());
  }
}

// An append that cannot get the lock in time fails and leaves everything as it was.
TEST(AppendLock, LockHeldElsewhereFailsTheAppendAndLeavesTheTarget) {
  TempDir dir;
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  setenv("TMPDIR", tmp.c_str(), 1);
  const std::string path = dir.file("t.dcx");
  const Bytes old = pcx_oracle::dcx({Bytes(100, 7)});
  write_file(path, old);
  const struct stat before = status_of(path);
  glib::ImageData data;
  testing_support::init_image_data(data);
  testing_support::add_image(data, 4, 4);
  glib::PCXSave options(glib::kFormatDcx);
  options.bits_per_pixel = 24;

  Fd holder(open(path.c_str(), O_RDONLY));
  ASSERT_EQ(flock(holder.fd, LOCK_EX), 0);
  EXPECT_FALSE(pcx::AppendPages(path.c_str(), data, options, 300ms));
  EXPECT_EQ(read_file(path), old);
  EXPECT_EQ(status_of(path).st_ino, before.st_ino);
  EXPECT_EQ(entries_in(tmp), 0u);
  EXPECT_EQ(entries_in(dir.path()), 2u);  // t.dcx and tmp

  flock(holder.fd, LOCK_UN);
  EXPECT_TRUE(pcx::AppendPages(path.c_str(), data, options, 300ms));
  EXPECT_GT(read_file(path).size(), old.size());
  testing_support::TestAllocator::release_all();
  unsetenv("TMPDIR");
}

using ReplaceFn = bool (*)(const char*, const char*) noexcept;
const struct {
  const char* name;
  ReplaceFn replace;
} kReplacements[] = {
    {"copy", platform::replace_with_copy},
    {"rename", platform::replace_by_rename},
};

// The permission bits stay; set-user-id, set-group-id and sticky bits go, as cp does.
TEST(Replace, BothWaysKeepPermissionBitsAndDropSetIdBits) {
  const struct {
    mode_t before, after;
  } modes[] = {{0640, 0640},  {0600, 0600},  {04755, 0755}, {02750, 0750},
               {01644, 0644}, {06777, 0777}, {0400, 0400}};
  for (const auto& way : kReplacements) {
    for (const auto& m : modes) {
      SCOPED_TRACE(std::string(way.name) + " " + std::to_string(m.before));
      TempDir dir;
      const std::string target = dir.file("target"), source = dir.file("source");
      write_file(target, {9, 9});
      ASSERT_EQ(chmod(target.c_str(), m.before), 0);
      const Bytes content = {1, 2, 3, 4, 5};
      write_file(source, content);
      ASSERT_EQ(chmod(source.c_str(), 0600), 0);
      ASSERT_TRUE(way.replace(source.c_str(), target.c_str()));
      EXPECT_EQ(read_file(target), content);
      EXPECT_EQ(status_of(target).st_mode & 07777, m.after);
      // The rename moves the source; the copy leaves it, and nothing else beside the target.
      EXPECT_EQ(testing_support::file_exists(source), way.replace == platform::replace_with_copy);
      EXPECT_EQ(entries_in(dir.path()), way.replace == platform::replace_with_copy ? 2u : 1u);
    }
  }
}

// Run as root, the new file belongs to the old one's owner and group, not to root.
TEST(Replace, BothWaysKeepOwnerAndGroupAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: giving a file to another user needs root";
  for (const auto& way : kReplacements) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    const std::string target = dir.file("target"), source = dir.file("source");
    write_file(target, {9, 9});
    ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    write_file(source, {1, 2, 3});
    ASSERT_TRUE(way.replace(source.c_str(), target.c_str()));
    const struct stat st = status_of(target);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Not root, a file of another user in a folder we may write to: the replacement cannot give
// the file away, so it becomes ours (as an editor's save does) and still succeeds.
TEST(Replace, WithoutTheRightToGiveItAwayTheFileBecomesOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot make a file of another user to try";
  for (const auto& way : kReplacements) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string target = dir.file("target"), source = dir.file("source");
    write_file(target, {9, 9});
    ASSERT_EQ(chown(target.c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      std::FILE* made = std::fopen(source.c_str(), "wb");
      if (made == nullptr) _exit(3);  // the folder cannot be reached as that user
      std::fwrite("\1\2\3", 1, 3, made);
      std::fclose(made);
      _exit(way.replace(source.c_str(), target.c_str()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
      GTEST_SKIP() << "the temporary folder cannot be reached as user " << kNobody;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const struct stat st = status_of(target);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));
  }
}

}  // namespace
