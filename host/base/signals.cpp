#include "host/base/signals.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace pcxtool {

namespace {

constexpr int kSlots = 64;

struct Slot {
  volatile std::sig_atomic_t used = 0;  // 1: a file, 2: a folder
  char path[PATH_MAX] = {};
};

Slot slots[kSlots];

// Removes what the folder open at `dir` holds, going `depth` levels into subfolders, with
// nothing but system calls that are safe in a signal handler.
void remove_contents(int dir, int depth) {
  alignas(8) char buf[4096];
  bool removed_any = false;
  while (true) {
    const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) {
      // The end of the listing. Entries removed meanwhile may have hidden others from it, so
      // it is read once more; a pass that removes nothing ends the work.
      if (n < 0 || !removed_any) return;
      removed_any = false;
      lseek(dir, 0, SEEK_SET);
      continue;
    }
    // Each entry: inode (8 bytes), offset (8), record length (2), type (1), then the name.
    for (long at = 0; at < n;) {
      uint16_t length = 0;
      std::memcpy(&length, buf + at + 16, sizeof length);
      const char* name = buf + at + 19;
      at += length;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (unlinkat(dir, name, 0) == 0) {
        removed_any = true;
        continue;
      }
      if (depth == 0) continue;
      const int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      remove_contents(sub, depth - 1);
      close(sub);
      if (unlinkat(dir, name, AT_REMOVEDIR) == 0) removed_any = true;
    }
  }
}

void remove_tree(const char* path) {
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    remove_contents(dir, 1);
    close(dir);
  }
  rmdir(path);
}

int take_slot(const std::string& path, int kind) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].used != 0) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    // The path is complete before the handler may see the slot as used.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slots[i].used = kind;
    return i;
  }
  return -1;
}

void free_slot(int slot) {
  if (slot < 0) return;
  slots[slot].used = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t cancel_flag = 0;

void remove_listed_files() {
  for (Slot& s : slots) {
    if (s.used == 1) unlink(s.path);
    if (s.used == 2) remove_tree(s.path);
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
  slot_ = take_slot(path, 1);
}

void TrackedTemp::untrack() {
  free_slot(slot_);
  slot_ = -1;
}

bool TrackedTempDir::create(const std::string& parent, const std::string& prefix) {
  remove();
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  path_ = pattern;
  slot_ = take_slot(path_, 2);
  return true;
}

void TrackedTempDir::remove() {
  if (path_.empty()) return;
  remove_tree(path_.c_str());
  free_slot(slot_);
  slot_ = -1;
  path_.clear();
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
