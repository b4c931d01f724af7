#include "host/paths.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace pcxtool {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Makes a rename in the folder of `path` durable. Best effort: the file itself is already on
// the disk, and some file systems refuse to sync a folder.
void sync_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes all of `size` bytes, going on after interruptions unless a stop was asked for.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR && !cancel_requested()) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies `in` from its start to `out`. False with errno set on failure.
bool copy_fd(int in, int out) {
  if (lseek(in, 0, SEEK_SET) != 0) return false;
  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR && !cancel_requested()) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(out, buf.data(), static_cast<size_t>(n))) return false;
  }
}

// The descriptor number of "/proc/self/fd/N", "/dev/fd/N" and the like, or -1.
int inherited_fd(const std::string& path) {
  static const char* const kPrefixes[] = {"/proc/self/fd/", "/dev/fd/"};
  for (const char* prefix : kPrefixes) {
    const size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 9) continue;
    int fd = 0;
    for (size_t i = n; i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9') return -1;
      fd = fd * 10 + (path[i] - '0');
    }
    return fd;
  }
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  return -1;
}

// Follows the symbolic links of `path` by hand. Gives the descriptor when one of them names an
// inherited one (as /dev/stdout does), else -1; `dangling` is set when the last link names
// nothing.
int follow_links(const std::string& path, bool* dangling) {
  *dangling = false;
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    const int fd = inherited_fd(at);
    if (fd >= 0) return fd;
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) {
      *dangling = hop > 0 && errno == ENOENT;
      return -1;
    }
    if (!S_ISLNK(st.st_mode)) return -1;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = readlink(at.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) return -1;
    std::string next(buf.data(), static_cast<size_t>(n));
    if (next[0] != '/') {
      const size_t slash = at.rfind('/');
      if (slash != std::string::npos) next = at.substr(0, slash + 1) + next;
    }
    at = next;
  }
  return -1;
}

}  // namespace

FileIdentity file_identity(const std::string& name) {
  FileIdentity id;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(name, ec);
  if (!ec) p = std::filesystem::weakly_canonical(p, ec);
  id.path = ec ? std::filesystem::path(name).lexically_normal().string() : p.string();
  struct stat st {};
  if (stat(name.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
  }
  return id;
}

const std::string* FileSet::find(const FileIdentity& id) const {
  if (id.exists) {
    if (const auto it = by_inode_.find({id.device, id.inode}); it != by_inode_.end()) {
      return &it->second;
    }
  }
  const auto it = by_path_.find(id.path);
  return it == by_path_.end() ? nullptr : &it->second;
}

void FileSet::insert(const FileIdentity& id, const std::string& name) {
  if (id.exists) by_inode_.emplace(std::make_pair(id.device, id.inode), name);
  by_path_.emplace(id.path, name);
}

std::string executable_dir() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temp_name_beside(const std::string& target, const std::string& tag) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string tail = "." + tag + "-XXXXXX";
  long limit = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  if (limit <= 0 || limit > 4096) limit = 255;
  const size_t room = static_cast<size_t>(limit) - 1 - tail.size();  // 1 for the leading dot
  if (name.size() > room) name.resize(room);
  return dir + "." + name + tail;
}

