// An exclusive advisory lock on a file that writers replace by renaming a new file over it.
//
// Writers that read a file, build its successor aside and rename that over it lose each
// other's work when they overlap: the last rename wins. Holding this lock from the first read
// until the rename makes them queue. The lock is an flock(2) on the file itself, so nothing is
// left beside it. Because the file is replaced, a writer that waited may end up holding the
// lock of the old file, which no longer has the name; after getting the lock it checks that
// the path still names the locked file and, if not, starts over on the file that is there now.
#pragma once

#include <chrono>
#include <cstdio>

namespace platform {

class ReplaceLock {
 public:
  ReplaceLock() noexcept = default;
  ~ReplaceLock() { release(); }
  ReplaceLock(const ReplaceLock&) = delete;
  ReplaceLock& operator=(const ReplaceLock&) = delete;

  // Opens the regular file at `path` for reading and locks it, waiting up to `wait` while
  // another holder has it. True once the lock is held on the file that `path` names. False,
  // holding nothing, when the file cannot be opened, is not a regular file, the lock cannot
  // be taken, or `wait` runs out (errno is then EWOULDBLOCK). Where an exclusive lock needs a
  // descriptor open for writing (NFS), the file is opened for reading and writing.
  bool acquire(const char* path, std::chrono::milliseconds wait) noexcept;

  // A new stream ("rb") reading the locked file from its start, or null. Closing the stream
  // keeps the lock.
  std::FILE* open_stream() const noexcept;

  // Gives the lock up (closing the descriptor that holds it).
  void release() noexcept;

  bool held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
