// A process appending pages to a DCX file of many pages is killed (SIGKILL) at random
// moments. After every kill the target must be exactly the old file or exactly the finished
// new one, and it must load.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/loader.h"
#include "codec/saver.h"
#include "support/pcx_oracle.h"
#include "support/test_support.h"

namespace {

using pcx_oracle::Bytes;
using Clock = std::chrono::steady_clock;
using testing_support::read_file;
using testing_support::write_file;

constexpr int kOldPages = 120;
// Handed to the child as an argument; the literal 3u in the expected page counts has to change
// with it.
constexpr char kNewPages[] = "3";

pid_t start_child(const std::string& target, const std::string& tmpdir) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TMPDIR", tmpdir.c_str(), 1);
    execl(APPEND_CHILD_PATH, APPEND_CHILD_PATH, target.c_str(), kNewPages, "300", "200",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 fails the exit status check of the undisturbed run.
    _exit(127);
  }
  return pid;
}

// Removes what a killed append leaves: its private directory and a staged copy.
void remove_leftovers(const std::string& dir, const std::string& keep) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == keep) continue;
      const std::string path = dir + "/" + name;
      struct stat st {};
      // lstat does not follow symbolic links, so a link to a directory is unlinked and its target
      // left alone.
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_leftovers(path, "");
        rmdir(path.c_str());
      } else {
        unlink(path.c_str());
      }
    }
    closedir(d);
  }
}

// A failed load gives 0, which equals neither expected count (120 or 123), so the callers'
// comparisons catch it.
uint32_t loaded_pages(const std::string& path) {
  glib::ImageData data;
  testing_support::init_image_data(data);
  const bool ok = pcx::LoadImageFile(path.c_str(), data);
  const uint32_t count = data.images.count;
  testing_support::TestAllocator::release_all();
  return ok ? count : 0;
}

// A 320 x 200 picture at 24 bits, as the module writes it: about 60 KB, with runs of six
// pixels.
Bytes picture_page(const testing_support::TempDir& dir) {
  glib::ImageData data;
  glib::ImageDesc& image = testing_support::add_image(data, 320, 200);
  for (uint32_t y = 0; y < 200; ++y) {
    for (uint32_t x = 0; x < 320; ++x) {
      // x / 6 keeps the colour constant for six pixels. At the last pixel the components are 53 +
      // 199 = 252, 159 and 398, which the cast wraps to 142.
      image.pixels[y * 320 + x] =
          testing_support::rgb(static_cast<uint8_t>(x / 6 + y), static_cast<uint8_t>(x / 6 * 3),
                               static_cast<uint8_t>(2 * y));
    }
  }
  glib::PCXSave options(glib::kFormatPcx);
  options.bits_per_pixel = 24;
  const std::string path = dir.file("picture.pcx");
  EXPECT_TRUE(pcx::SaveImage(path.c_str(), data, &options));
  Bytes page = read_file(path);
  unlink(path.c_str());
  return page;
}

TEST(AppendKill, TargetIsAlwaysTheOldOrTheNewFile) {
  testing_support::TempDir dir;
  const std::string target = dir.file("pages.dcx");
  const std::string tmpdir = dir.file("tmp");
  ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
  const Bytes old_file = pcx_oracle::dcx(std::vector<Bytes>(kOldPages, picture_page(dir)));

  // One undisturbed run gives the new file and the time an append takes.
  write_file(target, old_file);
  const auto started = Clock::now();
  const pid_t first = start_child(target, tmpdir);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  const auto duration = Clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The rounds compare whole files with this one, so appending the same input has to write the
  // same bytes on each run.
  const Bytes new_file = read_file(target);
  ASSERT_GT(new_file.size(), old_file.size());
  ASSERT_EQ(loaded_pages(target), kOldPages + 3u);

  std::mt19937 random(12345);
  // The measured time covers fork, exec, append and exit. If it is 50 ms, delays run from 0 to 60
  // ms, so a kill can also come after the child has finished.
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(duration * 1.2);
  std::uniform_int_distribution<long> delay(0, window.count());
  int old_seen = 0, new_seen = 0;
  for (int round = 0; round < 40; ++round) {
    write_file(target, old_file);
    const pid_t pid = start_child(target, tmpdir);
    // A failed fork gives -1, and kill(-1, SIGKILL) would signal every process this user may
    // signal.
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, SIGKILL);
    // A child that already exited stays a zombie until this call, so the kill above cannot hit a
    // reused pid. Once it is reaped, the child can no longer write to the target.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    const Bytes now = read_file(target);
    const bool is_old = now == old_file, is_new = now == new_file;
    ASSERT_TRUE(is_old || is_new) << "round " << round << ": a torn target of " << now.size()
                                  << " bytes";
    old_seen += is_old;
    new_seen += is_new;
    EXPECT_EQ(loaded_pages(target), is_old ? kOldPages : kOldPages + 3u) << "round " << round;
    remove_leftovers(dir.path(), "pages.dcx");
    // The cleanup keeps only pages.dcx and so removed this directory too; the next child's TMPDIR
    // points at it.
    ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
  }
  std::printf("kills: %d left the old file, %d the new one\n", old_seen, new_seen);
}

}  // namespace
