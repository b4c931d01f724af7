// PNG input: the header and the rows through libpng, or for the common 8-bit RGB and RGBA files
// the rows through png_fast (host/formats/png_fast.h), which declines whatever it is not sure
// of; such a file is then read again from its start through libpng.
#include "host/formats/png_read.h"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/base/host_memory.h"
#include "host/base/signals.h"
#include "host/formats/page_sink.h"
#include "host/formats/png_fast.h"
#include "host/formats/png_writer.h"
#include "host/formats/readers.h"

namespace pcxtool {

namespace {

using png_writer::File;
using png_writer::kMetresPerInch;
// libpng's errors land in the reader's or writer's message and jump back.
using png_writer::on_error;
using png_writer::on_warning;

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
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->message, on_error, on_warning);
  if (r->png == nullptr) return false;
  r->info = png_create_info_struct(r->png);
  if (r->info == nullptr) return false;
  png_init_io(r->png, f);
  // The sizes the format allows; the tool's own limits are checked right after the header.
  png_set_user_limits(r->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // libpng allocates the whole length of a text, profile or other variable chunk before it
  // reads it: a 45-byte file whose tEXt chunk claims 2 GiB took 2 GiB. None of them is used
  // here, so libpng skips them as it reads (nothing held); every other chunk it keeps has a
  // fixed or small size, and what it decompresses is held to this limit.
  static const png_byte kUnused[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0pCAL\0sCAL\0eXIf";
  png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, kUnused, 8);
  png_set_chunk_malloc_max(r->png, png_fast::kMaxChunkBytes);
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

// The files png_fast reads: 8-bit RGB without tRNS, which libpng hands over as stored, and
// 8-bit RGBA, which it hands over with red and blue swapped; neither interlaced.
bool takes_fast(Reader* r) {
  const int colour = png_get_color_type(r->png, r->info);
  return png_get_bit_depth(r->png, r->info) == 8 &&
         png_get_interlace_type(r->png, r->info) == PNG_INTERLACE_NONE &&
         png_get_valid(r->png, r->info, PNG_INFO_tRNS) == 0 &&
         (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_RGB_ALPHA);
}

// The length of the first IDAT chunk, whose length and type libpng has just read: the 8 bytes
// before the file's position, where the file is left. False when they are not an IDAT's.
bool first_idat_length(FILE* f, uint32_t* length) {
  const off_t at = ftello(f);
  if (at < 8) return false;
  uint8_t head[8];
  const bool read = fseeko(f, at - 8, SEEK_SET) == 0 && std::fread(head, 1, 8, f) == 8;
  if (ftello(f) != at && fseeko(f, at, SEEK_SET) != 0) return false;
  if (!read || std::memcmp(head + 4, "IDAT", 4) != 0) return false;
  *length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
  return true;
}

enum class Path { plain, fast };

// Reads the PNG in `f` from its start. With Path::fast, a file png_fast takes and then declines
// gives `declined`, with data.images as it was.
ReadResult read_stream(FILE* f, Path path, glib::ImageData& data, std::string* error,
                       const ReadHooks& hooks, bool* declined) {
  const PageLimits& limits = hooks.limits;
  bool alpha = false;
  Reader r;
  r.hooks = &hooks;
  auto damaged = [&] {
    *error = "damaged PNG file" + (r.message.empty() ? std::string() : " (" + r.message + ")");
    return ReadResult::failed;
  };
  if (!open_reader(&r, f) || !read_header(&r)) return damaged();
  const uint32_t width = png_get_image_width(r.png, r.info);
  const uint32_t height = png_get_image_height(r.png, r.info);
  // Everything about the size is settled before libpng sets up its row buffers and before
  // the pixel buffer is asked for.
  if (width > limits.max_width || height > limits.max_height) {
    *error = "the image is " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels; " + limits.output + " holds at most " + std::to_string(limits.max_width) +
             " x " + std::to_string(limits.max_height);
    return ReadResult::failed;
  }
  const uint64_t count = uint64_t{width} * height;
  if (count > UINT32_MAX) {
    *error = "an image of " + std::to_string(count) + " pixels is too large";
    return ReadResult::too_large;
  }
  if (over_limits(count)) return ReadResult::too_large;  // the allocator records the reason
  // libpng keeps two rows of the file's own format (up to 8 bytes a pixel) besides the image;
  // for a very wide image of a few rows they would outweigh the image itself.
  const uint64_t row_buffers = uint64_t{width} * 16;
  if (row_buffers > (uint64_t{64} << 20) && row_buffers > count * 4) {
    *error = "a row of " + std::to_string(width) + " pixels needs " +
             std::to_string(row_buffers >> 20) + " MiB of decoding buffers, more than the " +
             std::to_string(height) + (height == 1 ? " row" : " rows") +
             " of the image hold; such a file is refused";
    return ReadResult::failed;
  }
  const uint32_t first = data.images.count;
  bool fast = false;
  uint32_t first_length = 0;
  if (path == Path::fast && takes_fast(&r) &&
      png_fast::takes(width, height, png_get_channels(r.png, r.info)) &&
      first_idat_length(f, &first_length)) {
    fast = true;
    r.packed_rgb = png_get_color_type(r.png, r.info) == PNG_COLOR_TYPE_RGB;
  } else if (takes_packed_rgb(&r)) {
    if (!set_up_packed_rgb(&r)) return damaged();
    if (png_get_rowbytes(r.png, r.info) != static_cast<size_t>(width) * 3) return damaged();
  } else {
    if (!set_up_transforms(&r)) return damaged();
    if (png_get_rowbytes(r.png, r.info) != static_cast<size_t>(width) * 4) return damaged();
  }
  r.pixels = alloc_pixels_wide(count);
  if (r.pixels == nullptr) return ReadResult::too_large;  // the allocator records the reason
  if (fast) {
    const png_fast::Result got = png_fast::decode(f, first_length, width, height,
                                                  r.packed_rgb ? 3 : 4, r.pixels, hooks.progress);
    if (got != png_fast::Result::ok) {
      adopt_buffers(data, first);  // releases the buffer, held by no record
      if (got == png_fast::Result::cancelled) {
        *error = "cancelled";
        return ReadResult::cancelled;
      }
      *declined = true;
      return ReadResult::failed;
    }
  } else {
    bool stopped = false;
    if (!decode_rows(&r, width, height, r.passes, &stopped)) {
      adopt_buffers(data, first);  // releases the buffer, held by no record
      if (stopped) {
        *error = "cancelled";
        return ReadResult::cancelled;
      }
      return damaged();
    }
  }
  if (!r.packed_rgb) {
    settle_alpha(r.pixels, count, hooks.background, hooks.alpha != nullptr ? &alpha : nullptr);
  }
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
    return ReadResult::no_memory;
  }
  if (alpha) formats::mark_alpha(hooks.alpha, data.images.count - 1);
  return ReadResult::ok;
}

ReadResult read_path(const std::string& path, Path how, glib::ImageData& data,
                     const ReadHooks& hooks, std::string* error) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return ReadResult::failed;
  }
  // Only a regular file can be read a second time from its start.
  struct stat st {};
  if (how == Path::fast && (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))) {
    how = Path::plain;
  }
  bool declined = false;
  const ReadResult r = read_stream(f.get(), how, data, error, hooks, &declined);
  if (!declined) return r;
  error->clear();
  if (fseeko(f.get(), 0, SEEK_SET) != 0) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return ReadResult::failed;
  }
  return read_stream(f.get(), Path::plain, data, error, hooks, &declined);
}

}  // namespace

ReadResult read_png_plain(const std::string& path, glib::ImageData& data, const ReadHooks& hooks,
                          std::string* error) {
  return read_path(path, Path::plain, data, hooks, error);
}

ReadResult read_png_fast(const std::string& path, glib::ImageData& data, const ReadHooks& hooks,
                         std::string* error) {
  return read_path(path, Path::fast, data, hooks, error);
}

namespace formats {

void read_png(const std::string& path, PageSink& sink) {
  std::string error;
  const ReadResult r = read_png_fast(path, sink.list(), sink.hooks(), &error);
  if (r != ReadResult::ok) sink.fail(r, error);
}

bool png_info(const std::string& path, ImageInfo* info, std::string* error) {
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
  PageInfo page;
  page.width = png_get_image_width(r.png, r.info);
  page.height = png_get_image_height(r.png, r.info);
  page.bits_per_pixel =
      static_cast<uint32_t>(png_get_bit_depth(r.png, r.info)) * png_get_channels(r.png, r.info);
  page.compression = "deflate";
  info->pages.push_back(page);
  return true;
}

}  // namespace formats

}  // namespace pcxtool
