#include "host/png_io.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/formats/page_sink.h"
#include "host/host_memory.h"
#include "host/signals.h"

namespace pcxtool {

namespace {

constexpr double kMetresPerInch = 0.0254;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// libpng reports errors through this callback; it records the text and jumps back.
void on_png_error(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text != nullptr && text->empty()) *text = message;
  png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

// Reader state kept outside the frame that calls setjmp, so nothing in it is lost on a jump.
struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string message;
  glib::RGB32* pixels = nullptr;
  int passes = 1;
  bool packed_rgb = false;  // rows come as the file's own 8-bit RGB, see decode_rows
  const ReadHooks* hooks = nullptr;
  ~Reader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

bool open_reader(Reader* r, FILE* f) {
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->message, on_png_error, on_png_warning);
  if (r->png == nullptr) return false;
  r->info = png_create_info_struct(r->png);
  if (r->info == nullptr) return false;
  png_init_io(r->png, f);
  // The sizes the format allows; the tool's own limits are checked right after the header.
  png_set_user_limits(r->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // Text, profile and other chunks libpng keeps in memory: no more than 8 MB each.
  png_set_chunk_malloc_max(r->png, 8000000);
  return true;
}

bool read_header(Reader* r) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_read_info(r->png, r->info);
  return true;
}

// Spreads a row of 8-bit RGB, stored from byte `width` of the row on, over the whole row as
// pixels with the fourth byte 0. Going forward, each pixel is written below the input bytes
// still to be read (4x + 3 < width + 3x + 3 for every x < width).
void spread_rgb(uint8_t* row, uint32_t width) {
  const uint8_t* in = row + width;
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t red = in[3 * x];
    const uint8_t green = in[3 * x + 1];
    const uint8_t blue = in[3 * x + 2];
    row[4 * x] = blue;
    row[4 * x + 1] = green;
    row[4 * x + 2] = red;
    row[4 * x + 3] = 0;
  }
}

// Decodes every row (every pass of an interlaced image) straight into the pixel buffer, rows
// of `width` pixels, reporting each row to the progress hook. False on damage; `*stopped`
// when a stop was asked for.
bool decode_rows(Reader* r, uint32_t width, uint32_t height, int passes, bool* stopped) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  auto* base = reinterpret_cast<png_bytep>(r->pixels);
  const size_t stride = static_cast<size_t>(width) * 4;
  const auto& progress = r->hooks->progress;
  const uint64_t total = uint64_t{height} * static_cast<uint64_t>(passes);
  uint64_t done = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < height; ++y) {
      if ((y & 255) == 0 && cancel_requested()) {
        *stopped = true;
        return false;
      }
      png_bytep row = base + y * stride;
      if (r->packed_rgb) {
        png_read_row(r->png, row + width, nullptr);
        spread_rgb(row, width);
      } else {
        png_read_row(r->png, row, nullptr);
      }
      if (progress && !progress(++done, total)) {
        *stopped = true;
        return false;
      }
    }
  }
  png_read_end(r->png, nullptr);
  return true;
}

// An opaque, non-interlaced 8-bit RGB file, the common case, is read as it is stored and
// spread into pixels here, which costs a third of libpng's filler and swap passes and needs
// no flattening.
bool set_up_packed_rgb(Reader* r) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_read_update_info(r->png, r->info);
  r->packed_rgb = true;
  return true;
}

bool takes_packed_rgb(Reader* r) {
  return png_get_color_type(r->png, r->info) == PNG_COLOR_TYPE_RGB &&
         png_get_bit_depth(r->png, r->info) == 8 &&
         png_get_interlace_type(r->png, r->info) == PNG_INTERLACE_NONE &&
         png_get_valid(r->png, r->info, PNG_INFO_tRNS) == 0;
}

// Asks libpng for 8-bit BGRA rows whatever the file holds.
bool set_up_transforms(Reader* r) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_structp png = r->png;
  const int colour = png_get_color_type(png, r->info);
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  const bool has_alpha =
      (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, r->info, PNG_INFO_tRNS) != 0;
  if (!has_alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_bgr(png);
  r->passes = png_set_interlace_handling(png);
  png_read_update_info(png, r->info);
  return true;
}

