// Loading through the real boundary: a host dlopens the module and calls LoadImageData with its
// own allocator and progress callback, including callbacks that throw.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/load_fixtures.h"
#include "support/module_host.h"
#include "support/test_support.h"

namespace {

using load_fixtures::Bytes;
using load_fixtures::Page;
using testing_support::TestAllocator;

// What the host throws from its callbacks; it must come back out of LoadImageData intact.
struct HostAbort {
  int code;
};

struct HostProgress {
  static inline std::vector<int32_t> currents;
  static inline int throw_at = 0;  // current at which to throw (0: never)
  static inline bool cancel = false;
  static bool callback(glib::ProgressInfo* info) {
    currents.push_back(info->current);
    if (throw_at != 0 && info->current == throw_at) throw HostAbort{throw_at};
    return !(cancel && info->current > 0);
  }
};

glib::RGB32* throwing_alloc(uint32_t) { throw HostAbort{-7}; }

Bytes white_1bit(uint16_t w, uint16_t h) {
  const Page p{.width = w, .height = h, .bits = 1};
  return load_fixtures::page(p, std::vector<Bytes>(h, Bytes((w + 7) / 8, 0xFF)));
}

class LoadBoundary : public testing::Test {
 protected:
  void SetUp() override {
    TestAllocator::reset();
    HostProgress::currents.clear();
    HostProgress::throw_at = 0;
    HostProgress::cancel = false;
    testing_support::init_image_data(data_);
  }
  void TearDown() override {
    EXPECT_TRUE(TestAllocator::check_guards());
    TestAllocator::release_all();
  }
  std::string write(const std::string& name, const Bytes& bytes) {
    testing_support::write_file(dir_.file(name), bytes);
    return dir_.file(name);
  }
  bool load(const std::string& path) { return host_.load_image_data(path.c_str(), &data_); }

  testing_support::ModuleHost host_;
  testing_support::TempDir dir_;
  glib::ImageData data_;
};

TEST_F(LoadBoundary, LoadsADcxIntoTheHostsList) {
  const Page rgb{.width = 2, .height = 1, .bits = 8, .planes = 3, .hdpi = 300, .vdpi = 150};
  const std::string path = write(
      "two.dcx",
      load_fixtures::dcx_file({white_1bit(9, 2), load_fixtures::page(rgb, {{1, 2, 3, 4, 5, 6}})}));
  ASSERT_TRUE(load(path));
  ASSERT_EQ(data_.images.count, 2u);
  EXPECT_EQ(TestAllocator::calls, 2u);
  const glib::ImageDesc& first = data_.images.at(0);
  EXPECT_EQ(first.width, 9u);
  EXPECT_EQ(first.height, 2u);
  for (int i = 0; i < 18; ++i) EXPECT_EQ(testing_support::pixel_value(first.pixels[i]), 0xFFFFFFu);
  const glib::ImageDesc& second = data_.images.at(1);
  EXPECT_EQ(second.x_resolution, 300.0);
  EXPECT_EQ(second.y_resolution, 150.0);
  EXPECT_EQ(second.owns_pixels, 0);
  EXPECT_EQ(second.tag, 10u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(second.pixels);
  EXPECT_EQ(Bytes(bytes, bytes + 8), (Bytes{5, 3, 1, 0, 6, 4, 2, 0}));
}

TEST_F(LoadBoundary, ProgressAndCancel) {
  const std::string path = write("big.pcx", white_1bit(640, 480));
  data_.progress = &HostProgress::callback;
  ASSERT_TRUE(load(path));
  EXPECT_EQ(HostProgress::currents, (std::vector<int32_t>{-1, 120, 240, 360, 480, -2}));
  HostProgress::currents.clear();
  HostProgress::cancel = true;
  EXPECT_FALSE(load(path));
  EXPECT_EQ(HostProgress::currents, (std::vector<int32_t>{-1, 120, -2}));
  EXPECT_EQ(data_.images.count, 1u);
}

TEST_F(LoadBoundary, ExceptionsFromCallbacksReachTheHost) {
  const std::string path =
      write("pages.dcx", load_fixtures::dcx_file({white_1bit(8, 8), white_1bit(640, 480)}));
  data_.progress = &HostProgress::callback;
  HostProgress::throw_at = 240;
  try {
    load(path);
    ADD_FAILURE() << "no exception";
  } catch (const HostAbort& e) {
    EXPECT_EQ(e.code, 240);
  }
  EXPECT_EQ(data_.images.count, 1u);
  EXPECT_EQ(HostProgress::currents, (std::vector<int32_t>{-1, 120, 240}));

  data_.alloc_pixels = &throwing_alloc;
  try {
    load(path);
    ADD_FAILURE() << "no exception";
  } catch (const HostAbort& e) {
    EXPECT_EQ(e.code, -7);
  }
  EXPECT_EQ(data_.images.count, 1u);
}

TEST_F(LoadBoundary, FailuresGiveFalse) {
  EXPECT_FALSE(load(dir_.file("missing.pcx")));
  EXPECT_FALSE(host_.load_image_data(nullptr, &data_));
  EXPECT_FALSE(load(write("short.pcx", {10, 5, 1})));
  Bytes hostile = white_1bit(8, 8);
  hostile[4] = 5;  // Xmin 5, Xmax 7: fine; Xmax 0 then wraps the window
  hostile[8] = 0;
  EXPECT_FALSE(load(write("wrapped.pcx", hostile)));
  EXPECT_EQ(TestAllocator::calls, 0u);
  EXPECT_EQ(data_.images.count, 0u);
}

}  // namespace
