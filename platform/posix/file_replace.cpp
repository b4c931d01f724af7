#include "platform/posix/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gen/array.h"

namespace platform {
namespace {

constexpr size_t kCopyChunk = 1 << 16;

// A descriptor closed when the holder goes.
struct Fd {
  explicit Fd(int fd_) noexcept : fd(fd_) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now and reports whether the close succeeded (write-back errors show up here).
  bool close_checked() noexcept {
    const int result = close(fd);
    fd = -1;
    return result == 0;
  }
  int fd;
};

bool write_all(int fd, const uint8_t* bytes, size_t n) noexcept {
  while (n != 0) {
    const ssize_t done = write(fd, bytes, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// The read/write loop for descriptors that copy_file_range cannot serve.
int64_t copy_with_buffer(int from, int to) noexcept {
  uint8_t* buffer = new (std::nothrow) uint8_t[kCopyChunk];
  if (buffer == nullptr) return -1;
  int64_t total = 0;
  for (;;) {
    const ssize_t got = read(from, buffer, kCopyChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || (got > 0 && !write_all(to, buffer, static_cast<size_t>(got)))) {
      total = -1;
      break;
    }
    if (got == 0) break;
    total += got;
  }
  delete[] buffer;
  return total;
}

// The directory part of an absolute path ("/" for a file in the root).
bool directory_of(const char* path, gen::string& dir) noexcept {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  if (slash == path) return dir.assign("/");
  return dir.assign(path, static_cast<uint32_t>(slash - path));
}

}  // namespace

int64_t copy_to_end(int from, int to) noexcept {
  int64_t total = 0;
  for (;;) {
    const ssize_t done = copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (done > 0) {
      total += done;
      continue;
    }
    if (done == 0) return total;
    if (errno == EINTR) continue;
    // Nothing copied yet and the kernel cannot copy between these two: copy by hand.
    if (total == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                       errno == EOPNOTSUPP || errno == EBADF)) {
      return copy_with_buffer(from, to);
    }
    return -1;
  }
}

bool replace_with_copy(const char* source, const char* target) noexcept {
  char* resolved = realpath(target, nullptr);
  if (resolved == nullptr) return false;
  gen::string final_path(resolved);
  std::free(resolved);
  gen::string dir;
  if (final_path.length() == 0 || !directory_of(final_path.c_str(), dir)) return false;

  struct stat target_stat {};
  if (stat(final_path.c_str(), &target_stat) != 0 || !S_ISREG(target_stat.st_mode)) return false;

  Fd in(open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat source_stat {};
  if (in.fd < 0 || fstat(in.fd, &source_stat) != 0) return false;

  // ".<name>.XXXXXX" beside the target, so that the rename stays within one file system.
  const char* name = final_path.c_str() + dir.length() + (dir.length() == 1 ? 0 : 1);
  gen::string staged = ((dir + "/.") + name) + ".XXXXXX";
  const size_t expected = dir.length() + 2 + std::strlen(name) + 7;
  if (staged.length() != expected) return false;
  Fd out(mkostemp(staged.data, O_CLOEXEC));
  if (out.fd < 0) return false;

  const bool copied = copy_to_end(in.fd, out.fd) == static_cast<int64_t>(source_stat.st_size) &&
                      fchmod(out.fd, target_stat.st_mode & 07777) == 0 && fsync(out.fd) == 0;
  if (!out.close_checked() || !copied || std::rename(staged.c_str(), final_path.c_str()) != 0) {
    unlink(staged.c_str());
    return false;
  }
  // The rename is done: the new file is in place. Syncing the directory makes the new name
  // durable; should it fail there is nothing left to undo.
  Fd directory(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.fd >= 0) fsync(directory.fd);
  return true;
}

}  // namespace platform
