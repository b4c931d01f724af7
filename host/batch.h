// Batch mode: one output per input, the conversions run in parallel child processes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pcxtool {

struct BatchJob {
  std::string input;
  std::string output;
};

// The output of `input` in batch mode: the same stem with `extension` (".pcx"), beside the
// input or in `out_dir` when it is not empty.
std::string batch_output_name(const std::string& input, const std::string& out_dir,
                              const std::string& extension);

// The processors this process may run on (its affinity mask), at least 1.
unsigned available_processors();

// Runs `convert` for every job, up to `parallel` at a time, each in a child process forked from
// this one (the module is loaded once, before). A failure ends only its own job. A stop
// (Ctrl-C, SIGTERM, SIGHUP, or the testing aid) starts no further job, is passed on to the
// running ones and waits for them. `show_progress` draws one line for the batch on a terminal.
// Returns 0 when every job succeeded, the stop's status when stopped, else 1.
int run_batch(const std::vector<BatchJob>& jobs, unsigned parallel, bool show_progress,
              const std::function<int(const BatchJob&)>& convert);

}  // namespace pcxtool
