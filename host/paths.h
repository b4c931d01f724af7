// Files of the tool: where the executable lives, outputs that appear only when complete, and
// inputs that cannot be read more than once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "host/base/signals.h"

namespace pcxtool {

// Folder of the running executable (from /proc/self/exe), or "." when unknown.
std::string executable_dir();

// The file a name stands for, so that two spellings of one file ("./a.png", "a.png",
// "$PWD/a.png", links, hard links) are known as one: its device and inode when it exists, and
// its absolute path, normalised and with its links resolved as far as they exist.
struct FileIdentity {
  std::string path;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
};
FileIdentity file_identity(const std::string& name);

// Files by identity, each with the name it was given: one that exists matches by device and
// inode, any by its normalised path.
class FileSet {
 public:
  // The name recorded for the same file as `id`, or null.
  const std::string* find(const FileIdentity& id) const;
  void insert(const FileIdentity& id, const std::string& name);

 private:
  std::map<std::string, std::string> by_path_;
  std::map<std::pair<dev_t, ino_t>, std::string> by_inode_;
};

// An output file. A regular file (or a name not yet taken) is written under a private
// temporary name in the target's folder and renamed over the target only when complete, so a
// failed or cancelled run never leaves a partial or damaged target; the new file keeps the old
// one's permission bits (without set-id bits) and, where allowed, its owner and group.
// Anything else that can be written (a device such as /dev/null, a FIFO, a socket or terminal
// behind /dev/stdout) is never replaced: the output is gathered in memory and written straight
// through to it when complete. Folders and links to missing files are refused.
class AtomicOutput {
 public:
  AtomicOutput() = default;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  ~AtomicOutput() { discard(); }

  // Prepares the output for `target`. An existing file that may not be written is refused
  // unless `force`. False with a message (naming the target).
  bool create(const std::string& target, std::string* error, bool force = false);
  // Where the writer writes: the temporary file, or the in-memory file.
  const std::string& temp_path() const { return temp_; }
  // Puts the finished file in place, on the disk before its name changes. False with a message
  // (naming the target). With `replace` false an existing target is left alone: false, and
  // existed() tells that another writer made the file first.
  bool commit(std::string* error, bool replace = true);
  bool existed() const { return existed_; }
  void discard();

 private:
  bool commit_through(std::string* error);
  bool make_named_temp();
  bool name_unnamed();
  bool put_in_place(bool replace);

  std::string shown_;   // the target as the user named it
  std::string target_;  // the file renamed over (links resolved)
  std::string temp_;
  int temp_fd_ = -1;
  int through_fd_ = -1;   // an inherited descriptor to write to (from /dev/stdout and such)
  bool through_ = false;  // written straight through to target_ or through_fd_
  bool unnamed_ = false;  // temp_fd_ is an O_TMPFILE file, named only at commit
  bool existed_ = false;  // a commit without replacing found the target there
  TrackedTemp tracked_;
};

// The temporary name beside `target` ("<folder>/.<name>.pcxtool-XXXXXX"), with the name cut
// short when the whole would not fit the folder's name length limit.
std::string temp_name_beside(const std::string& target, const std::string& tag);

// How long an input read into memory may grow, from its first bytes (kInputHeadBytes, fewer
// when it is shorter): the largest length a file that starts so could have and still be read,
// or 0 when none could; *why gets the message for an input past it.
inline constexpr size_t kInputHeadBytes = 128;
using InputBound = std::function<uint64_t(const uint8_t* head, size_t size, std::string* why)>;

// An input that can be read several times: a regular file is used by its own name; anything
// else (a FIFO, a pipe, a terminal, "-" for standard input) is first copied into an in-memory
// file, used by its /proc/self/fd path. The copy stops, refusing the input, once it is longer
// than `bound` allows.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // False with a message (without the name) when the input cannot be read.
  bool open(const std::string& name, std::string* error, const InputBound& bound = {});
  const std::string& path() const { return path_; }
  bool staged() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace pcxtool
