// Progress pacing and reporting, shared by the loader and the page writer.
//
// An image of N = width x height pixels (a u32 product) is reported about
// k = trunc(sqrt(N - 90000) * 0.009) times: the interval is (N / k) / width rows. Images below
// 90,000 pixels, or with k below 2 (up to 139,382 pixels), and hosts without a progress
// callback get no reports at all.
#pragma once

#include <cstdint>

#include "pcxfilter/records.h"

namespace pcx {

// Rows between two reports, or 0 when the image is not reported.
uint32_t report_interval(bool has_progress, uint32_t width, uint32_t height) noexcept;

// One image's progress record and the host callback. Reports only when the interval is not 0.
class ProgressReporter {
 public:
  ProgressReporter(const glib::ImageData& data, uint32_t width, uint32_t height,
                   const char* message) noexcept;

  uint32_t interval() const noexcept { return interval_; }
  // The first report (current -1); its result is ignored.
  void begin();
  // An in-between report with `current`; false when the host asks to cancel.
  bool report(int32_t current);
  // The final report (current -2); its result is ignored.
  void end();

  const glib::ProgressInfo& info() const noexcept { return info_; }

 private:
  glib::ProgressFn progress_;
  uint32_t interval_;
  glib::ProgressInfo info_;
};

// One image's reports from the first to the final one: begin() when the scope is made, end()
// when it goes, on every return. Not while an exception passes through: the host's callback
// may be what threw, and it is not called again (the exception reaches the host). end() may
// throw from the host's callback, so the destructor lets it pass.
class ProgressScope : public ProgressReporter {
 public:
  ProgressScope(const glib::ImageData& data, uint32_t width, uint32_t height, const char* message);
  ~ProgressScope() noexcept(false);
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  int exceptions_;  // uncaught at the start
};

}  // namespace pcx
