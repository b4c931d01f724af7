// The progress scope: the first report when it is made, the final one when it goes, on every
// way out but an exception, which the host's callback is not called again for.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "codec/progress.h"
#include "support/test_support.h"

namespace {

std::vector<int32_t> seen;
int32_t throw_at = 0;

bool record(glib::ProgressInfo* info) {
  seen.push_back(info->current);
  if (info->current == throw_at) throw std::runtime_error("host stops");
  return true;
}

// Runs a scope over a reported image (1000 x 1000) that leaves by `exit`.
enum class Exit { kEarly, kAfterReports, kThrown };
void run(Exit exit) {
  glib::ImageData data;
  testing_support::init_image_data(data);
  data.progress = &record;
  pcx::ProgressScope progress(data, 1000, 1000, "working...");
  ASSERT_NE(progress.interval(), 0u);
  if (exit == Exit::kEarly) return;
  EXPECT_TRUE(progress.report(5));
  if (exit == Exit::kThrown) throw_at = 6;
  progress.report(6);
}

TEST(ProgressScope, FinalReportOnEveryReturnButNotOnAnException) {
  struct Case {
    Exit exit;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {Exit::kEarly, {-1, -2}},
      {Exit::kAfterReports, {-1, 5, 6, -2}},
      {Exit::kThrown, {-1, 5, 6}},
  };
  for (const Case& c : cases) {
    seen.clear();
    throw_at = 0;
    if (c.exit == Exit::kThrown) {
      EXPECT_THROW(run(c.exit), std::runtime_error);
    } else {
      run(c.exit);
    }
    EXPECT_EQ(seen, c.expected) << static_cast<int>(c.exit);
  }
}

// An image too small to be reported gets no report at all, not even the final one.
TEST(ProgressScope, SmallImageIsNotReported) {
  seen.clear();
  throw_at = 0;
  {
    glib::ImageData data;
    testing_support::init_image_data(data);
    data.progress = &record;
    pcx::ProgressScope progress(data, 10, 10, "working...");
    EXPECT_EQ(progress.interval(), 0u);
    EXPECT_TRUE(progress.report(1));
  }
  EXPECT_TRUE(seen.empty());
}

}  // namespace
