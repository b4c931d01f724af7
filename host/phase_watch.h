// Steps the tool cannot interrupt at once or that report no progress: the module's colour
// reduction (it takes no callback), and the PNG library's reading and writing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace pcxtool {

// Notes that a progress report came, so that a PhaseWatch keeps quiet while reports come.
void note_progress_report();

// While alive, a thread of its own watches the step:
// - when `show` and no progress report came for 0.3 s, it shows `label: phase` with a
//   spinner, so that a bar is never left frozen;
// - when `abandon` and a stop was asked for but the step has not returned within 0.1 s, it
//   prints `label: on_abandon` and ends the tool with the stop's status, the second-signal
//   way: every temporary file still listed goes. Only for steps whose output is written aside,
//   where nothing is lost by stopping in the middle.
class PhaseWatch {
 public:
  PhaseWatch(std::string label, std::string phase, bool show, bool abandon,
             std::string on_abandon = "cancelled; nothing was written");
  ~PhaseWatch();
  PhaseWatch(const PhaseWatch&) = delete;
  PhaseWatch& operator=(const PhaseWatch&) = delete;

 private:
  void watch();

  std::string label_;
  std::string phase_;
  std::string on_abandon_;
  bool show_;
  bool abandon_;
  bool done_ = false;
  bool drawn_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace pcxtool
