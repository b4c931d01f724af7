// The gdk-pixbuf entry points: loading from a FILE*, incremental loading, saving, and the
// format's registration.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pixbuf/module_host.h"
#include "pixbuf/pixels.h"

namespace {

using pcxpixbuf::Failure;

// Streams longer than this are refused: no PCX image within the pixel budget needs more.
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 32;

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void set_error(GError** error, GdkPixbufError code, const std::string& text) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, code, text.c_str());
}

const pcxpixbuf::Module* module_or_error(GError** error) {
  std::string why;
  const pcxpixbuf::Module* m = pcxpixbuf::module(&why);
  if (m == nullptr) set_error(error, GDK_PIXBUF_ERROR_FAILED, why);
  return m;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int new_memfd(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

void release_pixbuf_pixels(guchar* pixels, gpointer) {
  pcxpixbuf::release_pixels(reinterpret_cast<glib::RGB32*>(pixels));
}

GdkPixbufError error_code(Failure f) {
  switch (f) {
    case Failure::no_module:
      return GDK_PIXBUF_ERROR_FAILED;
    case Failure::not_pcx:
      return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case Failure::too_large:
    case Failure::no_memory:
      return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    default:
      return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
  }
}

// Loads the first image of the file at `path` and wraps it in a pixbuf that owns the buffer.
// The module's pixels are converted in place: RGB, or RGBA for the layout of 8 bits in 4
// planes when its fourth plane arrives in the fourth byte.
GdkPixbuf* load_path(const char* path, GError** error) {
  const pcxpixbuf::Module* m = module_or_error(error);
  if (m == nullptr) return nullptr;
  pcxpixbuf::LoadedImage image;
  std::string why;
  const Failure f = pcxpixbuf::load_first_image(*m, path, image, &why);
  if (f != Failure::none) {
    set_error(error, error_code(f), why);
    return nullptr;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(image.pixels);
  const size_t count = size_t{image.width} * image.height;
  bool alpha = false;
  if (image.depth == 32) {
    alpha = pcxpixbuf::rgb32_to_rgba_in_place(bytes, count);
    if (!alpha) pcxpixbuf::rgba_to_rgb_in_place(bytes, image.width, image.height);
  } else {
    pcxpixbuf::rgb32_to_rgb_in_place_fast(bytes, image.width, image.height);
  }
  const size_t stride = alpha ? size_t{image.width} * 4 : pcxpixbuf::rgb_rowstride(image.width);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      bytes, GDK_COLORSPACE_RGB, alpha, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(stride), &release_pixbuf_pixels, nullptr);
  if (pixbuf == nullptr) {
    set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory for the image");
    return nullptr;
  }
  image.take_pixels();
  char text[32];
  // A resolution of 0 (not given in the file) sets no option.
  if (image.x_dpi >= 1) {
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(image.x_dpi));
    gdk_pixbuf_set_option(pixbuf, "x-dpi", text);
  }
  if (image.y_dpi >= 1) {
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(image.y_dpi));
    gdk_pixbuf_set_option(pixbuf, "y-dpi", text);
  }
  if (image.dcx) {
    std::snprintf(text, sizeof text, "%u", image.pages);
    gdk_pixbuf_set_option(pixbuf, "pages", text);
  }
  return pixbuf;
}

// Incremental loading. The bytes are gathered in a memory file until the first image can be
// decoded from them whole; later bytes are not kept, only counted (the file grows by a hole,
// which holds no memory), but for the last kPaletteBytes of the stream, where the 256-colour
// palette of a file's last page sits. At the end the first image is loaded from that file. The
// size is announced as soon as a probe of the bytes so far finds the first header.
//
// Whether the bytes so far decide the first image is asked of the module itself: it loads the
// image twice, with the bytes so far followed by nothing and by a long run of non-black pixels
// (each time with the same palette at the end). Rows not in the bytes so far come out black the
// first time and not the second; the same image both times means the bytes so far decide every
// row (a palette at the end of the file comes from the stream's last bytes). The trials begin
// once the stream is twice the image's raw size (a whole page coded by any writer is smaller),
// then each time it has doubled. Gathered whole are: pages of 16 colours, whose palette may
// hold black anywhere; unusual layouts; and a first page of 256 colours that is not the file's
// last, whose palette lies before the next page's offset, anywhere in the file.
constexpr size_t kPaletteBytes = 769;

