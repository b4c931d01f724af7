// The progress callback: a bar on stderr when it is a terminal, and cancelling on Ctrl-C.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "host/base/signals.h"
#include "pcxfilter/records.h"

namespace pcxtool {

// Shows the bar (only when `show` and stderr is a terminal), installs the signal handlers and
// reads the testing aid PCXTOOL_CANCEL_AFTER=N (cancel from the N-th progress call on).
void init_progress(bool show);

// What the bar names while the module works, e.g. "in.dcx".
void set_progress_label(const std::string& label);

// The progress callback handed to the module: draws the bar; false once a cancel is asked for.
bool report_progress(glib::ProgressInfo* info);

// Clears a bar line left on the terminal.
void end_progress_line();

// One frame of the bar: "\r<label>: <message> [#####.....]  42%". `current` below 0 or a
// `total` of 0 show 0 %.
std::string bar_frame(const std::string& label, const std::string& message, int64_t current,
                      uint64_t total);

// Which frames reach the terminal: one whose text differs from the frame on the line, and no
// sooner than kInterval after the last one drawn, so that a page of many rows costs a few
// writes a second rather than one a row. The first frame of a line, and one that completes
// the bar, show at once.
class BarPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(100);

  // Whether a frame may be drawn at `now` (checked before the frame is made).
  bool due(Clock::time_point now, bool complete = false) const {
    return complete || !open_ || now - drawn_at_ >= kInterval;
  }
  // Whether to draw `frame` at `now`; when true, it is taken as the frame on the line.
  // `complete`: the frame shows the step done.
  bool take(const std::string& frame, Clock::time_point now, bool complete = false);
  // The line was cleared: the next frame shows at once.
  void cleared() { open_ = false; }
  bool line_open() const { return open_; }

 private:
  std::string drawn_;
  Clock::time_point drawn_at_{};
  bool open_ = false;
};

}  // namespace pcxtool
