// Opening TIFF files with libtiff's messages caught per file rather than printed.
#pragma once

#include <tiffio.h>

#include <string>

namespace pcxtool::formats {

class TiffFile {
 public:
  // mode "r" or "w".
  TiffFile(const std::string& path, const char* mode);
  ~TiffFile();
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  TIFF* get() const { return tif_; }
  // The first error libtiff reported since the last clear_message(); empty when none.
  const std::string& message() const { return message_; }
  void clear_message() { message_.clear(); }
  // Closes the file (for writers, flushing it); false when libtiff reported an error doing so.
  bool close();

 private:
  static int on_error(TIFF*, void* user, const char* module, const char* format, va_list args);
  static int on_warning(TIFF*, void*, const char*, const char*, va_list);
  TIFF* tif_ = nullptr;
  std::string message_;
};

}  // namespace pcxtool::formats
