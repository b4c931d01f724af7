#include "platform/posix/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform {
namespace {

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool ReplaceLock::acquire(const char* path, std::chrono::milliseconds wait) noexcept {
  using Clock = std::chrono::steady_clock;
  release();
  const Clock::time_point deadline = Clock::now() + wait;
  // Polled with LOCK_NB, so that the wait has a bound; the pause grows to a few milliseconds.
  std::chrono::microseconds pause{500};
  constexpr std::chrono::microseconds kLongestPause{20000};
  for (;;) {
    // O_NONBLOCK: a FIFO at the path must not block the open; it is refused below.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat locked {};
    if (fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode)) {
      close(fd);
      return false;
    }
    bool writable = false;
    for (;;) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      const int error = errno;
      if (error == EBADF && !writable) {
        // NFS emulates flock with a lock of the whole file that, exclusive, needs a
        // descriptor open for writing. Opening one writes nothing.
        const int rw = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat rw_stat {};
        if (rw >= 0 && fstat(rw, &rw_stat) == 0 && same_file(rw_stat, locked)) {
          close(fd);
          fd = rw;
          writable = true;
          continue;
        }
        if (rw >= 0) close(rw);
      }
      const Clock::time_point now = Clock::now();
      if (error != EWOULDBLOCK || now >= deadline) {
        close(fd);
        errno = error;
        return false;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, kLongestPause);
    }
    // Locked; but the holder before us may have renamed a new file over this one.
    struct stat named {};
    if (stat(path, &named) == 0 && same_file(named, locked)) {
      fd_ = fd;
      return true;
    }
    close(fd);
    if (Clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
  }
}

std::FILE* ReplaceLock::open_stream() const noexcept {
  if (fd_ < 0) return nullptr;
  // A descriptor of its own on the same open file: closing the stream leaves the lock.
  const int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) close(fd);
  return stream;
}

void ReplaceLock::release() noexcept {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace platform
