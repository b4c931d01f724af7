#include "host/signals.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace pcxtool {

namespace {

constexpr int kSlots = 64;

struct Slot {
  volatile std::sig_atomic_t used = 0;
  char path[PATH_MAX] = {};
};

Slot slots[kSlots];
volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t cancel_flag = 0;

void remove_listed_files() {
  for (Slot& s : slots) {
    if (s.used != 0) unlink(s.path);
  }
}

void on_signal(int sig) {
  if (first_signal != 0) {
    // A second signal: stop now, leaving none of the tool's own files behind.
    remove_listed_files();
    _exit(128 + sig);
  }
  first_signal = sig;
  cancel_flag = 1;
}

}  // namespace

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // While the handler runs for one of them, the others wait, so that the "second signal" test
  // in the handler never races with itself.
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int received_signal() { return first_signal; }

void request_cancel() { cancel_flag = 1; }

bool cancel_requested() { return cancel_flag != 0; }

int cancel_status() { return first_signal != 0 ? 128 + first_signal : 130; }

void TrackedTemp::track(const std::string& path) {
  untrack();
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].used != 0) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    // The path is complete before the handler may see the slot as used.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slots[i].used = 1;
    slot_ = i;
    return;
  }
}

void TrackedTemp::untrack() {
  if (slot_ < 0) return;
  slots[slot_].used = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot_ = -1;
}

namespace {
sigset_t held_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

SignalHold::SignalHold() {
  const sigset_t set = held_signals();
  sigprocmask(SIG_BLOCK, &set, &old_);
}

SignalHold::~SignalHold() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace pcxtool
