// Windows bitmaps: BITMAPINFOHEADER and its V2 to V5 extensions; 1, 2, 4 and 8-bit palette
// images, uncompressed or RLE4/RLE8; 16 and 32-bit pixels with their own colour masks
// (bitfields) or the default ones, 24-bit pixels; rows bottom-up or top-down.
//
// Every size the header gives is checked in 64-bit arithmetic: an uncompressed raster against
// the file's length before the page is allocated, every page against the pixel limits
// (PageSink). Pixels an RLE raster leaves unwritten get palette entry 0, indexes past the
// palette black. A page whose alpha mask gives every pixel 0 is taken as opaque (writers that
// fill the mask's bits with nothing are common); any other transparency is kept when the caller
// asks (ReadHooks::alpha), else composed onto the background.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/formats/readers.h"

namespace pcxtool::formats {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr uint32_t kRgb = 0;
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kRle4 = 2;
constexpr uint32_t kBitfields = 3;
constexpr uint32_t kAlphaBitfields = 6;

// The file header (14 bytes), the largest info header (124) with masks after the smallest
// (16), and the largest palette (1024).
constexpr size_t kHeadBytes = 14 + 124 + 16 + 1024;

// One colour mask: the bits of a pixel value that hold a channel.
struct Mask {
  uint32_t bits = 0;
  unsigned shift = 0;
  unsigned width = 0;  // bits set, all contiguous
  // The channel of a pixel value as 0 to 255.
  uint8_t value(uint32_t pixel) const {
    if (width == 0) return 0;
    const uint32_t v = (pixel & bits) >> shift;
    if (width >= 8) return static_cast<uint8_t>(v >> (width - 8));
    const uint32_t top = (1u << width) - 1;
    return static_cast<uint8_t>((v * 255 + top / 2) / top);
  }
};

bool make_mask(uint32_t bits, uint32_t bpp, Mask* m) {
  m->bits = bits;
  if (bits == 0) return true;
  if (bpp < 32 && (bits >> bpp) != 0) return false;
  m->shift = static_cast<unsigned>(__builtin_ctz(bits));
  m->width = static_cast<unsigned>(__builtin_popcount(bits));
  // Contiguous: the set bits shifted down are all ones.
  return ((bits >> m->shift) & ((bits >> m->shift) + 1)) == 0;
}

struct Header {
  uint64_t file_bytes = 0;
  uint64_t offset = 0;  // of the raster
  uint32_t info_bytes = 0;
  int64_t width = 0;
  int64_t height = 0;  // rows, whatever their order
  bool top_down = false;
  uint32_t bpp = 0;
  uint32_t compression = 0;
  double x_dpi = 0;
  double y_dpi = 0;
  Mask red, green, blue, alpha;
  glib::RGB32 palette[256] = {};  // missing entries are black
  uint32_t colours = 0;           // entries the file gives
  bool has_alpha() const { return alpha.bits != 0; }
};

uint32_t u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool damaged(std::string* error, const char* what) {
  *error = std::string("damaged BMP header (") + what + ")";
  return false;
}

// Reads and checks everything before the raster. False with a message.
bool read_header(std::FILE* f, Header* h, std::string* error) {
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  h->file_bytes = static_cast<uint64_t>(st.st_size);
  uint8_t head[kHeadBytes] = {};
  const size_t got = std::fread(head, 1, sizeof head, f);
  if (got < 18 || head[0] != 'B' || head[1] != 'M') return damaged(error, "too short");
  h->offset = u32(head + 10);
  h->info_bytes = u32(head + 14);
  const uint32_t n = h->info_bytes;
  if (n != 40 && n != 52 && n != 56 && n != 108 && n != 124) {
    *error = "unsupported BMP header of " + std::to_string(n) +
             " bytes (BITMAPINFOHEADER and its V2 to V5 forms are read)";
    return false;
  }
  if (got < 14 + size_t{n}) return damaged(error, "truncated");
  const uint8_t* info = head + 14;
  const auto width = static_cast<int32_t>(u32(info + 4));
  const auto height = static_cast<int32_t>(u32(info + 8));
  h->bpp = u16(info + 14);
  h->compression = u32(info + 16);
  if (width <= 0 || height == 0 || height == INT32_MIN) return damaged(error, "no pixels");
  h->width = width;
  h->top_down = height < 0;
  h->height = height < 0 ? -int64_t{height} : height;
  const auto x_ppm = static_cast<int32_t>(u32(info + 24));
  const auto y_ppm = static_cast<int32_t>(u32(info + 28));
  if (x_ppm > 0 && y_ppm > 0) {
    h->x_dpi = std::round(x_ppm * 0.0254);
    h->y_dpi = std::round(y_ppm * 0.0254);
  }
  const uint32_t bpp = h->bpp;
  const uint32_t c = h->compression;
  const bool paletted = bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8;
  const bool fits = (c == kRgb && (paletted || bpp == 16 || bpp == 24 || bpp == 32)) ||
                    (c == kRle8 && bpp == 8) || (c == kRle4 && bpp == 4) ||
                    ((c == kBitfields || c == kAlphaBitfields) && (bpp == 16 || bpp == 32));
  if (!fits) {
    *error = "unsupported BMP compression " + std::to_string(c) + " at " + std::to_string(bpp) +
             " bits per pixel";
    return false;
  }
  // Colour masks: in the header from V2 on, else after it.
  size_t end = 14 + size_t{n};
  uint32_t masks[4] = {0, 0, 0, 0};
  if (c == kBitfields || c == kAlphaBitfields) {
    // V2 holds the colour masks, V3 on the alpha mask too.
    const size_t count = n == 40 ? (c == kAlphaBitfields ? 4 : 3) : (n == 52 ? 3 : 4);
    if (n == 40) {
      if (got < end + 4 * count) return damaged(error, "truncated");
      end += 4 * count;
    }
    for (size_t i = 0; i < count; ++i) masks[i] = u32(info + 40 + 4 * i);
  } else if (bpp == 16) {
    masks[0] = 0x7c00;
    masks[1] = 0x03e0;
    masks[2] = 0x001f;
  } else if (bpp == 32) {
    masks[0] = 0xff0000;
    masks[1] = 0xff00;
    masks[2] = 0xff;
  }
  if (!make_mask(masks[0], bpp, &h->red) || !make_mask(masks[1], bpp, &h->green) ||
      !make_mask(masks[2], bpp, &h->blue) || !make_mask(masks[3], bpp, &h->alpha)) {
    return damaged(error, "colour masks");
  }
  if (h->offset < end || h->offset > h->file_bytes) return damaged(error, "raster offset");
  if (paletted) {
    const uint32_t most = 1u << bpp;
    const uint32_t used = u32(info + 32);
    const uint64_t room = (std::min<uint64_t>(h->offset, got) - end) / 4;
    h->colours = static_cast<uint32_t>(std::min<uint64_t>({used == 0 ? most : used, most, room}));
    for (uint32_t i = 0; i < h->colours; ++i) {
      const uint8_t* e = head + end + 4 * size_t{i};
      h->palette[i] = {e[0], e[1], e[2], 0};
    }
  }
  return true;
}

uint64_t row_bytes(const Header& h) { return (uint64_t(h.width) * h.bpp + 7) / 8; }
uint64_t row_stride(const Header& h) { return (uint64_t(h.width) * h.bpp + 31) / 32 * 4; }

// Whether the file holds the whole uncompressed raster (the last row's padding may be missing).
bool raster_fits(const Header& h) {
  uint64_t before_last = 0;
  uint64_t end = 0;
  return checked_mul(row_stride(h), uint64_t(h.height) - 1, &before_last) &&
         !__builtin_add_overflow(h.offset, before_last, &end) &&
         !__builtin_add_overflow(end, row_bytes(h), &end) && end <= h.file_bytes;
}

class Decoder {
 public:
  Decoder(const Header& h, PageSink& sink, glib::RGB32* pixels)
      : h_(h), sink_(sink), pixels_(pixels) {}