bool AtomicOutput::create(const std::string& target, std::string* error, bool force) {
  discard();
  shown_ = target;
  auto fail = [&](const std::string& why) {
    *error = target + ": cannot write: " + why;
    return false;
  };
  bool dangling = false;
  const int fd = follow_links(target, &dangling);
  if (dangling) return fail("it is a symbolic link to a missing file");
  struct stat st {};
  const bool exists = fd >= 0 ? fstat(fd, &st) == 0 : stat(target.c_str(), &st) == 0;
  if (fd >= 0 && !exists) return fail(errno_text(EBADF));
  if (exists && S_ISDIR(st.st_mode)) return fail("it is a folder");
  if (fd >= 0 || (exists && !S_ISREG(st.st_mode))) {
    // A device, FIFO, socket or inherited descriptor: gathered in memory, then written through.
    if (fd < 0 && access(target.c_str(), W_OK) != 0) return fail(errno_text(errno));
    temp_fd_ = memfd_create("pcxtool-output", MFD_CLOEXEC);
    if (temp_fd_ < 0) return fail(errno_text(errno));
    through_ = true;
    through_fd_ = fd;
    target_ = target;
    temp_ = "/proc/self/fd/" + std::to_string(temp_fd_);
    return true;
  }
  // Writing through a symbolic link replaces the file it points to, not the link.
  std::string resolved = target;
  if (exists) {
    if (char* real = realpath(target.c_str(), nullptr)) {
      resolved = real;
      std::free(real);
    }
    // An existing target that may not be written is refused, as writing it in place would be.
    if (!force && access(resolved.c_str(), W_OK) != 0) return fail(errno_text(errno));
  }
  target_ = resolved;
  // An unnamed file in the target's folder where the file system has them: nothing is left
  // behind whatever ends the tool, even SIGKILL. It gets its name only when complete.
  const size_t slash = resolved.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : resolved.substr(0, slash + 1);
  // The writer reaches it by its /proc/self/fd path, so that must be there.
  const bool proc = access("/proc/self/fd", X_OK) == 0;
  temp_fd_ = proc ? open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1;
  if (!proc) errno = EOPNOTSUPP;
  if (temp_fd_ >= 0) {
    temp_ = "/proc/self/fd/" + std::to_string(temp_fd_);
    unnamed_ = true;
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno_text(errno));
  if (!make_named_temp()) return fail(errno_text(errno));
  return true;
}

bool AtomicOutput::make_named_temp() {
  std::string name = temp_name_beside(target_, "pcxtool");
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  const int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return false;
  if (temp_fd_ >= 0) close(temp_fd_);
  temp_fd_ = fd;
  temp_ = templ.data();
  tracked_.track(temp_);
  return true;
}

// Gives the unnamed file a temporary name beside the target, linked through its /proc path
// under a fresh random name; the rename right after puts it in place. Between the two is the
// only moment at which a SIGKILL can leave a file behind.
bool AtomicOutput::name_unnamed() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string from = "/proc/self/fd/" + std::to_string(temp_fd_);
  std::string name = temp_name_beside(target_, "pcxtool");
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    for (size_t i = 0; i < sizeof random; ++i) {
      name[name.size() - 6 + i] = kLetters[random[i] % (sizeof kLetters - 1)];
    }
    tracked_.track(name);
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = name;
      unnamed_ = false;
      return true;
    }
    tracked_.untrack();
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool AtomicOutput::commit_through(std::string* error) {
  int out = through_fd_;
  if (out < 0) out = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  bool ok = out >= 0 && copy_fd(temp_fd_, out);
  const int e = errno;
  if (through_fd_ < 0 && out >= 0 && close(out) != 0 && ok) ok = false;
  if (!ok) {
    *error = shown_ + ": cannot write: " +
             (cancel_requested() && e == EINTR ? std::string("cancelled") : errno_text(e));
  }
  discard();
  return ok;
}

