#include "platform/posix/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

const char* temp_directory() noexcept {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

namespace {

// dir + "/" + name, or an empty string when storage runs out (operator+ may cut short).
gen::string join(const char* dir, const char* name) noexcept {
  const gen::string base(dir);
  const bool slash = base.length() != 0 && base.c_str()[base.length() - 1] == '/';
  gen::string joined = slash ? base + name : (base + "/") + name;
  const size_t expected = base.length() + (slash ? 0u : 1u) + std::strlen(name);
  if (joined.length() != expected) joined.assign("");
  return joined;
}

}  // namespace

bool PrivateTempDir::create(const char* prefix) noexcept {
  if (path_.length() != 0) return false;
  gen::string pattern = join(temp_directory(), prefix) + "XXXXXX";
  if (pattern.length() < 6 || pattern.c_str()[pattern.length() - 1] != 'X') return false;
  // mkdtemp fills the Xs in place and makes the directory with mode 0700.
  if (mkdtemp(pattern.data) == nullptr) return false;
  if (!path_.assign(pattern)) {
    rmdir(pattern.c_str());
    return false;
  }
  return true;
}

std::FILE* PrivateTempDir::create_file(const char* name, const char* mode) noexcept {
  if (path_.length() == 0 || file_.length() != 0) return nullptr;
  gen::string full = join(path_.c_str(), name);
  if (full.length() == 0) return nullptr;
  const int fd =
      open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, mode);
  if (stream == nullptr || !file_.assign(full)) {
    if (stream != nullptr) {
      std::fclose(stream);
    } else {
      close(fd);
    }
    unlink(full.c_str());
    return nullptr;
  }
  return stream;
}

void PrivateTempDir::remove() noexcept {
  if (file_.length() != 0) unlink(file_.c_str());
  if (path_.length() != 0) rmdir(path_.c_str());
  file_.assign("");
  path_.assign("");
}

}  // namespace platform
