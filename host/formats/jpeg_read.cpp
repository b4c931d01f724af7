// JPEG through libjpeg(-turbo). libjpeg reports errors by calling error_exit, which must not
// return; it jumps back to a setjmp in one of the small functions below, each of which holds
// nothing but plain data, so the jump never crosses a frame with C++ objects to destroy.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "host/formats/readers.h"

namespace pcxtool::formats {

namespace {

// Progressive files can hold any number of scans, each a pass over the whole image (a few
// bytes can code a scan of nothing but end-of-band runs). The usual scripts use 10 or 11, the
// finest successive approximation a few dozen; a file with more scans than a small image
// allows, or than 64 for an image of a million pixels or more, is taken for one crafted to
// keep the decoder busy, so that reading costs a small multiple of the pixels at most.
constexpr int kMinScans = 64;
constexpr int kMaxScans = 1000;
constexpr uint64_t kScanPixels = uint64_t{1} << 26;  // pixels times scans at most, past 64

int scan_limit(uint64_t pixels) {
  const uint64_t by_size = kScanPixels / std::max<uint64_t>(pixels, 1);
  return static_cast<int>(std::clamp<uint64_t>(by_size, kMinScans, kMaxScans));
}
// Ceiling on libjpeg's own working memory (coefficient buffers of progressive files).
constexpr long kMaxDecoderMemory = 1L << 30;

struct Decoder {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_progress_mgr monitor{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  int max_scans = kMaxScans;
  bool truncated = false;
  bool created = false;
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

Decoder* decoder_of(j_common_ptr c) { return reinterpret_cast<Decoder*>(c->client_data); }

[[noreturn]] void on_error(j_common_ptr c) {
  Decoder* d = decoder_of(c);
  (*c->err->format_message)(c, d->message);
  std::longjmp(d->jump, 1);
}

// Warnings are not printed; the one that matters, data ending early, fails the read.
void on_message(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) decoder_of(c)->truncated = true;
}

void on_progress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  const int limit = decoder_of(c)->max_scans;
  if (d->input_scan_number > limit) {
    std::snprintf(decoder_of(c)->message, sizeof decoder_of(c)->message,
                  "more than %d scans for its size", limit);
    std::longjmp(decoder_of(c)->jump, 1);
  }
}

bool open_header(Decoder* d, std::FILE* f) {
  d->cinfo.err = jpeg_std_error(&d->err);
  d->err.error_exit = on_error;
  d->err.emit_message = on_message;
  d->cinfo.client_data = d;
  if (setjmp(d->jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  d->cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  d->monitor.progress_monitor = on_progress;
  d->cinfo.progress = &d->monitor;
  jpeg_stdio_src(&d->cinfo, f);
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

bool start(Decoder* d) {
  if (setjmp(d->jump)) return false;
  jpeg_start_decompress(&d->cinfo);
  return true;
}

bool read_rows(Decoder* d, JSAMPARRAY rows, JDIMENSION n, JDIMENSION* got) {
  if (setjmp(d->jump)) return false;
  *got = jpeg_read_scanlines(&d->cinfo, rows, n);
  return true;
}

bool finish(Decoder* d) {
  if (setjmp(d->jump)) return false;
  jpeg_finish_decompress(&d->cinfo);
  return true;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::string& path, std::string* error) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) *error = std::string("cannot open: ") + std::strerror(errno);
  return f;
}

std::string damaged(const Decoder& d) {
  return d.message[0] != '\0' ? std::string("damaged JPEG file (") + d.message + ")"
                              : std::string("damaged JPEG file");
}

void truncated(PageSink& sink) {
  sink.fail(ReadResult::failed,
            "the JPEG file is truncated (--keep-truncated keeps the rows it holds)");
}

void resolution(const jpeg_decompress_struct& c, double* x, double* y) {
  *x = *y = 0;
  if (c.X_density == 0 || c.Y_density == 0) return;
  if (c.density_unit == 1) {
    *x = c.X_density;
    *y = c.Y_density;
  } else if (c.density_unit == 2) {
    *x = c.X_density * 2.54;
    *y = c.Y_density * 2.54;
  }
}

// CMYK as libjpeg gives it, in place to blue, green, red. Adobe's files store the inks
// inverted (255 is no ink), which is what Photoshop writes and nearly every CMYK JPEG is.
void cmyk_to_bgr(glib::RGB32* row, uint32_t width, bool inverted) {
  auto* p = reinterpret_cast<uint8_t*>(row);
  for (uint32_t x = 0; x < width; ++x, p += 4) {
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    p[0] = static_cast<uint8_t>((y * k + 127) / 255);
    p[1] = static_cast<uint8_t>((m * k + 127) / 255);
    p[2] = static_cast<uint8_t>((c * k + 127) / 255);
    p[3] = 0;
  }
}

}  // namespace

void read_jpeg(const std::string& path, PageSink& sink) {
  std::string error;
  File f = open_file(path, &error);
  if (!f) {
    sink.fail(ReadResult::failed, error);
    return;
  }
  auto d = std::make_unique<Decoder>();
  if (!open_header(d.get(), f.get())) {
    sink.fail(ReadResult::failed, damaged(*d));
    return;
  }
  jpeg_decompress_struct& c = d->cinfo;
  d->max_scans = scan_limit(uint64_t{c.image_width} * c.image_height);
  const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  c.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRX;
  double x_dpi = 0;
  double y_dpi = 0;
  resolution(c, &x_dpi, &y_dpi);
  // The pixels first, before the decoder sets up its own buffers.
  glib::RGB32* pixels = sink.begin_page(c.image_width, c.image_height, x_dpi, y_dpi);
  if (pixels == nullptr) return;
  if (!start(d.get())) {
    sink.fail(ReadResult::failed, damaged(*d));
    return;
  }
  const uint32_t width = c.output_width;
  const uint32_t height = c.output_height;
  if (width != sink.page().width || height != sink.page().height || c.output_components != 4) {
    sink.fail(ReadResult::failed, "damaged JPEG file (unexpected output size)");
    return;
  }
  const bool inverted = c.saw_Adobe_marker != 0;
  // A progressive file reads all its scans before the first row: ended early, its rows are the
  // image its complete scans give. A sequential one ends at a row: the rows from that band on
  // are the decoder's filler, and become black.
  const bool short_scans = d->truncated;
  if (short_scans && !sink.hooks().keep_truncated) return truncated(sink);
  uint32_t kept = height;
  JSAMPROW rows[16];
  while (c.output_scanline < height) {
    const uint32_t y0 = c.output_scanline;
    const uint32_t n = std::min<uint32_t>(16, height - y0);
    for (uint32_t i = 0; i < n; ++i) {
      rows[i] = reinterpret_cast<JSAMPROW>(pixels + static_cast<size_t>(y0 + i) * width);
    }
    JDIMENSION got = 0;
    if (!read_rows(d.get(), rows, n, &got) || got == 0) {
      sink.fail(ReadResult::failed, damaged(*d));
      return;
    }
    for (uint32_t i = 0; i < got; ++i) {
      glib::RGB32* row = pixels + static_cast<size_t>(y0 + i) * width;
      if (cmyk) {
        cmyk_to_bgr(row, width, inverted);
      } else {
        for (uint32_t x = 0; x < width; ++x) row[x].fourth = 0;
      }
    }
    if (d->truncated && !short_scans) {
      if (!sink.hooks().keep_truncated) return truncated(sink);
      kept = y0;
      std::fill(pixels + static_cast<size_t>(kept) * width,
                pixels + static_cast<size_t>(height) * width, glib::RGB32{0, 0, 0, 0});
      break;
    }
    if (!sink.progress(c.output_scanline, height)) return;
  }
  if (kept == height && !finish(d.get())) {
    sink.fail(ReadResult::failed, damaged(*d));
    return;
  }
  if (!d->truncated) return;
  if (!sink.hooks().keep_truncated) return truncated(sink);
  if (sink.hooks().warning != nullptr) {
    *sink.hooks().warning =
        short_scans ? "the JPEG file is truncated: kept the image its complete scans give"
                    : "the JPEG file is truncated: kept the first " + std::to_string(kept) +
                          " of " + std::to_string(height) + " rows, the rest of the page black";
  }
}

bool jpeg_info(const std::string& path, ImageInfo* info, std::string* error) {
  File f = open_file(path, error);
  if (!f) return false;
  auto d = std::make_unique<Decoder>();
  if (!open_header(d.get(), f.get())) {
    *error = damaged(*d);
    return false;
  }
  const jpeg_decompress_struct& c = d->cinfo;
  PageInfo page;
  page.width = c.image_width;
  page.height = c.image_height;
  page.bits_per_pixel = static_cast<uint32_t>(c.data_precision * c.num_components);
  switch (c.jpeg_color_space) {
    case JCS_GRAYSCALE:
      page.colour = "grey";
      break;
    case JCS_RGB:
      page.colour = "RGB";
      break;
    case JCS_CMYK:
      page.colour = "CMYK";
      break;
    case JCS_YCCK:
      page.colour = "YCCK";
      break;
    default:
      page.colour = "YCbCr";
      break;
  }
  resolution(c, &page.x_resolution, &page.y_resolution);
  page.compression = c.progressive_mode ? "JPEG progressive" : "JPEG baseline";
  info->pages.push_back(page);
  return true;
}

}  // namespace pcxtool::formats