struct Context {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;
  int fd = -1;
  uint64_t bytes = 0;                // of the stream so far
  uint64_t kept = 0;                 // of them in the memory file, from its start
  uint64_t keep_until = UINT64_MAX;  // bytes beyond this are not kept
  uint64_t next_probe = 128;         // probes at 128 bytes, then each time the bytes have doubled
  uint64_t next_trial = 0;           // the next count of bytes at which to try a load; 0: not yet
  uint8_t tail[kPaletteBytes] = {};  // the last bytes of the stream, as a ring
  bool sized = false;
  bool skip = false;  // the application set a size of 0: it wants no image
};

void free_context(Context* c) {
  if (c->fd >= 0) close(c->fd);
  delete c;
}

// Tells the application the size once; false when it asked to skip the image.
bool announce_size(Context* c, uint32_t width, uint32_t height) {
  c->sized = true;
  gint w = static_cast<gint>(width);
  gint h = static_cast<gint>(height);
  if (c->size_func != nullptr) c->size_func(&w, &h, c->user_data);
  if (w == 0 || h == 0) c->skip = true;
  return !c->skip;
}

Context* new_context(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                     GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
  if (module_or_error(error) == nullptr) return nullptr;
  const int fd = new_memfd("pcx-image");
  if (fd < 0) {
    set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
              std::string("Cannot make a memory file for the image: ") + g_strerror(errno));
    return nullptr;
  }
  auto* c = new Context{size_func, prepared_func, updated_func, user_data};
  c->fd = fd;
  return c;
}

gpointer pcx_begin_load_impl(GdkPixbufModuleSizeFunc size_func,
                             GdkPixbufModulePreparedFunc prepared_func,
                             GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data,
                             GError** error) {
  return new_context(size_func, prepared_func, updated_func, user_data, error);
}

void remember_tail(Context* c, const guchar* buf, guint size) {
  const size_t n = std::min<size_t>(size, kPaletteBytes);
  const guchar* from = buf + (size - n);
  for (size_t i = 0; i < n; ++i) c->tail[(c->bytes - n + i) % kPaletteBytes] = from[i];
}

// Probes the bytes so far for the first header and announces the size; false with an error
// when the header gives a size that is refused.
bool probe_size(Context* c, const pcxpixbuf::Module& m, GError** error) {
  c->next_probe = c->bytes * 2;
  const pcxpixbuf::ProbeResult p = pcxpixbuf::probe(m, fd_path(c->fd).c_str());
  // Until the first header has arrived, a DCX probe may find no pages yet.
  if (!p.ok || p.pages < 1 || p.width < 1 || p.height < 1) return true;
  if (p.width > pcxpixbuf::kMaxSide || p.height > pcxpixbuf::kMaxSide) {
    set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "The image header gives an invalid size");
    return false;
  }
  if (uint64_t{p.width} * p.height > pcxpixbuf::kMaxPixels) {
    set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
              "The image is too large (" + std::to_string(p.width) + " x " +
                  std::to_string(p.height) + " pixels)");
    return false;
  }
  if (!announce_size(c, p.width, p.height)) return true;
  // A first page of 256 colours followed by others has its palette where the next page
  // begins, which may lie anywhere.
  const bool palette_before_next = p.dcx && p.depth == 8 && p.pages > 1;
  if ((p.depth == 1 || p.depth == 8 || p.depth == 24 || p.depth == 32) && !palette_before_next) {
    const uint64_t raw = uint64_t{p.width} * p.height * p.depth / 8;
    c->next_trial = std::max<uint64_t>(2 * raw + 128 + kPaletteBytes, 64 << 10);
  }
  return true;
}

