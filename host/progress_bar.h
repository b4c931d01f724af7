// The progress callback: a bar on stderr when it is a terminal, and cancelling on Ctrl-C.
#pragma once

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

}  // namespace pcxtool
