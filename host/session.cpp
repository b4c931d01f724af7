#include "host/session.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "host/phase_watch.h"
#include "host/progress_bar.h"
#include "platform/posix/temp_dir.h"

namespace pcxtool {

bool Session::open() {
  memory.max_pixels = o.max_pixels;
  memory.map_above_bytes = o.map_above_mib << 20;
  set_host_memory(&memory);
  init_progress(!o.quiet);
  std::string error;
  const std::string path = o.module.empty() ? default_module_path() : o.module;
  if (!module.open(path, &error)) {
    say("", error);
    return false;
  }
  return true;
}

bool Session::showing() const { return !o.quiet && isatty(STDERR_FILENO) == 1; }

bool tool_report(glib::ProgressInfo* info) {
  note_progress_report();
  // A page begins: the pages gone through before need not stay in memory.
  if (info->current == -1) page_begun();
  return report_progress(info);
}

bool rows_progress(const char* what, uint64_t done, uint64_t total) {
  glib::ProgressInfo info;
  info.message.assign(what);
  info.total = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  info.current = static_cast<int32_t>(std::min<uint64_t>(done, INT32_MAX));
  return tool_report(&info);
}

std::string refusal_message(const HostMemory& memory) {
  const std::string pixels = std::to_string(memory.refused_pixels);
  const std::string dir = platform::temp_directory();
  switch (memory.refused) {
    case Refusal::over_limit:
      return "an image of " + pixels + " pixels is over the limit of " +
             std::to_string(memory.max_pixels) + " pixels (raise it with --max-pixels)";
    case Refusal::over_budget:
      return "an image of " + pixels + " pixels would take the pages of this run to " +
             std::to_string(memory.refused_total_pixels) + " pixels, over the total limit of " +
             std::to_string(memory.max_total_pixels) + " pixels (raise it with --max-total-pixels)";
    case Refusal::no_temp_dir:
      return "cannot make a mapped pixel buffer for an image of " + pixels +
             " pixels: the folder for temporary files " + dir +
             " (TMPDIR): " + strerror(memory.refused_errno);
    case Refusal::no_space:
      return "no space in the folder for temporary files " + dir +
             " (TMPDIR) for a mapped pixel buffer of an image of " + pixels + " pixels (" +
             std::to_string((memory.refused_pixels * 4) >> 20) + " MiB)";
    case Refusal::no_memory:
    case Refusal::none:
      break;
  }
  return "not enough memory for an image of " + pixels + " pixels (try a smaller --map-above)";
}

void clear_refusal(HostMemory* memory) {
  memory->refused = Refusal::none;
  memory->refused_errno = 0;
  memory->refused_pixels = 0;
  memory->refused_total_pixels = 0;
}

}  // namespace pcxtool