// The palette put behind the trials' bytes: marker 12, then entry k of grey k, so that entry
// 0xAA (the run of a trial) is not black.
const uint8_t* trial_palette() {
  static const auto palette = [] {
    std::array<uint8_t, kPaletteBytes> p{};
    p[0] = 12;
    for (size_t i = 0; i < 768; ++i) p[1 + i] = static_cast<uint8_t>(i / 3);
    return p;
  }();
  return palette.data();
}

// Loads the first image from the kept bytes followed by `run_bytes` bytes of a run of 0xAA
// (codes FF AA, 63 bytes each) and the trial palette; the kept bytes are left as they were.
bool load_trial(Context* c, const pcxpixbuf::Module& m, size_t run_bytes,
                pcxpixbuf::LoadedImage& out) {
  static const auto run = [] {
    std::array<uint8_t, 65536> r{};
    for (size_t i = 0; i < r.size(); i += 2) r[i] = 0xFF, r[i + 1] = 0xAA;
    return r;
  }();
  bool ok = true;
  for (size_t done = 0; ok && done < run_bytes; done += run.size()) {
    ok = write_all(c->fd, run.data(), std::min(run.size(), run_bytes - done));
  }
  ok = ok && write_all(c->fd, trial_palette(), kPaletteBytes);
  std::string why;
  ok = ok && pcxpixbuf::load_first_image(m, fd_path(c->fd).c_str(), out, &why) ==
                 pcxpixbuf::Failure::none;
  const bool restored = ftruncate(c->fd, static_cast<off_t>(c->kept)) == 0 &&
                        lseek(c->fd, static_cast<off_t>(c->kept), SEEK_SET) >= 0;
  return ok && restored;
}

// Whether the kept bytes decide the first image: the same image behind nothing and behind a
// run long enough to complete any line (1 MiB of codes make 33 MB of line bytes).
bool decided(Context* c, const pcxpixbuf::Module& m) {
  pcxpixbuf::LoadedImage cut;
  pcxpixbuf::LoadedImage run;
  if (!load_trial(c, m, 0, cut) || !load_trial(c, m, size_t{1} << 20, run)) return false;
  return cut.width == run.width && cut.height == run.height &&
         std::memcmp(cut.pixels, run.pixels, size_t{cut.width} * cut.height * 4) == 0;
}

// The probe and the trial due at the bytes so far.
bool check(Context* c, GError** error) {
  const bool probe_due = !c->sized && c->bytes >= c->next_probe;
  const bool trial_due = c->next_trial != 0 && c->bytes >= c->next_trial;
  if (!probe_due && !trial_due) return true;
  const pcxpixbuf::Module* m = module_or_error(error);
  if (m == nullptr) return false;
  if (probe_due && !probe_size(c, *m, error)) return false;
  if (c->next_trial != 0 && c->bytes >= c->next_trial) {
    c->next_trial = c->bytes * 2;
    if (decided(c, *m)) {
      c->keep_until = c->kept;
      c->next_trial = 0;
    }
  }
  return true;
}

gboolean pcx_load_increment_impl(gpointer context, const guchar* buf, guint size, GError** error) {
  auto* c = static_cast<Context*>(context);
  if (c->skip) return TRUE;
  if (c->bytes + size > kMaxFileBytes) {
    set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "The image file is too large");
    return FALSE;
  }
  // A large buffer is taken in pieces that end where a probe or a trial is due, so that no
  // more is kept than the first image needs.
  while (size > 0) {
    guint n = size;
    const bool gathering = c->kept == c->bytes && c->kept < c->keep_until;
    if (gathering) {
      uint64_t until = c->keep_until;
      if (!c->sized) until = std::min(until, c->next_probe);
      if (c->next_trial != 0) until = std::min(until, c->next_trial);
      if (until > c->bytes) n = static_cast<guint>(std::min<uint64_t>(n, until - c->bytes));
      if (!write_all(c->fd, buf, n)) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                  std::string("Cannot keep the image data: ") + g_strerror(errno));
        return FALSE;
      }
      c->kept += n;
    }
    c->bytes += n;
    remember_tail(c, buf, n);
    buf += n;
    size -= n;
    if (gathering && !check(c, error)) return FALSE;
  }
  return TRUE;
}

