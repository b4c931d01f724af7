#include "host/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pcxtool {

std::string executable_dir() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool AtomicOutput::create(const std::string& target, std::string* error) {
  discard();
  // Writing through a symbolic link replaces the file it points to, not the link.
  std::string resolved = target;
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = realpath(target.c_str(), nullptr);
    if (real != nullptr) {
      resolved = real;
      std::free(real);
    }
  }
  if (stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = target + ": cannot write: it is a folder";
    return false;
  }
  // An existing target that may not be written is refused, as writing it in place would be.
  if (access(resolved.c_str(), F_OK) == 0 && access(resolved.c_str(), W_OK) != 0) {
    *error = target + ": cannot write: " + std::strerror(errno);
    return false;
  }
  const size_t slash = resolved.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : resolved.substr(0, slash + 1);
  std::string name = (slash == std::string::npos ? std::string(".") : dir + ".") +
                     resolved.substr(slash == std::string::npos ? 0 : slash + 1) +
                     ".pcxtool-XXXXXX";
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  const int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = target + ": cannot write: " + std::strerror(errno);
    return false;
  }
  close(fd);
  target_ = resolved;
  temp_ = templ.data();
  return true;
}

bool AtomicOutput::commit(std::string* error) {
  struct stat st {};
  mode_t mode = 0;
  if (stat(target_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  chmod(temp_.c_str(), mode);
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    *error = target_ + ": cannot write: " + std::strerror(errno);
    discard();
    return false;
  }
  temp_.clear();
  return true;
}

void AtomicOutput::discard() {
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace pcxtool
