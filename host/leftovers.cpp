#include "host/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace pcxtool {

namespace {

// "<prefix>" followed by the six letters and digits mkstemp and mkdtemp put in.
bool made_by_mktemp(const char* name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(name, prefix, n) != 0 || std::strlen(name) != n + 6) return false;
  for (size_t i = n; i < n + 6; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

bool old_and_ours(const struct stat& st, long age) {
  return st.st_uid == geteuid() && st.st_mtime + age < std::time(nullptr);
}

template <typename Each>
void for_each_entry(int dir_fd, Each each) {
  const int fd = dup(dir_fd);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  // The copy shares its position with `dir_fd`: start from the beginning whatever was read.
  rewinddir(d);
  while (const dirent* e = readdir(d)) each(e->d_name);
  closedir(d);
}

// Removes the module's "pcxappend-XXXXXX" folders of ours older than `age` seconds (any age
// when negative) and the one file it makes in each, from the folder open at `parent`.
int remove_module_dirs(int parent, long age) {
  int removed = 0;
  for_each_entry(parent, [&](const char* name) {
    struct stat st {};
    if (!made_by_mktemp(name, "pcxappend-")) return;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    if (age >= 0 && !old_and_ours(st, age)) return;
    const int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    // Only the module's one file is removed; a folder holding anything else stays.
    struct stat file {};
    if (fstatat(dir, "_temp_file_.dcx", &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
        file.st_uid == geteuid()) {
      unlinkat(dir, "_temp_file_.dcx", 0);
    }
    close(dir);
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0) ++removed;
  });
  return removed;
}

}  // namespace

int remove_stale_append_files(const std::string& target, const std::string& temp_dir, long age) {
  int removed = 0;
  const int beside = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (beside >= 0) {
    for_each_entry(beside, [&](const char* name) {
      struct stat st {};
      if (!made_by_mktemp(name, ".pcxappend-")) return;
      if (fstatat(beside, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
      if (old_and_ours(st, age) && unlinkat(beside, name, 0) == 0) ++removed;
    });
    close(beside);
  }
  const int tmp = open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp >= 0) {
    removed += remove_module_dirs(tmp, age);
    // The tool's own private folders, in which it lets the module work.
    for_each_entry(tmp, [&](const char* name) {
      struct stat st {};
      if (!made_by_mktemp(name, "pcxtool-")) return;
      if (fstatat(tmp, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
      if (!old_and_ours(st, age)) return;
      const int dir = openat(tmp, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir < 0) return;
      remove_module_dirs(dir, -1);
      close(dir);
      if (unlinkat(tmp, name, AT_REMOVEDIR) == 0) ++removed;
    });
    close(tmp);
  }
  return removed;
}

bool short_of_space(const std::string& dir, uint64_t bytes) {
  struct statvfs vfs {};
  if (statvfs(dir.c_str(), &vfs) != 0) return false;
  return uint64_t{vfs.f_bavail} * vfs.f_frsize < bytes;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temp_dir_problem(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    return errno == ENOENT ? "does not exist" : std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (access(dir.c_str(), W_OK | X_OK) != 0) return "is not writable";
  return "";
}

}  // namespace pcxtool