  // The pixels of stored row `y` (the file's order).
  glib::RGB32* row(uint64_t y) const {
    const uint64_t at = h_.top_down ? y : uint64_t(h_.height) - 1 - y;
    return pixels_ + at * uint64_t(h_.width);
  }

  void from_fields(const uint8_t* in, glib::RGB32* out) const {
    const uint64_t w = uint64_t(h_.width);
    for (uint64_t x = 0; x < w; ++x) {
      uint32_t v = 0;
      if (h_.bpp == 16) {
        v = u16(in + 2 * x);
      } else {
        v = u32(in + 4 * x);
      }
      out[x] = {h_.blue.value(v), h_.green.value(v), h_.red.value(v),
                h_.has_alpha() ? h_.alpha.value(v) : uint8_t{255}};
    }
  }

  void convert_row(const uint8_t* in, glib::RGB32* out) const {
    const uint64_t w = uint64_t(h_.width);
    if (h_.bpp <= 8) {
      const unsigned per_byte = 8 / h_.bpp;
      const unsigned top = (1u << h_.bpp) - 1;
      for (uint64_t x = 0; x < w; ++x) {
        const unsigned shift = 8 - h_.bpp * (1 + static_cast<unsigned>(x % per_byte));
        out[x] = h_.palette[(in[x / per_byte] >> shift) & top];
        out[x].fourth = 255;
      }
    } else if (h_.bpp == 24) {
      for (uint64_t x = 0; x < w; ++x) out[x] = {in[3 * x], in[3 * x + 1], in[3 * x + 2], 255};
    } else {
      from_fields(in, out);
    }
  }

