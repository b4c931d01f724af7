// Appends that overlap: 16 processes and 16 threads append one page each to the same DCX file
// at the same moment, all through the loaded module. Every append must succeed and every page
// must be in the file exactly once, behind the old pages.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "append/id_picture.h"
#include "support/module_host.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kProcesses = 16, kThreads = 16, kOldPages = 4;

using Picture = std::vector<uint32_t>;

Picture picture_of(const glib::ImageDesc& image) {
  Picture out(size_t{image.width} * image.height);
  for (size_t p = 0; p < out.size(); ++p) {
    out[p] = testing_support::pixel_value(image.pixels[p]) & 0xFFFFFF;
  }
  return out;
}

Picture picture_of(uint32_t id) {
  glib::ImageDesc image;
  std::vector<glib::RGB32> pixels = testing_support::id_picture(id);
  image.pixels = pixels.data();
  image.width = testing_support::kIdPictureWidth;
  image.height = testing_support::kIdPictureHeight;
  return picture_of(image);
}

// One page telling `id`, as the host's list holds it (pixels kept by `keep`).
void add_id_page(glib::ImageData& data, uint32_t id, std::vector<glib::RGB32>& keep) {
  keep = testing_support::id_picture(id);
  glib::ImageDesc image;
  image.pixels = keep.data();
  image.width = testing_support::kIdPictureWidth;
  image.height = testing_support::kIdPictureHeight;
  ASSERT_TRUE(data.images.append(image));
}

TEST(AppendConcurrently, SixteenProcessesAndSixteenThreadsLoseNoPage) {
  testing_support::TempDir dir;
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  setenv("TMPDIR", tmp.c_str(), 1);
  testing_support::ModuleHost host;
  const std::string target = dir.file("pages.dcx");

  glib::PCXSave options(glib::kFormatDcx);
  options.bits_per_pixel = 24;
  {  // The old file: four pages of their own.
    glib::ImageData data;
    std::vector<std::vector<glib::RGB32>> keep(kOldPages);
    for (uint32_t i = 0; i < kOldPages; ++i) add_id_page(data, 1000 + i, keep[i]);
    ASSERT_TRUE(host.save_image_data(target.c_str(), &data, &options));
  }

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  for (uint32_t i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(ready[0], 0);
      close(ready[1]);
      const std::string id = std::to_string(i);
      execl(APPEND_MODULE_CHILD_PATH, APPEND_MODULE_CHILD_PATH, PCXFILTER_MODULE_PATH,
            target.c_str(), id.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(pid);
  }
  close(ready[0]);

  std::latch start(kThreads + 1);
  std::vector<char> results(kThreads, 0);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      glib::ImageData data;
      std::vector<glib::RGB32> keep;
      add_id_page(data, kProcesses + t, keep);
      glib::PCXSave append(glib::kFormatDcx);
      append.bits_per_pixel = 24;
      append.append_mode = 1;
      start.arrive_and_wait();
      results[t] = host.save_image_data(target.c_str(), &data, &append);
    });
  }
  close(ready[1]);  // the processes go
  start.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  for (uint32_t t = 0; t < kThreads; ++t) EXPECT_TRUE(results[t]) << "thread " << t;
  for (uint32_t i = 0; i < kProcesses; ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "process " << i << " status " << status;
  }

  glib::ImageData loaded;
  testing_support::init_image_data(loaded);
  ASSERT_TRUE(host.load_image_data(target.c_str(), &loaded));
  ASSERT_EQ(loaded.images.count, kOldPages + kProcesses + kThreads);
  for (uint32_t i = 0; i < kOldPages; ++i) {
    EXPECT_EQ(picture_of(loaded.images.data[i]), picture_of(1000 + i)) << "old page " << i;
  }
  std::map<Picture, uint32_t> wanted;
  for (uint32_t id = 0; id < kProcesses + kThreads; ++id) wanted[picture_of(id)] = id;
  std::map<uint32_t, int> seen;
  for (uint32_t i = kOldPages; i < loaded.images.count; ++i) {
    const auto found = wanted.find(picture_of(loaded.images.data[i]));
    ASSERT_NE(found, wanted.end()) << "page " << i << " is none of the appended ones";
    ++seen[found->second];
  }
  for (uint32_t id = 0; id < kProcesses + kThreads; ++id) {
    EXPECT_EQ(seen[id], 1) << (id < kProcesses ? "process " : "thread ")
                           << (id < kProcesses ? id : id - kProcesses);
  }
  testing_support::TestAllocator::release_all();
  struct stat st {};
  EXPECT_EQ(stat((tmp + "/.").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u) << "temporary folders left behind";
  unsetenv("TMPDIR");
}

}  // namespace
