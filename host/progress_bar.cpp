#include "host/progress_bar.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace pcxtool {

namespace {

bool bar_shown = false;
bool line_open = false;
long cancel_after = 0;  // 0: never
long calls = 0;
int last_permille = -1;
std::string label;

}  // namespace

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
  if (line_open) std::fputs("\r\033[K", stderr);
  line_open = false;
  last_permille = -1;
}

bool report_progress(glib::ProgressInfo* info) {
  ++calls;
  if (cancel_after != 0 && calls >= cancel_after) request_cancel();
  if (bar_shown && info != nullptr) {
    if (info->current == -2) {
      end_progress_line();
    } else {
      const int done =
          info->current < 0 || info->total == 0
              ? 0
              : static_cast<int>(static_cast<uint64_t>(info->current) * 1000 / info->total);
      const int permille = done > 1000 ? 1000 : done;
      if (permille != last_permille) {
        constexpr int kWidth = 30;
        char bar[kWidth + 1];
        const int filled = permille * kWidth / 1000;
        for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = '\0';
        std::fprintf(stderr, "\r%s: %s [%s] %3d%%", label.c_str(), info->message.c_str(), bar,
                     permille / 10);
        std::fflush(stderr);
        line_open = true;
        last_permille = permille;
      }
    }
  }
  return !cancel_requested();
}

}  // namespace pcxtool
