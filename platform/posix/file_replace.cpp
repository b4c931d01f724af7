#include "platform/posix/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "pcxfilter/array.h"

namespace platform {
namespace {

constexpr size_t kCopyChunk = 1 << 16;

// The staged copy beside a target, made by mkostemp.
constexpr char kStagedName[] = "/.pcxappend-XXXXXX";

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

// Copies from the current position of `from` to its end, for descriptors that the kernel
// cannot copy between.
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

int64_t kernel_copy(int in, int64_t& in_off, int out, int64_t& out_off, uint64_t limit,
                    bool write_back) noexcept {
  // Copied in steps, so that write-back of one step overlaps the copy of the next.
  constexpr uint64_t kStep = uint64_t{8} << 20;
  uint64_t done = 0;
  while (done < limit) {
    const size_t ask = static_cast<size_t>(std::min(limit - done, kStep));
    off_t from = static_cast<off_t>(in_off);
    off_t to = static_cast<off_t>(out_off);
    const ssize_t n = copy_file_range(in, &from, out, &to, ask, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                               errno == EOPNOTSUPP || errno == EBADF;
      return done == 0 && unsupported ? kCopyUnsupported : kCopyFailed;
    }
    if (n == 0) break;
    if (write_back) sync_file_range(out, out_off, n, SYNC_FILE_RANGE_WRITE);
    in_off += n;
    out_off += n;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

namespace {

// The file to replace: `target` with its links resolved (a link stays a link; the file it
// names is replaced), its directory, and its status. False unless it is an existing regular
// file.
bool resolve_target(const char* target, gen::string& final_path, gen::string& dir,
                    struct stat& target_stat) noexcept {
  char* resolved = realpath(target, nullptr);
  if (resolved == nullptr) return false;
  const bool kept = final_path.assign(resolved);
  std::free(resolved);
  if (!kept || final_path.length() == 0 || !directory_of(final_path.c_str(), dir)) return false;
  return stat(final_path.c_str(), &target_stat) == 0 && S_ISREG(target_stat.st_mode);
}

// Gives the open file `fd` the owner, group and permission bits of the file it replaces. The
// set-user-id, set-group-id and sticky bits are not carried over: they were granted to the
// old content. Without the right to give the file away (not root), the file stays ours, with
// the old group where we belong to it; root must succeed, or a user's file would become
// root's.
bool adopt_owner_and_mode(int fd, const struct stat& target_stat) noexcept {
  struct stat own {};
  if (fstat(fd, &own) != 0) return false;
  if (own.st_uid != target_stat.st_uid || own.st_gid != target_stat.st_gid) {
    if (fchown(fd, target_stat.st_uid, target_stat.st_gid) != 0) {
      if ((errno != EPERM && errno != EINVAL) || geteuid() == 0) return false;
      if (own.st_gid != target_stat.st_gid) {
        (void)fchown(fd, static_cast<uid_t>(-1), target_stat.st_gid);
      }
    }
  }
  return fchmod(fd, target_stat.st_mode & 0777) == 0;
}

// Makes the rename of a new name in `dir` durable. The rename is done when this runs; a
// failure here leaves nothing to undo.
void sync_directory(const gen::string& dir) noexcept {
  Fd directory(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.fd >= 0) fsync(directory.fd);
}

}  // namespace

int64_t copy_file_data(int in, int64_t& in_off, int out, int64_t& out_off, uint64_t limit,
                       bool write_back) noexcept {
  const int64_t page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  if ((in_off - out_off) % page == 0) {
    return kernel_copy(in, in_off, out, out_off, limit, write_back);
  }
  constexpr size_t kBuffer = size_t{1} << 20;
  constexpr int64_t kWriteBackStep = int64_t{8} << 20;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBuffer]);
  if (buffer == nullptr) return kernel_copy(in, in_off, out, out_off, limit, write_back);
  uint64_t done = 0;
  int64_t unsynced = out_off;
  while (done < limit) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(limit - done, kBuffer));
    const ssize_t got = pread(in, buffer.get(), ask, in_off);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done == 0 && errno == ESPIPE ? kCopyUnsupported : kCopyFailed;
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = pwrite(out, buffer.get() + put, static_cast<size_t>(got - put), out_off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ESPIPE && done == 0 && put == 0) return kCopyUnsupported;
      if (n <= 0) return kCopyFailed;
      put += n;
      out_off += n;
    }
    in_off += got;
    done += static_cast<uint64_t>(got);
    if (write_back && out_off - unsynced >= kWriteBackStep) {
      sync_file_range(out, unsynced, out_off - unsynced, SYNC_FILE_RANGE_WRITE);
      unsynced = out_off;
    }
  }
  if (write_back && out_off > unsynced) {
    sync_file_range(out, unsynced, out_off - unsynced, SYNC_FILE_RANGE_WRITE);
  }
  return static_cast<int64_t>(done);
}

bool replace_with_copy(const char* source, const char* target) noexcept {
  gen::string final_path, dir;
  struct stat target_stat {};
  if (!resolve_target(target, final_path, dir, target_stat)) return false;

  Fd in(open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat source_stat {};
  if (in.fd < 0 || fstat(in.fd, &source_stat) != 0) return false;

  // A new file beside the target, so that the rename stays within one file system.
  gen::string staged = dir + kStagedName;
  if (staged.length() != dir.length() + sizeof kStagedName - 1) return false;
  Fd out(mkostemp(staged.data, O_CLOEXEC));
  if (out.fd < 0) return false;

  int64_t in_off = 0, out_off = 0;
  int64_t copied_bytes = kernel_copy(in.fd, in_off, out.fd, out_off, UINT64_MAX, true);
  if (copied_bytes == kCopyUnsupported) copied_bytes = copy_with_buffer(in.fd, out.fd);
  const bool copied = copied_bytes == static_cast<int64_t>(source_stat.st_size) &&
                      adopt_owner_and_mode(out.fd, target_stat) && fsync(out.fd) == 0;
  if (!out.close_checked() || !copied || std::rename(staged.c_str(), final_path.c_str()) != 0) {
    unlink(staged.c_str());
    return false;
  }
  sync_directory(dir);
  return true;
}

bool replace_by_rename(const char* source, const char* target) noexcept {
  gen::string final_path, dir;
  struct stat target_stat {};
  if (!resolve_target(target, final_path, dir, target_stat)) return false;

  Fd in(open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat source_stat {};
  if (in.fd < 0 || fstat(in.fd, &source_stat) != 0 || !S_ISREG(source_stat.st_mode)) {
    return false;
  }
  // Everything the copy's file gets before its rename, the source gets in place.
  if (!adopt_owner_and_mode(in.fd, target_stat) || fsync(in.fd) != 0 || !in.close_checked()) {
    return false;
  }
  if (std::rename(source, final_path.c_str()) != 0) {
    // Another file system after all (a bind mount of the same one, say): copy instead.
    return errno == EXDEV && replace_with_copy(source, target);
  }
  sync_directory(dir);
  return true;
}

}  // namespace platform