// Flattens every pixel onto `background`, or when `alpha` is given keeps the alpha of an image
// with any transparency (*alpha true); the fourth byte of an opaque or flattened image is 0.
void settle_alpha(glib::RGB32* pixels, uint64_t count, glib::RGB32 background, bool* alpha) {
  if (alpha != nullptr) {
    for (uint64_t i = 0; i < count; ++i) {
      if (pixels[i].fourth != 255) {
        *alpha = true;
        return;
      }
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    glib::RGB32& p = pixels[i];
    const unsigned a = p.fourth;
    if (a != 255) {
      p.blue = formats::over(p.blue, a, background.blue);
      p.green = formats::over(p.green, a, background.green);
      p.red = formats::over(p.red, a, background.red);
    }
    p.fourth = 0;
  }
}

}  // namespace

bool read_png_info(const std::string& path, PngInfo* info, std::string* error) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  Reader r;
  if (!open_reader(&r, f.get()) || !read_header(&r)) {
    *error = "damaged PNG file" + (r.message.empty() ? std::string() : " (" + r.message + ")");
    return false;
  }
  info->width = png_get_image_width(r.png, r.info);
  info->height = png_get_image_height(r.png, r.info);
  info->bits_per_pixel =
      static_cast<uint32_t>(png_get_bit_depth(r.png, r.info)) * png_get_channels(r.png, r.info);
  return true;
}

PngRead read_png(const std::string& path, glib::ImageData& data, const PngLimits& limits,
                 std::string* error, const ReadHooks& hooks, bool* alpha) {
  if (alpha != nullptr) *alpha = false;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return PngRead::failed;
  }
  Reader r;
  r.hooks = &hooks;
  auto damaged = [&] {
    *error = "damaged PNG file" + (r.message.empty() ? std::string() : " (" + r.message + ")");
    return PngRead::failed;
  };
  if (!open_reader(&r, f.get()) || !read_header(&r)) return damaged();
  const uint32_t width = png_get_image_width(r.png, r.info);
  const uint32_t height = png_get_image_height(r.png, r.info);
  // Everything about the size is settled before libpng sets up its row buffers and before
  // the pixel buffer is asked for.
  if (width > limits.max_width || height > limits.max_height) {
    *error = "the image is " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels; " + limits.output + " holds at most " + std::to_string(limits.max_width) +
             " x " + std::to_string(limits.max_height);
    return PngRead::failed;
  }
  const uint64_t count = uint64_t{width} * height;
  if (count > UINT32_MAX) {
    *error = "an image of " + std::to_string(count) + " pixels is too large";
    return PngRead::too_large;
  }
  if (over_limits(count)) return PngRead::too_large;  // the allocator records the reason
  // libpng keeps two rows of the file's own format (up to 8 bytes a pixel) besides the image;
  // for a very wide image of a few rows they would outweigh the image itself.
  const uint64_t row_buffers = uint64_t{width} * 16;
  if (row_buffers > (uint64_t{64} << 20) && row_buffers > count * 4) {
    *error = "a row of " + std::to_string(width) + " pixels needs " +
             std::to_string(row_buffers >> 20) + " MiB of decoding buffers, more than the " +
             std::to_string(height) + (height == 1 ? " row" : " rows") +
             " of the image hold; such a file is refused";
    return PngRead::failed;
  }
  if (takes_packed_rgb(&r)) {
    if (!set_up_packed_rgb(&r)) return damaged();
    if (png_get_rowbytes(r.png, r.info) != static_cast<size_t>(width) * 3) return damaged();
  } else {
    if (!set_up_transforms(&r)) return damaged();
    if (png_get_rowbytes(r.png, r.info) != static_cast<size_t>(width) * 4) return damaged();
  }
  r.pixels = alloc_pixels_wide(count);
  if (r.pixels == nullptr) return PngRead::too_large;  // the allocator records the reason
  const uint32_t first = data.images.count;
  bool stopped = false;
  if (!decode_rows(&r, width, height, r.passes, &stopped)) {
    adopt_buffers(data, first);  // releases the buffer, held by no record
    if (stopped) {
      *error = "cancelled";
      return PngRead::cancelled;
    }
    return damaged();
  }
  if (!r.packed_rgb) settle_alpha(r.pixels, count, hooks.background, alpha);
  glib::ImageDesc image;
  image.pixels = r.pixels;
  image.width = width;
  image.height = height;
  png_uint_32 x_ppu = 0;
  png_uint_32 y_ppu = 0;
  int unit = 0;
  if (png_get_pHYs(r.png, r.info, &x_ppu, &y_ppu, &unit) != 0 && unit == PNG_RESOLUTION_METER &&
      x_ppu != 0 && y_ppu != 0) {
    image.x_resolution = std::round(x_ppu * kMetresPerInch);
    image.y_resolution = std::round(y_ppu * kMetresPerInch);
  }
  const bool appended = data.images.append(image);
  adopt_buffers(data, first);
  if (!appended) {
    *error = "out of memory";
    return PngRead::no_memory;
  }
  return PngRead::ok;
}

