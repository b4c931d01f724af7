#include "host/batch.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

#include "host/base/signals.h"
#include "host/messages.h"
#include "host/progress_bar.h"

namespace pcxtool {

std::string batch_output_name(const std::string& input, const std::string& out_dir,
                              const std::string& extension) {
  const size_t slash = input.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : input.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  if (out_dir.empty()) return folder + base + extension;
  return out_dir + (out_dir.back() == '/' ? "" : "/") + base + extension;
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

namespace {

void draw(bool show, size_t done, size_t total, size_t failed) {
  if (!show) return;
  std::fprintf(stderr, "\r\033[Kbatch: %zu of %zu files%s", done, total,
               failed == 0 ? "" : (", " + std::to_string(failed) + " failed").c_str());
  std::fflush(stderr);
}

// Where a batch stands: the jobs started and not yet ended, by process, and the counts.
struct BatchState {
  std::map<pid_t, size_t> running;
  size_t next = 0;
  size_t done = 0;
  size_t failed = 0;
  bool passed_on = false;
  int stop_status = 0;
};

// Starts jobs until `parallel` run, unless a stop was asked for.
void start_jobs(const std::vector<BatchJob>& jobs, unsigned parallel,
                const std::function<int(const BatchJob&)>& convert, BatchState* b) {
  while (!cancel_requested() && b->next < jobs.size() && b->running.size() < parallel) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // The child converts one file, quietly: the batch has one line of its own.
      init_progress(false);
      const int status = convert(jobs[b->next]);
      std::fflush(nullptr);
      _exit(status);
    }
    if (pid < 0) {
      end_progress_line();
      std::fprintf(stderr, "\r\033[Kpcxtool: %s: cannot start a process: %s\n",
                   jobs[b->next].input.c_str(), std::strerror(errno));
      ++b->failed;
      ++b->done;
      ++b->next;
      continue;
    }
    b->running.emplace(pid, b->next++);
  }
}

// Counts the end of the job of a process with its wait status.
void job_ended(const std::vector<BatchJob>& jobs, size_t index, int status, BatchState* b) {
  ++b->done;
  if (WIFSIGNALED(status) && !cancel_requested()) {
    // Killed from outside (the out-of-memory killer, a crash): that file failed, and says so.
    end_progress_line();
    const int sig = WTERMSIG(status);
    std::fprintf(stderr, "\r\033[Kpcxtool: %s: the conversion was ended by signal %d (%s)\n",
                 jobs[index].input.c_str(), sig, strsignal(sig));
    ++b->failed;
    return;
  }
  const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : kExitFailed;
  if (code >= 128) {
    b->stop_status = code;
  } else if (code != kExitOk) {
    ++b->failed;
  }
}

}  // namespace

int run_batch(const std::vector<BatchJob>& jobs, unsigned parallel, bool show_progress,
              const std::function<int(const BatchJob&)>& convert) {
  const bool show = show_progress && isatty(STDERR_FILENO) == 1;
  if (parallel == 0) parallel = 1;
  BatchState b;
  draw(show, 0, jobs.size(), 0);
  while (b.next < jobs.size() || !b.running.empty()) {
    start_jobs(jobs, parallel, convert, &b);
    if (cancel_requested() && !b.passed_on) {
      // The stop goes on to the running jobs (Ctrl-C at a terminal reached them already; for
      // them this one is the second, which ends them at once without leaving their files).
      b.passed_on = true;
      const int sig = received_signal() != 0 ? received_signal() : SIGINT;
      for (const auto& [pid, index] : b.running) kill(pid, sig);
    }
    if (b.running.empty()) break;
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const auto it = b.running.find(pid);
    if (it == b.running.end()) continue;
    const size_t index = it->second;
    b.running.erase(it);
    job_ended(jobs, index, status, &b);
    draw(show, b.done, jobs.size(), b.failed);
  }
  if (show) std::fputs("\r\033[K", stderr);
  if (cancel_requested() || b.stop_status != 0) {
    return cancel_requested() ? cancel_status() : b.stop_status;
  }
  return b.failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace pcxtool