  bool uncompressed(std::FILE* f) {
    std::vector<uint8_t> line;
    line.resize(row_stride(h_));
    const uint64_t height = uint64_t(h_.height);
    const size_t last = static_cast<size_t>(row_bytes(h_));
    for (uint64_t y = 0; y < height; ++y) {
      const size_t want = y + 1 == height ? last : line.size();
      if (std::fread(line.data(), 1, want, f) != want) return truncated();
      convert_row(line.data(), row(y));
      if (!sink_.progress(y + 1, height)) return false;
    }
    return true;
  }

  // RLE8 and RLE4: runs of an index, and escapes (0 then 0: end of row, 1: end of the image,
  // 2: a move right and down, 3 and more: that many indexes stored as they are).
  bool run_length(const std::vector<uint8_t>& data) {
    const uint64_t width = uint64_t(h_.width);
    const uint64_t height = uint64_t(h_.height);
    const bool four = h_.compression == kRle4;
    glib::RGB32 first = h_.palette[0];
    first.fourth = 255;
    for (uint64_t y = 0; y < height; ++y) std::fill(row(y), row(y) + width, first);
    uint64_t x = 0;
    uint64_t y = 0;
    size_t at = 0;
    auto put = [&](unsigned index) {
      if (x < width && y < height) {
        row(y)[x] = h_.palette[index];
        row(y)[x].fourth = 255;
      }
      ++x;
    };
    auto next_row = [&](uint64_t rows) {
      for (uint64_t k = 0; k < rows && y < height; ++k) {
        ++y;
        if (!sink_.progress(std::min(y, height), height)) return false;
      }
      return true;
    };
    while (y < height) {
      if (data.size() - at < 2) return truncated();
      const unsigned count = data[at];
      const unsigned value = data[at + 1];
      at += 2;
      if (count > 0) {
        for (unsigned i = 0; i < count; ++i) {
          put(four ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
        }
      } else if (value == 0) {
        x = 0;
        if (!next_row(1)) return false;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        if (data.size() - at < 2) return truncated();
        x += data[at];
        const unsigned down = data[at + 1];
        at += 2;
        if (!next_row(down)) return false;
      } else {
        const size_t bytes = four ? (value + 3) / 4 * 2 : (value + 1) / 2 * 2;
        if (data.size() - at < bytes) return truncated();
        for (unsigned i = 0; i < value; ++i) {
          put(four ? (i % 2 == 0 ? data[at + i / 2] >> 4 : data[at + i / 2] & 15) : data[at + i]);
        }
        at += bytes;
      }
    }
    return y >= height || sink_.progress(height, height);
  }

  // Keeps or composes transparency; all-zero alpha is taken as opaque.
  void settle() const {
    const uint64_t count = uint64_t(h_.width) * uint64_t(h_.height);
    bool any = false;
    bool transparent = false;
    if (h_.has_alpha()) {
      for (uint64_t i = 0; i < count; ++i) {
        any = any || pixels_[i].fourth != 0;
        transparent = transparent || pixels_[i].fourth != 255;
      }
    }
    if (any && transparent && sink_.hooks().alpha != nullptr) {
      mark_alpha(sink_.hooks().alpha, sink_.list().images.count - 1);
      return;
    }
    const glib::RGB32 bg = sink_.hooks().background;
    for (uint64_t i = 0; i < count; ++i) {
      glib::RGB32& p = pixels_[i];
      const unsigned a = any ? p.fourth : 255;
      if (a != 255) {
        p.blue = over(p.blue, a, bg.blue);
        p.green = over(p.green, a, bg.green);
        p.red = over(p.red, a, bg.red);
      }
      p.fourth = 0;
    }
  }

 private:
  bool truncated() { return sink_.fail(ReadResult::failed, "the BMP file is truncated"); }

  const Header& h_;
  PageSink& sink_;
  glib::RGB32* pixels_;
};

const char* compression_of(const Header& h) {
  switch (h.compression) {
    case kRle8:
      return "RLE8";
    case kRle4:
      return "RLE4";
    default:
      return "none";
  }
}

}  // namespace

void read_bmp(const std::string& path, PageSink& sink) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    sink.fail(ReadResult::failed, std::string("cannot open: ") + std::strerror(errno));
    return;
  }
  Header h;
  std::string error;
  if (!read_header(f.get(), &h, &error)) {
    sink.fail(ReadResult::failed, error);
    return;
  }
  const bool rle = h.compression == kRle8 || h.compression == kRle4;
  if (!rle && !raster_fits(h)) {
    sink.fail(ReadResult::failed, "the BMP file is truncated");
    return;
  }
  // A page not asked for is counted, not decoded.
  if (!sink.wanted(0)) {
    sink.skip_page(uint64_t(h.width), uint64_t(h.height));
    return;
  }
  glib::RGB32* pixels = sink.begin_page(uint64_t(h.width), uint64_t(h.height), h.x_dpi, h.y_dpi);
  if (pixels == nullptr) return;
  // The compressed raster is read whole: it is no longer than the file.
  std::vector<uint8_t> data;
  if (rle) data.resize(static_cast<size_t>(h.file_bytes - h.offset));
  if (fseeko(f.get(), static_cast<off_t>(h.offset), SEEK_SET) != 0 ||
      (rle && std::fread(data.data(), 1, data.size(), f.get()) != data.size())) {
    sink.fail(ReadResult::failed, std::string("cannot read: ") + std::strerror(errno));
    return;
  }
  Decoder d(h, sink, pixels);
  if (rle ? d.run_length(data) : d.uncompressed(f.get())) d.settle();
}

bool bmp_info(const std::string& path, ImageInfo* info, std::string* error) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  Header h;
  if (!read_header(f.get(), &h, error)) return false;
  PageInfo page;
  page.width = static_cast<uint32_t>(h.width);
  page.height = static_cast<uint32_t>(h.height);
  page.bits_per_pixel = h.bpp;
  page.colour = h.bpp <= 8 ? "palette" : "RGB";
  page.alpha = h.has_alpha();
  page.x_resolution = h.x_dpi;
  page.y_resolution = h.y_dpi;
  page.compression = compression_of(h);
  info->pages.push_back(page);
  return true;
}

}  // namespace pcxtool::formats
