// What one run of the tool holds: its options, the filter module, the pixel allocator and its
// budget; and the calls into the module, the progress callbacks and the allocator's messages.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "host/base/host_memory.h"
#include "host/filters.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/paths.h"
#include "pcxfilter/array.h"

namespace pcxtool {

// The end of a call into the module: its result, or a failure already reported.
enum class ModuleCall { done, refused, failed };

struct Session {
  explicit Session(Options options) : o(std::move(options)) {}
  ~Session() { set_host_memory(nullptr); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sets up the allocator and the progress bar, and loads the module. False with the message
  // given.
  bool open();

  // Runs a call into the module, turning what it lets pass into a message about `file`
  // (ModuleCall::failed: nothing more is to be said).
  template <typename Call>
  ModuleCall guarded(const std::string& file, Call call);

  // Whether the progress bar is drawn.
  bool showing() const;

  Options o;
  HostMemory memory;
  FilterModule module;
  // Batch mode: the inputs and outputs of every job, so that no job's page files replace them.
  FileSet batch_files;
};

// The progress callback of every step: the bar, and a sign for PhaseWatch that reports come.
bool tool_report(glib::ProgressInfo* info);

// Row reports of the tool's own readers and writers, through the progress callback.
bool rows_progress(const char* what, uint64_t done, uint64_t total);

// The message for the allocator's last refusal.
std::string refusal_message(const HostMemory& memory);

// Forgets the allocator's last refusal.
void clear_refusal(HostMemory* memory);

template <typename Call>
ModuleCall Session::guarded(const std::string& file, Call call) {
  try {
    return call() ? ModuleCall::done : ModuleCall::refused;
  } catch (const gen::genlib_out_of_range& e) {
    say(file, "the filter module failed: index " + std::to_string(e.index) +
                  " out of range (size " + std::to_string(e.size) + ")");
  } catch (const gen::genlib_error&) {
    say(file, "the filter module failed");
  } catch (const std::exception& e) {
    say(file, std::string("the filter module failed: ") + e.what());
  } catch (...) {
    say(file, "the filter module failed with an unknown error");
  }
  return ModuleCall::failed;
}

}  // namespace pcxtool
