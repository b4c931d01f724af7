#include "host/progress_bar.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace pcxtool {

namespace {

bool bar_shown = false;
long cancel_after = 0;  // 0: never
long calls = 0;
BarPacer pacer;
std::string label;

bool complete(int64_t current, uint64_t total) {
  return total != 0 && current >= 0 && static_cast<uint64_t>(current) >= total;
}

}  // namespace

std::string bar_frame(const std::string& label, const std::string& message, int64_t current,
                      uint64_t total) {
  const uint64_t done =
      current < 0 || total == 0 ? 0 : static_cast<uint64_t>(current) * 1000 / total;
  const int permille = done > 1000 ? 1000 : static_cast<int>(done);
  constexpr int kWidth = 30;
  char bar[kWidth + 1];
  const int filled = permille * kWidth / 1000;
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", permille / 10);
  return "\r" + label + ": " + message + " [" + bar + "] " + percent;
}

bool BarPacer::take(const std::string& frame, Clock::time_point now, bool complete) {
  if (!due(now, complete) || (open_ && frame == drawn_)) return false;
  drawn_ = frame;
  drawn_at_ = now;
  open_ = true;
  return true;
}

void init_progress(bool show) {
  bar_shown = show && isatty(STDERR_FILENO) == 1;
  if (const char* n = std::getenv("PCXTOOL_CANCEL_AFTER")) {
    char* end = nullptr;
    const long value = std::strtol(n, &end, 10);
    if (end != n && *end == '\0' && value > 0) cancel_after = value;
  }
  install_signal_handlers();
}

void set_progress_label(const std::string& text) { label = text; }

void end_progress_line() {
  if (pacer.line_open()) std::fputs("\r\033[K", stderr);
  pacer.cleared();
}

bool report_progress(glib::ProgressInfo* info) {
  ++calls;
  if (cancel_after != 0 && calls >= cancel_after) request_cancel();
  if (bar_shown && info != nullptr) {
    if (info->current == -2) {
      end_progress_line();
    } else if (const auto now = BarPacer::Clock::now();
               pacer.due(now, complete(info->current, info->total))) {
      const std::string frame = bar_frame(label, info->message.c_str(), info->current, info->total);
      if (pacer.take(frame, now, complete(info->current, info->total))) {
        std::fputs(frame.c_str(), stderr);
        std::fflush(stderr);
      }
    }
  }
  return !cancel_requested();
}

}  // namespace pcxtool