namespace {

struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string message;
  bool stopped = false;
  ~Writer() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

bool encode(Writer* w, FILE* f, const glib::ImageDesc& image, int level,
            const WriteProgress& progress) {
  if (setjmp(png_jmpbuf(w->png))) return false;
  png_init_io(w->png, f);
  // Paeth on every row: on photos it does as well as trying each filter per row (within
  // 0.1 %), on quantized pictures better, at a fifth of the filtering work. A stored file
  // gains nothing from a filter.
  png_set_compression_level(w->png, level);
  png_set_compression_mem_level(w->png, 9);
  png_set_filter(w->png, PNG_FILTER_TYPE_BASE, level == 0 ? PNG_FILTER_NONE : PNG_FILTER_PAETH);
  png_set_IHDR(w->png, w->info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const double x = image.x_resolution / kMetresPerInch;
  const double y = image.y_resolution / kMetresPerInch;
  if (x >= 1 && y >= 1 && x < 4e9 && y < 4e9) {
    png_set_pHYs(w->png, w->info, static_cast<png_uint_32>(std::lround(x)),
                 static_cast<png_uint_32>(std::lround(y)), PNG_RESOLUTION_METER);
  }
  png_write_info(w->png, w->info);
  png_set_bgr(w->png);
  png_set_filler(w->png, 0, PNG_FILLER_AFTER);  // the fourth byte of each pixel is dropped
  auto* base = reinterpret_cast<png_bytep>(image.pixels);
  const size_t stride = static_cast<size_t>(image.width) * 4;
  for (uint32_t row = 0; row < image.height; ++row) {
    if ((row & 255) == 0 && cancel_requested()) {
      w->stopped = true;
      return false;
    }
    png_write_row(w->png, base + row * stride);
    if (progress && !progress(row + 1, image.height)) {
      w->stopped = true;
      return false;
    }
  }
  png_write_end(w->png, nullptr);
  return true;
}

}  // namespace

bool write_png(const std::string& path, const glib::ImageDesc& image, std::string* error,
               const WriteProgress& progress, int level) {
  if (image.pixels == nullptr || image.width == 0 || image.height == 0) {
    *error = "the image is empty";
    return false;
  }
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  Writer w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.message, on_png_error, on_png_warning);
  if (w.png != nullptr) w.info = png_create_info_struct(w.png);
  if (w.png == nullptr || w.info == nullptr) {
    *error = "out of memory";
    return false;
  }
  const bool written =
      encode(&w, f.get(), image, level < 0 ? kDefaultPngLevel : std::min(level, 9), progress);
  const bool closed = std::fclose(f.release()) == 0;
  if (w.stopped) {
    *error = "cancelled";
    return false;
  }
  if (!written || !closed) {
    *error = "cannot write" + (w.message.empty() ? std::string() : ": " + w.message);
    return false;
  }
  return true;
}

}  // namespace pcxtool
