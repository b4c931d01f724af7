// Files of the tool: where the executable lives, and outputs that appear only when complete.
#pragma once

#include <string>

namespace pcxtool {

// Folder of the running executable (from /proc/self/exe), or "." when unknown.
std::string executable_dir();

// An output file written under a private temporary name in the target's folder and renamed
// over the target only when complete, so a failed or cancelled run never leaves a partial or
// damaged target. The temporary file is removed unless commit() succeeds.
class AtomicOutput {
 public:
  AtomicOutput() = default;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  ~AtomicOutput() { discard(); }

  // Creates the temporary file next to `target`. False with a message (naming the target).
  bool create(const std::string& target, std::string* error);
  const std::string& temp_path() const { return temp_; }
  // Gives the file the target's permissions (or the usual ones for a new file) and renames it
  // over the target.
  bool commit(std::string* error);
  void discard();

 private:
  std::string target_;
  std::string temp_;
};

}  // namespace pcxtool
