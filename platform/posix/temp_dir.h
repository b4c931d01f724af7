// Private directories for temporary files.
//
// A fixed file name in a shared directory such as /tmp can be planted by another user (a
// symbolic link there redirects whatever is written to it) and makes two writers collide.
// A PrivateTempDir is a fresh directory of mode 0700 made with mkdtemp inside the directory
// for temporary files; files are created in it exclusively and never through a link, and the
// directory is removed with its file when the object goes.
#pragma once

#include <cstdio>

#include "pcxfilter/array.h"

namespace platform {

// The directory for temporary files: TMPDIR when it is set and not empty, else "/tmp".
const char* temp_directory() noexcept;

class PrivateTempDir {
 public:
  PrivateTempDir() noexcept = default;
  ~PrivateTempDir() { remove(); }
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  // Makes the directory "<temp_directory()>/<prefix>XXXXXX". False when it cannot be made.
  bool create(const char* prefix) noexcept;
  // The directory's path without a trailing slash; empty before create().
  const gen::string& path() const noexcept { return path_; }

  // Creates the file `name` in the directory (mode 0600; it must not exist yet; a link is
  // never followed) and opens it as a stream with `mode` ("wb" or "w+b"). Remembers the file
  // so that remove() deletes it. Null on failure. Only one file is kept per directory.
  std::FILE* create_file(const char* name, const char* mode) noexcept;
  // The path of the file made by create_file(); empty when there is none.
  const gen::string& file_path() const noexcept { return file_; }

  // Deletes the file and the directory. Streams on the file should be closed first.
  void remove() noexcept;

 private:
  gen::string path_;
  gen::string file_;
};

}  // namespace platform
