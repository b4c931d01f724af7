#include "host/phase_watch.h"

#include <csignal>
#include <cstdio>

#include "host/base/signals.h"

namespace pcxtool {

namespace {

std::atomic<int64_t> last_report_ms{0};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kQuietBeforeSpinner = 300;
constexpr int64_t kGraceAfterStop = 100;
constexpr int64_t kTick = 20;

}  // namespace

void note_progress_report() { last_report_ms.store(now_ms(), std::memory_order_relaxed); }

PhaseWatch::PhaseWatch(std::string label, std::string phase, bool show, bool abandon,
                       std::string on_abandon)
    : label_(std::move(label)),
      phase_(std::move(phase)),
      on_abandon_(std::move(on_abandon)),
      show_(show),
      abandon_(abandon) {
  note_progress_report();
  try {
    thread_ = std::thread([this] { watch(); });
  } catch (...) {
    // Without a thread the step runs unwatched, as it would anyway.
  }
}

PhaseWatch::~PhaseWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PhaseWatch::watch() {
  // The signals are the main thread's to handle.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static const char kSpin[] = "|/-\\";
  int turn = 0;
  int64_t stop_seen = -1;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done_) {
    wake_.wait_for(lock, std::chrono::milliseconds(kTick));
    if (done_) break;
    const int64_t now = now_ms();
    if (abandon_ && cancel_requested()) {
      if (stop_seen < 0) stop_seen = now;
      if (now - stop_seen >= kGraceAfterStop) {
        std::fprintf(stderr, "%spcxtool: %s: %s\n", drawn_ ? "\r\033[K" : "", label_.c_str(),
                     on_abandon_.c_str());
        std::fflush(stderr);
        // A second signal ends the tool at once and removes the listed temporary files.
        const int sig = received_signal() != 0 ? received_signal() : SIGINT;
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        if (received_signal() == 0) raise(sig);
        raise(sig);
      }
    }
    if (show_ && now - last_report_ms.load(std::memory_order_relaxed) >= kQuietBeforeSpinner) {
      std::fprintf(stderr, "\r\033[K%s: %s %c", label_.c_str(), phase_.c_str(), kSpin[turn]);
      std::fflush(stderr);
      turn = (turn + 1) % 4;
      drawn_ = true;
    }
  }
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

}  // namespace pcxtool