// Makes the memory file as long as the stream, with its last bytes in place: what was not kept
// reads as zeros, and takes no memory.
bool complete_file(Context* c) {
  if (c->kept >= c->bytes) return true;
  if (ftruncate(c->fd, static_cast<off_t>(c->bytes)) != 0) return false;
  const uint64_t n = std::min<uint64_t>(c->bytes, kPaletteBytes);
  uint8_t last[kPaletteBytes];
  for (uint64_t i = 0; i < n; ++i) last[i] = c->tail[(c->bytes - n + i) % kPaletteBytes];
  return pwrite(c->fd, last, n, static_cast<off_t>(c->bytes - n)) == static_cast<ssize_t>(n);
}

// Loads the first image from what the context gathered.
GdkPixbuf* load_gathered(Context* c, GError** error) {
  if (!complete_file(c)) {
    set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
              std::string("Cannot keep the image data: ") + g_strerror(errno));
    return nullptr;
  }
  return load_path(fd_path(c->fd).c_str(), error);
}

gboolean pcx_stop_load_impl(gpointer context, GError** error) {
  auto* c = static_cast<Context*>(context);
  if (c->skip) {
    free_context(c);
    return TRUE;
  }
  GdkPixbuf* pixbuf = load_gathered(c, error);
  if (pixbuf == nullptr) {
    free_context(c);
    return FALSE;
  }
  const uint32_t w = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  const uint32_t h = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  if (c->sized || announce_size(c, w, h)) {
    if (c->prepared_func != nullptr) c->prepared_func(pixbuf, nullptr, c->user_data);
    if (c->updated_func != nullptr) {
      c->updated_func(pixbuf, 0, 0, static_cast<int>(w), static_cast<int>(h), c->user_data);
    }
  }
  g_object_unref(pixbuf);
  free_context(c);
  return TRUE;
}

GdkPixbuf* pcx_load_impl(FILE* f, GError** error) {
  const int fd = fileno(f);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The module opens the file itself, by the name of the descriptor gdk-pixbuf opened.
    return load_path(fd_path(fd).c_str(), error);
  }
  // A pipe or a device: read as an incremental load is, keeping what the first image needs.
  Context* c = new_context(nullptr, nullptr, nullptr, nullptr, error);
  if (c == nullptr) return nullptr;
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    if (!pcx_load_increment_impl(c, buffer, static_cast<guint>(n), error)) {
      free_context(c);
      return nullptr;
    }
  }
  if (std::ferror(f)) {
    set_error(error, GDK_PIXBUF_ERROR_FAILED,
              std::string("Cannot read the image stream: ") + g_strerror(errno));
    free_context(c);
    return nullptr;
  }
  GdkPixbuf* pixbuf = load_gathered(c, error);
  free_context(c);
  return pixbuf;
}

// Saving.

bool parse_flag(const char* value, bool* out) {
  static const char* const yes[] = {"1", "yes", "true", "on"};
  static const char* const no[] = {"0", "no", "false", "off"};
  for (const char* y : yes) {
    if (g_ascii_strcasecmp(value, y) == 0) return *out = true, true;
  }
  for (const char* n : no) {
    if (g_ascii_strcasecmp(value, n) == 0) return *out = false, true;
  }
  return false;
}

