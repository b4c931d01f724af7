#include "host/progress_bar.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace pcxtool {

namespace {

volatile std::sig_atomic_t cancelled = 0;
bool bar_shown = false;
bool line_open = false;
long cancel_after = 0;  // 0: never
long calls = 0;
int last_permille = -1;
std::string label;

void on_sigint(int) {
  cancelled = 1;
  // A second Ctrl-C stops the tool at once.
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace

void init_progress(bool show) {
  bar_shown = show && isatty(STDERR_FILENO) == 1;
  if (const char* n = std::getenv("PCXTOOL_CANCEL_AFTER")) {
    char* end = nullptr;
    const long value = std::strtol(n, &end, 10);
    if (end != n && *end == '\0' && value > 0) cancel_after = value;
  }
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

void set_progress_label(const std::string& text) { label = text; }

bool cancel_requested() { return cancelled != 0; }

void end_progress_line() {
  if (line_open) std::fputs("\r\033[K", stderr);
  line_open = false;
  last_permille = -1;
}

bool report_progress(glib::ProgressInfo* info) {
  ++calls;
  if (cancel_after != 0 && calls >= cancel_after) cancelled = 1;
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
  return cancelled == 0;
}

}  // namespace pcxtool