bool AtomicOutput::commit(std::string* error, bool replace) {
  if (through_) return commit_through(error);
  existed_ = false;
  struct stat st {};
  mode_t mode = 0;
  if (stat(target_.c_str(), &st) == 0) {
    // The old file's owner and group where we may give them (as root, or a group of ours),
    // and its permission bits without set-user-id and set-group-id.
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
      if (fchown(temp_fd_, st.st_uid, st.st_gid) != 0) {
        if (fchown(temp_fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
          // Neither: the new file stays ours.
        }
      }
    }
    mode = st.st_mode & 0777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(temp_fd_, mode);
  // The content reaches the disk before the name does, so that a crash right after the rename
  // cannot leave an empty or partial file where a complete one was.
  if (fsync(temp_fd_) != 0) {
    *error = shown_ + ": cannot write: " + errno_text(errno);
    discard();
    return false;
  }
  {
    SignalHold hold;
    if (unnamed_ && !name_unnamed()) {
      *error = shown_ + ": cannot write: " + errno_text(errno);
      discard();
      return false;
    }
    if (!put_in_place(replace)) {
      existed_ = errno == EEXIST;
      *error = shown_ + ": cannot write: " + errno_text(errno);
      discard();
      return false;
    }
    tracked_.untrack();
    temp_.clear();
  }
  close(temp_fd_);
  temp_fd_ = -1;
  sync_folder(target_);
  return true;
}

bool AtomicOutput::put_in_place(bool replace) {
  if (replace) return rename(temp_.c_str(), target_.c_str()) == 0;
  if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a hard link fails the same way on an existing name.
  if (link(temp_.c_str(), target_.c_str()) != 0) return false;
  unlink(temp_.c_str());
  return true;
}

void AtomicOutput::discard() {
  if (!through_ && !unnamed_ && !temp_.empty()) unlink(temp_.c_str());
  unnamed_ = false;
  tracked_.untrack();
  temp_.clear();
  if (temp_fd_ >= 0) close(temp_fd_);
  temp_fd_ = -1;
  through_fd_ = -1;
  through_ = false;
}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

bool InputFile::open(const std::string& name, std::string* error, const InputBound& bound) {
  path_ = name;
  const bool stdin_input = name == "-";
  struct stat st {};
  if (!stdin_input) {
    if (stat(name.c_str(), &st) != 0) {
      *error = errno == ENOENT ? "no such file" : "cannot open: " + errno_text(errno);
      return false;
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
  }
  // Read once, into memory; the module and the tool then read it as often as they need.
  const int in = stdin_input ? dup(STDIN_FILENO) : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "cannot open: " + errno_text(errno);
    return false;
  }
  fd_ = memfd_create(stdin_input ? "pcxtool-stdin" : "pcxtool-input", MFD_CLOEXEC);
  // A PCX or DCX file cannot usefully be larger than its 32-bit offsets reach.
  constexpr uint64_t kLimit = (uint64_t{1} << 32) + (uint64_t{1} << 20);
  uint64_t limit = kLimit;
  std::string why = "cannot read: more than " + std::to_string(kLimit) +
                    " bytes, longer than any file pcxtool reads";
  uint8_t head[kInputHeadBytes];
  size_t head_size = 0;
  bool bounded = !bound;
  // The first bytes tell how long the input may be; a longer one is refused as it comes.
  auto check = [&] {
    bounded = true;
    std::string text;
    const uint64_t most = bound(head, head_size, &text);
    if (most < limit) {
      limit = most;
      why = text;
    }
  };
  uint64_t total = 0;
  bool ok = fd_ >= 0;
  bool too_long = false;
  int e = errno;
  std::vector<char> buf(1 << 16);
  while (ok) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR && !cancel_requested()) continue;
    if (n <= 0) {
      ok = n == 0;
      e = errno;
      if (ok && !bounded) check();
      too_long = ok && total > limit;
      break;
    }
    if (head_size < sizeof head) {
      const size_t take = std::min(sizeof head - head_size, static_cast<size_t>(n));
      std::memcpy(head + head_size, buf.data(), take);
      head_size += take;
      if (head_size == sizeof head) check();
    }
    total += static_cast<uint64_t>(n);
    if (total > limit) {
      ok = false;
      too_long = true;
      break;
    }
    ok = write_all(fd_, buf.data(), static_cast<size_t>(n));
    e = errno;
  }
  close(in);
  if (too_long) {
    *error = why;
    return false;
  }
  if (!ok) {
    *error = cancel_requested() ? std::string("cancelled") : "cannot read: " + errno_text(e);
    return false;
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
  return true;
}

}  // namespace pcxtool
