// Ctrl-C, SIGTERM and SIGHUP, and the tool's own temporary files.
//
// The first of these signals asks the work in progress to stop: progress reports return false
// and the tool's own loops look at cancel_requested(), so that every step unwinds and removes
// what it made. A second signal ends the tool at once: the handler removes every temporary file
// still listed in a fixed table (unlink is safe in a signal handler) and exits with 128 + the
// signal.
#pragma once

#include <signal.h>

#include <string>

namespace pcxtool {

// Installs the handler for SIGINT, SIGTERM and SIGHUP.
void install_signal_handlers();

// The first signal received, or 0.
int received_signal();

// Asks the work in progress to stop as a signal would, without one (the testing aid).
void request_cancel();

// True once a stop was asked for.
bool cancel_requested();

// The exit status of a stopped run: 128 + the signal, or 130 when no signal came.
int cancel_status();

// A temporary file listed for removal at a second signal while the object lives. Listing
// fails quietly when the table is full or the path too long; the file is then removed only on
// the normal paths.
class TrackedTemp {
 public:
  TrackedTemp() = default;
  explicit TrackedTemp(const std::string& path) { track(path); }
  TrackedTemp(const TrackedTemp&) = delete;
  TrackedTemp& operator=(const TrackedTemp&) = delete;
  ~TrackedTemp() { untrack(); }
  void track(const std::string& path);
  // Takes the path off the table (after a rename or an unlink).
  void untrack();

 private:
  int slot_ = -1;
};

// A private folder for temporary files (mode 0700, made with mkdtemp in `parent`), removed with
// everything in it, two levels deep, when the object goes or at a second signal. The module's
// appends are pointed at one, so that their files go too when the tool must stop at once.
class TrackedTempDir {
 public:
  TrackedTempDir() = default;
  TrackedTempDir(const TrackedTempDir&) = delete;
  TrackedTempDir& operator=(const TrackedTempDir&) = delete;
  ~TrackedTempDir() { remove(); }
  // False with errno set when the folder cannot be made.
  bool create(const std::string& parent, const std::string& prefix);
  const std::string& path() const { return path_; }
  void remove();

 private:
  std::string path_;
  int slot_ = -1;
};

// Holds SIGINT, SIGTERM and SIGHUP back while alive, so that a group of renames that puts
// finished files in place is never cut in the middle; a signal that came meanwhile is handled
// when the object goes.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t old_;
};

}  // namespace pcxtool