bool parse_number(const char* value, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

bool parse_options(gchar** keys, gchar** values, pcxpixbuf::SaveRequest* r, GError** error) {
  for (int i = 0; keys != nullptr && keys[i] != nullptr; ++i) {
    const char* key = keys[i];
    const char* value = values[i] != nullptr ? values[i] : "";
    long n = 0;
    bool flag = false;
    if (std::strcmp(key, "bits") == 0) {
      if (!parse_number(value, 1, 24, &n) || (n != 1 && n != 4 && n != 8 && n != 24)) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "PCX bits must be 1, 4, 8 or 24; value '%s' is not allowed", value);
        return false;
      }
      r->bits = static_cast<uint32_t>(n);
    } else if (std::strcmp(key, "grey") == 0 || std::strcmp(key, "dither") == 0) {
      if (!parse_flag(value, &flag)) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "PCX %s must be yes or no; value '%s' is not allowed", key, value);
        return false;
      }
      (key[0] == 'g' ? r->grey : r->dither) = flag;
    } else if (std::strcmp(key, "x-dpi") == 0 || std::strcmp(key, "y-dpi") == 0) {
      if (!parse_number(value, 1, 65535, &n)) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "PCX %s must be a whole number from 1 to 65535; value '%s' is not allowed", key,
                    value);
        return false;
      }
      (key[0] == 'x' ? r->x_dpi : r->y_dpi) = static_cast<double>(n);
    } else {
      g_warning("Unrecognized parameter (%s) passed to the PCX saver.", key);
    }
  }
  return true;
}

extern "C" gboolean pcx_is_save_option_supported(const gchar* key) {
  static const char* const supported[] = {"bits", "grey", "dither", "x-dpi", "y-dpi"};
  for (const char* s : supported) {
    if (std::strcmp(key, s) == 0) return TRUE;
  }
  return FALSE;
}

gboolean pcx_save_to_callback_impl(GdkPixbufSaveFunc save_func, gpointer user_data,
                                   GdkPixbuf* pixbuf, gchar** keys, gchar** values,
                                   GError** error) {
  pcxpixbuf::SaveRequest request;
  if (!parse_options(keys, values, &request, error)) return FALSE;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    set_error(error, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
              "Only 8-bit RGB and RGBA images can be saved as PCX");
    return FALSE;
  }
  // The header holds the right and bottom edges in 16 bits.
  if (width < 1 || height < 1 || width > 65535 || height > 65535) {
    set_error(error, GDK_PIXBUF_ERROR_FAILED,
              "A PCX image is 1 to 65535 pixels wide and high; this one is " +
                  std::to_string(width) + " x " + std::to_string(height));
    return FALSE;
  }
  const pcxpixbuf::Module* m = module_or_error(error);
  if (m == nullptr) return FALSE;
  const uint64_t count = uint64_t(width) * uint64_t(height);
  glib::RGB32* pixels = pcxpixbuf::alloc_pixels(count);
  if (pixels == nullptr) {
    set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory to save the image");
    return FALSE;
  }
  pcxpixbuf::pixbuf_to_rgb32(gdk_pixbuf_read_pixels(pixbuf),
                             static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf)), channels,
                             static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                             reinterpret_cast<uint8_t*>(pixels));
  request.pixels = pixels;
  request.width = static_cast<uint32_t>(width);
  request.height = static_cast<uint32_t>(height);

  // The module writes into a memory file; only a whole file reaches the application.
  const int fd = new_memfd("pcx-save");
  if (fd < 0) {
    pcxpixbuf::release_pixels(pixels);
    set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
              std::string("Cannot make a memory file: ") + g_strerror(errno));
    return FALSE;
  }
  std::string why;
  const bool saved = pcxpixbuf::save_image(*m, fd_path(fd).c_str(), request, &why);
  pcxpixbuf::release_pixels(pixels);
  if (!saved) {
    close(fd);
    set_error(error, GDK_PIXBUF_ERROR_FAILED, "Could not save the PCX image: " + why);
    return FALSE;
  }
  gboolean ok = TRUE;
  char buffer[65536];
  off_t at = 0;
  while (ok) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_error(error, GDK_PIXBUF_ERROR_FAILED,
                std::string("Cannot read back the saved image: ") + g_strerror(errno));
      ok = FALSE;
      break;
    }
    if (n == 0) break;
    ok = save_func(buffer, static_cast<gsize>(n), error, user_data);
    at += n;
  }
  close(fd);
  return ok;
}

