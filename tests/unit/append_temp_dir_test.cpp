// The private temporary directory that appending builds its file in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/temp_dir.h"
#include "support/test_support.h"

namespace {

// Points TMPDIR at chosen places, creates private directories there and checks their location,
// permission bits and removal. The guard reads TMPDIR when built and puts it back when its scope
// ends, also when a failed ASSERT leaves the test early. Each test therefore declares it before
// its first setenv.
struct TmpdirGuard {
  TmpdirGuard() {
    if (const char* old = std::getenv("TMPDIR")) saved = old, had = true;
  }
  ~TmpdirGuard() {
    if (had) {
      setenv("TMPDIR", saved.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::string saved;
  // Tells an unset TMPDIR from an empty one; saved is "" in both cases.
  bool had = false;
};

// lstat reports on a link itself, not its target. If it fails, the zeroed st yields mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(PrivateTempDir, LivesInTmpdirElseTmp) {
  TmpdirGuard guard;
  testing_support::TempDir base;
  const struct {
    bool set;
    std::string tmpdir;
    std::string expected_parent;
  } cases[] = {
      {true, base.path(), base.path()},
      {true, base.path() + "/", base.path()},  // no second slash
      {true, "", "/tmp"},
      {false, "", "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set ? "TMPDIR=" + c.tmpdir : "TMPDIR unset");
    if (c.set) {
      setenv("TMPDIR", c.tmpdir.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    platform::PrivateTempDir dir;
    ASSERT_TRUE(dir.create("pcxtest-"));
    const std::string path = dir.path().c_str();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(path.rfind(c.expected_parent + "/pcxtest-", 0), 0u) << path;
    EXPECT_EQ(path.find("//"), std::string::npos) << path;
    EXPECT_EQ(mode_of(path) & 0777, 0700u);
    dir.remove();
    EXPECT_FALSE(testing_support::file_exists(path));
  }
}

TEST(PrivateTempDir, FileIsNewPrivateAndRemovedWithTheDirectory) {
  TmpdirGuard guard;
  testing_support::TempDir base;
  setenv("TMPDIR", base.path().c_str(), 1);
  // Declared outside the block so the paths can still be checked once both directories are
  // destroyed.
  std::string dir_path, file_path;
  {
    platform::PrivateTempDir dir;
    ASSERT_TRUE(dir.create("pcxtest-"));
    platform::PrivateTempDir other;
    ASSERT_TRUE(other.create("pcxtest-"));
    EXPECT_STRNE(dir.path().c_str(), other.path().c_str());

    std::FILE* file = dir.create_file("_temp_file_.dcx", "wb");
    ASSERT_NE(file, nullptr);
    dir_path = dir.path().c_str();
    file_path = dir.file_path().c_str();
    EXPECT_EQ(file_path, dir_path + "/_temp_file_.dcx");
    EXPECT_EQ(mode_of(file_path) & 0777, 0600u);
    EXPECT_EQ(dir.create_file("second", "wb"), nullptr) << "one file per directory";
    std::fclose(file);

    // A name that exists already, a link included, is never opened.
    const std::string link = std::string(other.path().c_str()) + "/_temp_file_.dcx";
    // The link leads to an existing file, so an open that followed it would succeed and truncate
    // that file.
    ASSERT_EQ(symlink(file_path.c_str(), link.c_str()), 0);
    EXPECT_EQ(other.create_file("_temp_file_.dcx", "wb"), nullptr);
    unlink(link.c_str());
  }
  // No remove() was called here, so the destructor must have done the cleanup.
  EXPECT_FALSE(testing_support::file_exists(file_path));
  EXPECT_FALSE(testing_support::file_exists(dir_path));

  // Unlike an empty TMPDIR, a missing directory must not fall back to /tmp.
  setenv("TMPDIR", base.file("missing").c_str(), 1);
  platform::PrivateTempDir refused;
  EXPECT_FALSE(refused.create("pcxtest-"));
  EXPECT_EQ(refused.create_file("x", "wb"), nullptr);
}

}  // namespace
