// What the tool's PNG writers share: a write struct whose errors land in a message and leave
// libpng's frames only by png_longjmp, released with the object; the reader takes the same
// error callbacks and file handle.
#pragma once

#include <png.h>

#include <cstdio>
#include <memory>
#include <string>

namespace pcxtool::png_writer {

inline constexpr double kMetresPerInch = 0.0254;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

inline void on_error(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text != nullptr && text->empty()) *text = message;
  png_longjmp(png, 1);
}
inline void on_warning(png_structp, png_const_charp) {}

struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string message;
  Writer() {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, on_error, on_warning);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~Writer() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
};

}  // namespace pcxtool::png_writer