gboolean write_to_file(const gchar* buf, gsize count, GError** error, gpointer data) {
  if (std::fwrite(buf, 1, count, static_cast<FILE*>(data)) != count) {
    const int saved = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                "Error writing to image file: %s", g_strerror(saved));
    return FALSE;
  }
  return TRUE;
}

gboolean pcx_save_impl(FILE* f, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
  return pcx_save_to_callback_impl(&write_to_file, f, pixbuf, keys, values, error);
}

// The entry points gdk-pixbuf calls: nothing may be thrown into its C frames.
template <typename R, typename F>
R guarded(GError** error, R failed, F&& body) {
  try {
    return body();
  } catch (...) {
    if (error != nullptr && *error == nullptr) {
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                          "Not enough memory to handle the PCX image");
    }
    return failed;
  }
}

extern "C" GdkPixbuf* pcx_load(FILE* f, GError** error) {
  return guarded<GdkPixbuf*>(error, nullptr, [&] { return pcx_load_impl(f, error); });
}

extern "C" gpointer pcx_begin_load(GdkPixbufModuleSizeFunc size_func,
                                   GdkPixbufModulePreparedFunc prepared_func,
                                   GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data,
                                   GError** error) {
  return guarded<gpointer>(error, nullptr, [&] {
    return pcx_begin_load_impl(size_func, prepared_func, updated_func, user_data, error);
  });
}

extern "C" gboolean pcx_load_increment(gpointer context, const guchar* buf, guint size,
                                       GError** error) {
  return guarded<gboolean>(error, FALSE,
                           [&] { return pcx_load_increment_impl(context, buf, size, error); });
}

extern "C" gboolean pcx_stop_load(gpointer context, GError** error) {
  return guarded<gboolean>(error, FALSE, [&] { return pcx_stop_load_impl(context, error); });
}

extern "C" gboolean pcx_save_to_callback(GdkPixbufSaveFunc save_func, gpointer user_data,
                                         GdkPixbuf* pixbuf, gchar** keys, gchar** values,
                                         GError** error) {
  return guarded<gboolean>(error, FALSE, [&] {
    return pcx_save_to_callback_impl(save_func, user_data, pixbuf, keys, values, error);
  });
}

extern "C" gboolean pcx_save(FILE* f, GdkPixbuf* pixbuf, gchar** keys, gchar** values,
                             GError** error) {
  return guarded<gboolean>(error, FALSE,
                           [&] { return pcx_save_impl(f, pixbuf, keys, values, error); });
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->load = pcx_load;
  module->begin_load = pcx_begin_load;
  module->stop_load = pcx_stop_load;
  module->load_increment = pcx_load_increment;
  module->save = pcx_save;
  module->save_to_callback = pcx_save_to_callback;
  module->is_save_option_supported = pcx_is_save_option_supported;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  // PCX: the manufacturer byte 10 and a version of 0, 2, 3, 4 or 5. DCX: the page table's
  // signature 987654321, little-endian.
  static GdkPixbufModulePattern signature[] = {
      {const_cast<char*>("\x0a"
                         "x"),
       const_cast<char*>(" z"), 80},
      {const_cast<char*>("\x0a\x02"), nullptr, 80},
      {const_cast<char*>("\x0a\x03"), nullptr, 80},
      {const_cast<char*>("\x0a\x04"), nullptr, 80},
      {const_cast<char*>("\x0a\x05"), nullptr, 80},
      {const_cast<char*>("\xb1\x68\xde\x3a"), nullptr, 100},
      {nullptr, nullptr, 0}};
  static const gchar* mime_types[] = {"image/vnd.zbrush.pcx", "image/x-pcx", "image/x-dcx",
                                      nullptr};
  static const gchar* extensions[] = {"pcx", "pcc", "dcx", nullptr};
  info->name = const_cast<gchar*>("pcx");
  info->signature = signature;
  info->description = const_cast<gchar*>("PCX and DCX images (ZSoft Paintbrush)");
  info->mime_types = const_cast<gchar**>(mime_types);
  info->extensions = const_cast<gchar**>(extensions);
  info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = const_cast<gchar*>("as pcxfilter");
}

}  // extern "C"
