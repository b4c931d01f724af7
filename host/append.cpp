#include "host/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/base/signals.h"
#include "host/destination.h"
#include "host/file_facts.h"
#include "host/inputs.h"
#include "host/leftovers.h"
#include "host/output.h"
#include "host/phase_watch.h"
#include "host/progress_bar.h"
#include "platform/posix/temp_dir.h"

namespace pcxtool {

namespace {

// Sets an environment variable while alive, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Whether pages may be added to the existing file `target` (whose status is `st`); says why
// not. Also clears stale temporary files of earlier appends there.
int check_append_target(Session& s, const std::string& target, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    say(target, S_ISDIR(st.st_mode) ? "is a folder; pages can only be added to a file"
                                    : "is not a regular file; pages can only be added to one");
    return kExitFailed;
  }
  // Refused as writing over it would be: its owner made it read-only.
  if (!s.o.force && access(target.c_str(), W_OK) != 0) {
    say(target, std::string("cannot add pages: ") + strerror(errno) +
                    " (the file is read-only; --force adds them all the same)");
    return kExitFailed;
  }
  FileFacts facts;
  std::string error;
  if (!probe_file(s, target, target, &facts, &error)) {
    if (!error.empty()) say(target, error + "; cannot add pages to it");
    return kExitFailed;
  }
  if (facts.kind != Format::pcx && facts.kind != Format::dcx) {
    say(target, "is a " + facts.format + " file; pages can only be added to a PCX or DCX file");
    return kExitFailed;
  }
  // The module builds the new file in a folder of its own there.
  const std::string tmp = platform::temp_directory();
  const std::string problem = temp_dir_problem(tmp);
  if (!problem.empty()) {
    say(target, "cannot add pages: the folder for temporary files " + tmp + " (TMPDIR) " + problem);
    return kExitFailed;
  }
  remove_stale_append_files(target, tmp);
  return kExitOk;
}

// A missing target becomes a new DCX file of the pages. With *existed set, another run made
// the file meanwhile and nothing was said or written.
int create_target(Session& s, const std::string& target, Pages& pages, bool* existed) {
  Destination dest;
  dest.kind = OutKind::dcx;
  dest.name = target;
  return save_new(s, dest, OutKind::dcx, pages.picked, pages.picked_alpha, existed);
}

// A target that another run made meanwhile takes the pages like any other.
int check_made_target(Session& s, const std::string& target) {
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) {
    say(target, std::string("cannot add pages: ") + strerror(errno));
    return kExitFailed;
  }
  return check_append_target(s, target, st);
}

// Why the module added no pages, for a target that is unchanged.
std::string append_failure(const std::string& target, const std::string& tmp,
                           const glib::ImageData& picked, uint32_t bits) {
  if (access(target.c_str(), W_OK) != 0) return "the file is not writable";
  const std::string dir = folder_of(target);
  struct stat now {};
  const uint64_t old_size = stat(target.c_str(), &now) == 0 ? uint64_t(now.st_size) : 0;
  return save_failure(
      picked, bits,
      {{tmp, "the folder for temporary files " + tmp + " (TMPDIR)"}, {dir, "the folder " + dir}},
      old_size);
}

// The module's append of the pages to `target`, and what its result says happened.
int append_pages(Session& s, const std::string& target, glib::ImageData& picked) {
  glib::PCXSave save = save_options(s.o, true, output_depth(s.o, picked));
  save.append_mode = 1;
  // The module works in a private folder of ours, so that a second signal, which ends the tool
  // at once, removes its files too.
  const std::string tmp = platform::temp_directory();
  TrackedTempDir work;
  if (!work.create(tmp, "pcxtool-")) {
    say(target, "cannot add pages: the folder for temporary files " + tmp +
                    " (TMPDIR): " + strerror(errno));
    return kExitFailed;
  }
  set_progress_label(target);
  ModuleCall call = ModuleCall::failed;
  {
    ScopedEnv env("TMPDIR", work.path());
    // Not abandoned: the module replaces the target itself at the end, and its result says
    // whether it did.
    PhaseWatch watch(target, "adding pages...", s.showing(), false);
    call =
        s.guarded(target, [&] { return s.module.save_image_data(target.c_str(), &picked, &save); });
  }
  work.remove();
  end_progress_line();
  if (call == ModuleCall::failed) return kExitFailed;
  const bool ok = call == ModuleCall::done;
  // The module's result says what happened to the file, whenever the stop came.
  if (ok && cancel_requested()) {
    say(target, "cancelled too late; the pages were added");
    return kExitOk;
  }
  if (cancel_requested()) {
    say(target, "cancelled; the file is unchanged");
    return cancel_status();
  }
  if (!ok) {
    say(target, "cannot add the pages (" +
                    append_failure(target, tmp, picked, save.bits_per_pixel) +
                    "); the file is unchanged");
    return kExitFailed;
  }
  return kExitOk;
}

// A DCX file under a name that does not say so (a.pcx) is told of in one line, as other
// programs that go by the name may not read it.
int note_dcx_name(Session& s, const std::string& target, int status) {
  if (status != kExitOk || s.o.quiet) return status;
  const size_t dot = target.rfind('.');
  std::string ext = dot == std::string::npos ? "" : target.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".dcx") return status;
  FileFacts facts;
  std::string error;
  if (probe_file(s, target, target, &facts, &error) && facts.kind == Format::dcx) {
    say("", target + " is now a DCX file of " + std::to_string(facts.pages) + " " +
                plural(facts.pages, "page", "pages"));
  }
  return status;
}

}  // namespace

int run_append(Session& s) {
  if (s.o.files.size() < 2) return usage_error("append needs a target and at least one input");
  const std::string target = s.o.files[0];
  const std::vector<std::string> inputs(s.o.files.begin() + 1, s.o.files.end());
  struct stat st {};
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists) {
    if (const int rc = check_append_target(s, target, st); rc != kExitOk) return rc;
  }
  Pages pages;
  const Outcome r = gather(s, inputs, pcx_limits(output_bits(s.o)), false, &pages);
  if (r == Outcome::cancelled) return cancel_status();
  if (r == Outcome::failed) return kExitFailed;
  if (!exists) {
    bool existed = false;
    const int rc = create_target(s, target, pages, &existed);
    if (!existed) return note_dcx_name(s, target, rc);
    if (const int check = check_made_target(s, target); check != kExitOk) return check;
  }
  return note_dcx_name(s, target, append_pages(s, target, pages.picked));
}

}  // namespace pcxtool
