#include "host/tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/commands.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/session.h"

namespace pcxtool {

namespace {

// What the tool printed on standard output (info, --help, --version) must have arrived: a full
// disk or a closed pipe there is a failure, not a success.
int checked_stdout(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int e = errno;
  std::fprintf(stderr, "pcxtool: cannot write to standard output: %s\n", std::strerror(e));
  return status == kExitOk ? kExitFailed : status;
}

// The command's function, with the module loaded.
int run_session(Session& s) {
  if (!s.open()) return kExitFailed;
  const Options& o = s.o;
  if (o.command == "info") return run_info(s);
  if (o.command == "append") return run_append(s);
  if (o.command == "extract") return run_extract(s);
  if (o.output.empty() && (!o.to.empty() || !o.out_dir.empty())) return run_batch_convert(s);
  return run_convert(s);
}

int run_command(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(usage_text().c_str(), stderr);
    return kExitUsage;
  }
  Options o;
  // Options may come before the command as well as after it: the command is the first word
  // that is not an option or an option's value.
  if (const int status = parse_options(argc, argv, &o); status != kGoOn) return status;
  if (o.files.empty()) return usage_error("no command (info, convert, append or extract)");
  const std::string first = o.files.front();
  if (command_bit(first) == 0) {
    return usage_error("unknown command '" + first + "' (info, convert, append or extract)");
  }
  o.files.erase(o.files.begin());
  o.command = first;
  if (const int status = check_options(o); status != kGoOn) return status;
  Session session(std::move(o));
  return run_session(session);
}

}  // namespace

int run(int argc, char** argv) { return checked_stdout(run_command(argc, argv)); }

}  // namespace pcxtool
