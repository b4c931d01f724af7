#include "codec/progress.h"

#include <cmath>
#include <exception>

namespace pcx {

uint32_t report_interval(bool has_progress, uint32_t width, uint32_t height) noexcept {
  const uint32_t n = width * height;  // a u32 product by definition, wrapping included
  if (!has_progress || n < 90000u) return 0;
  const double k = std::sqrt(static_cast<double>(n - 90000u)) * 0.009;
  const uint32_t steps = static_cast<uint32_t>(k);
  if (steps < 2 || width == 0) return 0;
  return (n / steps) / width;
}

ProgressReporter::ProgressReporter(const glib::ImageData& data, uint32_t width, uint32_t height,
                                   const char* message) noexcept
    : progress_(data.progress),
      interval_(report_interval(data.progress != nullptr, width, height)) {
  info_.total = height;
  info_.current = -1;
  info_.param = data.progress_param;
  info_.flag = 1;
  info_.message.assign(message);
}

void ProgressReporter::begin() {
  if (interval_ == 0) return;
  info_.current = -1;
  progress_(&info_);
}

bool ProgressReporter::report(int32_t current) {
  if (interval_ == 0) return true;
  info_.current = current;
  return progress_(&info_);
}

void ProgressReporter::end() {
  if (interval_ == 0) return;
  info_.current = -2;
  progress_(&info_);
}

ProgressScope::ProgressScope(const glib::ImageData& data, uint32_t width, uint32_t height,
                             const char* message)
    : ProgressReporter(data, width, height, message), exceptions_(std::uncaught_exceptions()) {
  begin();
}

ProgressScope::~ProgressScope() noexcept(false) {
  if (std::uncaught_exceptions() == exceptions_) end();
}

}  // namespace pcx
