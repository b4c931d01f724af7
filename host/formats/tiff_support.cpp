#include "host/formats/tiff_support.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace pcxtool::formats {

namespace {
// The largest single buffer libtiff may allocate for its own use (strips, tiles, tables).
constexpr tmsize_t kMaxTiffAlloc = tmsize_t{256} << 20;
}  // namespace

TiffFile::TiffFile(const std::string& path, const char* mode) {
  // A few of libtiff's messages go only to the process-wide handlers, which print to stderr;
  // they are silenced once, and every file reports through its own handlers below.
  static std::once_flag silenced;
  std::call_once(silenced, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    message_ = "out of memory";
    return;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffFile::on_error, this);
  TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffFile::on_warning, this);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAlloc);
  tif_ = TIFFOpenExt(path.c_str(), mode, options);
  TIFFOpenOptionsFree(options);
}

TiffFile::~TiffFile() { close(); }

bool TiffFile::close() {
  if (tif_ == nullptr) return message_.empty();
  clear_message();
  TIFFClose(tif_);
  tif_ = nullptr;
  return message_.empty();
}

int TiffFile::on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* self = static_cast<TiffFile*>(user);
  if (self == nullptr || !self->message_.empty()) return 1;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  self->message_ = text;
  if (self->message_.empty()) self->message_ = module != nullptr ? module : "error";
  return 1;
}

int TiffFile::on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace pcxtool::formats
