#include "host/formats/png_fast.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/base/signals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pcxtool::png_fast {

namespace {

struct Freer {
  void operator()(void* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t[], Freer>;

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool read_exact(std::FILE* f, void* to, size_t n) { return std::fread(to, 1, n, f) == n; }

// The CRC of a chunk: over its type and its data.
uint32_t chunk_crc(const uint8_t* type, const uint8_t* data, size_t n) {
  return static_cast<uint32_t>(libdeflate_crc32(libdeflate_crc32(0, type, 4), data, n));
}

bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The largest chunk length libpng takes, 2^31 - 1.
constexpr uint32_t kMaxChunk = 0x7FFFFFFF;
// libpng refuses an IDAT chunk above the larger of the reader's chunk limit and about the size
// of the image's rows; below both it takes them.
constexpr uint64_t kChunkLimit = kMaxChunkBytes;
// The most bytes of inflated RGBA rows held beside the pixels.
constexpr uint64_t kMaxOwnRows = uint64_t{256} << 20;
// Ancillary chunks after the image data are checked here up to this size.
constexpr uint32_t kMaxTrailer = 1 << 20;

// Gathers the data of the IDAT chunks, the first of `first_length` bytes already begun, into
// `stream` (at most `capacity` bytes), then walks the chunks after them up to IEND. False when
// anything is other than plain.
bool gather(std::FILE* f, uint32_t first_length, uint64_t idat_limit, uint8_t* stream,
            size_t capacity, size_t* stream_size) {
  static constexpr uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
  size_t size = 0;
  uint32_t length = first_length;
  uint8_t head[8];
  for (;;) {
    if (length > kMaxChunk || length > idat_limit || length > capacity - size) return false;
    uint8_t crc[4];
    if (!read_exact(f, stream + size, length) || !read_exact(f, crc, 4)) return false;
    if (chunk_crc(kIdat, stream + size, length) != be32(crc)) return false;
    size += length;
    if (!read_exact(f, head, 8)) return false;
    if (std::memcmp(head + 4, kIdat, 4) != 0) break;
    length = be32(head);
  }
  *stream_size = size;
  std::vector<uint8_t> data;
  for (;;) {
    const uint8_t* type = head + 4;
    length = be32(head);
    if (!is_letter(type[0]) || !is_letter(type[1]) || !is_letter(type[2]) || !is_letter(type[3])) {
      return false;
    }
    const bool end = std::memcmp(type, "IEND", 4) == 0;
    // Critical chunks other than IEND, chunks with the reserved bit set and large chunks are
    // left to libpng, as is a second run of IDAT chunks.
    if (end ? length != 0 : (type[0] & 0x20) == 0 || (type[2] & 0x20) != 0) return false;
    if (length > kMaxTrailer) return false;
    data.resize(length + 4);
    if (!read_exact(f, data.data(), data.size())) return false;
    if (chunk_crc(type, data.data(), length) != be32(data.data() + length)) return false;
    if (end) return true;
    if (!read_exact(f, head, 8)) return false;
  }
}

// Paeth's predictor as libpng chooses it: a (left) when it is nearest, then b (up), then c.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = std::abs(int{b} - c);
  const int pb = std::abs(int{a} - c);
  const int pc = std::abs(int{a} + b - 2 * c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

std::atomic<bool> plain_rows{false};

#if defined(__x86_64__) || defined(__i386__)
bool has_sse41() {
  static const bool has = __builtin_cpu_supports("sse4.1");
  return has && !plain_rows.load(std::memory_order_relaxed);
}

__attribute__((target("sse4.1"))) inline __m128i load_pixel(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return _mm_cvtepu8_epi16(_mm_cvtsi32_si128(static_cast<int>(v)));
}

// One step of Paeth in 16-bit lanes: the pixel from its filtered value x and its neighbours
// a (left), b (up) and c (up left).
__attribute__((target("sse4.1"))) inline __m128i paeth_step(__m128i x, __m128i a, __m128i b,
                                                            __m128i c) {
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = _mm_abs_epi16(bc);  // |p - a| with p = a + b - c
  const __m128i pb = _mm_abs_epi16(ac);
  const __m128i pc = _mm_abs_epi16(_mm_add_epi16(bc, ac));
  // b when pb <= pc, else c; then a when pa is at most the smaller of the two.
  const __m128i b_or_c = _mm_blendv_epi8(b, c, _mm_cmpgt_epi16(pb, pc));
  const __m128i not_a = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
  return _mm_and_si128(_mm_add_epi16(x, _mm_blendv_epi8(a, b_or_c, not_a)), _mm_set1_epi16(0xFF));
}

__attribute__((target("sse4.1"))) inline void store_pixel(uint8_t* p, __m128i v) {
  const uint32_t bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
  std::memcpy(p, &bytes, 4);
}

// Paeth from byte `from` (a pixel boundary past the first pixel) on, one pixel at a time, the
// next pixel's a being this one's result; returns where it stopped. Pixels move as 4 bytes:
// for RGB the fourth is the next pixel's first, overwritten next in `out` (whose buffer has
// room past the row). The last RGB pixel, whose fourth byte lies past the row, is left to the
// caller.
template <unsigned bpp>
__attribute__((target("sse4.1"))) size_t paeth_sse41(const uint8_t* in, const uint8_t* prev,
                                                     uint8_t* out, size_t from, size_t n) {
  __m128i a = load_pixel(out + from - bpp);
  __m128i c = load_pixel(prev + from - bpp);
  size_t i = from;
  for (; i + 4 <= n; i += bpp) {
    const __m128i b = load_pixel(prev + i);
    a = paeth_step(load_pixel(in + i), a, b, c);
    store_pixel(out + i, a);
    c = b;
  }
  return i;
}

// Two Paeth rows at once, `out0` below `prev` and `out1` below `out0`, for two chains of
// dependence instead of one: row 1 runs a pixel behind row 0, whose pixels above and above
// left it needs. Both rows' first pixels are done and each row has at least four pixels.
// Returns where row 0 stopped; row 1 stopped a pixel earlier.
template <unsigned bpp>
__attribute__((target("sse4.1"))) size_t paeth_pair_sse41(const uint8_t* in0, const uint8_t* in1,
                                                          const uint8_t* prev, uint8_t* out0,
                                                          uint8_t* out1, size_t n) {
  // Row 0's second pixel alone, so that row 1 has two pixels above to work from.
  __m128i c0 = load_pixel(prev);
  __m128i b0 = load_pixel(prev + bpp);
  __m128i a0 = paeth_step(load_pixel(in0 + bpp), load_pixel(out0), b0, c0);
  store_pixel(out0 + bpp, a0);
  c0 = b0;
  __m128i a1 = load_pixel(out1);
  __m128i c1 = load_pixel(out0);
  size_t i = 2 * bpp;
  for (; i + 4 <= n; i += bpp) {
    const __m128i b1 = a0;  // row 0's pixel left of i, above row 1's pixel i - bpp
    a1 = paeth_step(load_pixel(in1 + i - bpp), a1, b1, c1);
    c1 = b1;
    b0 = load_pixel(prev + i);
    a0 = paeth_step(load_pixel(in0 + i), a0, b0, c0);
    c0 = b0;
    store_pixel(out1 + i - bpp, a1);
    store_pixel(out0 + i, a0);
  }
  return i;
}
#endif

// Undoes the filter of one row of `n` bytes, `bpp` bytes a pixel: `in` is the filtered row,
// `prev` the row above unfiltered (zeros above the first row), `out` the row unfiltered.
template <unsigned bpp>
void unfilter(uint8_t filter, const uint8_t* in, const uint8_t* prev, uint8_t* out, size_t n) {
  switch (filter) {
    case 0:
      std::memcpy(out, in, n);
      return;
    case 1:
      for (size_t i = 0; i < bpp && i < n; ++i) out[i] = in[i];
      for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + out[i - bpp]);
      return;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + prev[i]);
      return;
    case 3:
      for (size_t i = 0; i < bpp && i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + prev[i] / 2);
      for (size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<uint8_t>(in[i] + ((out[i - bpp] + prev[i]) >> 1));
      }
      return;
    default:
      break;
  }
  // Paeth. At the first pixel a and c are 0, so the predictor is b.
  for (size_t i = 0; i < bpp && i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + prev[i]);
  size_t i = bpp;
#if defined(__x86_64__) || defined(__i386__)
  if (n >= 4 && has_sse41()) i = paeth_sse41<bpp>(in, prev, out, bpp, n);
#endif
  for (; i < n; ++i) {
    out[i] = static_cast<uint8_t>(in[i] + paeth(out[i - bpp], prev[i], prev[i - bpp]));
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Four pixels at a time, 16 bytes read from `in` (whose buffer has 4 bytes of room past the
// row); returns the pixels done.
template <unsigned bpp>
__attribute__((target("sse4.1"))) uint32_t to_pixels_sse41(const uint8_t* in, uint32_t width,
                                                           glib::RGB32* out) {
  const __m128i order = bpp == 3
                            ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                            : _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size_t{bpp} * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_shuffle_epi8(v, order));
  }
  return x;
}
#endif

// Writes a row of 8-bit RGB or RGBA as pixels: blue, green, red, then alpha or 0.
template <unsigned bpp>
void to_pixels(const uint8_t* in, uint32_t width, glib::RGB32* out) {
  uint32_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (has_sse41()) x = to_pixels_sse41<bpp>(in, width, out);
#endif
  for (; x < width; ++x) {
    out[x].blue = in[bpp * x + 2];
    out[x].green = in[bpp * x + 1];
    out[x].red = in[bpp * x];
    out[x].fourth = bpp == 4 ? in[bpp * x + 3] : 0;
  }
}

template <unsigned bpp>
Result unfilter_rows(const uint8_t* rows, uint32_t width, uint32_t height, glib::RGB32* pixels,
                     const RowProgress& progress) {
  const size_t n = size_t{width} * bpp;
  const size_t stride = n + 1;
  // Every filter type is checked before the first row is written.
  for (uint32_t y = 0; y < height; ++y) {
    if (rows[y * stride] > 4) return Result::declined;
  }
  // Three rows with room for a 4-byte store past the end; the row above the first is zeros.
  std::vector<uint8_t> buffers(3 * (n + 4), 0);
  uint8_t* prev = buffers.data();
  uint8_t* cur = prev + n + 4;
  uint8_t* next = cur + n + 4;
  // For RGB the rows lie in the tail of the pixel buffer: pixel row y ends at 4w(y + 1), at or
  // before the start of file row y + 1, (y + 1)(3w + 1) bytes past the tail's start.
  auto finish = [&](uint32_t y, const uint8_t* unfiltered) {
    to_pixels<bpp>(unfiltered, width, pixels + size_t{y} * width);
    return !progress || progress(y + 1, height);
  };
  uint32_t next_check = 0;
  for (uint32_t y = 0; y < height;) {
    if (y >= next_check) {
      if (cancel_requested()) return Result::cancelled;
      next_check = y + 256;
    }
    const uint8_t* row = rows + y * stride;
#if defined(__x86_64__) || defined(__i386__)
    if (y + 1 < height && row[0] == 4 && row[stride] == 4 && n >= 4 * bpp && has_sse41()) {
      const uint8_t* below = row + stride;
      for (size_t k = 0; k < bpp; ++k) {
        cur[k] = static_cast<uint8_t>(row[1 + k] + prev[k]);
        next[k] = static_cast<uint8_t>(below[1 + k] + cur[k]);
      }
      // Row y to where the pair stopped, then on alone; then row y + 1 likewise.
      size_t k = paeth_pair_sse41<bpp>(row + 1, below + 1, prev, cur, next, n);
      const size_t lower = k - bpp;
      for (; k < n; ++k) {
        cur[k] = static_cast<uint8_t>(row[1 + k] + paeth(cur[k - bpp], prev[k], prev[k - bpp]));
      }
      k = paeth_sse41<bpp>(below + 1, cur, next, lower, n);
      for (; k < n; ++k) {
        next[k] = static_cast<uint8_t>(below[1 + k] + paeth(next[k - bpp], cur[k], cur[k - bpp]));
      }
      if (!finish(y, cur) || !finish(y + 1, next)) return Result::cancelled;
      std::swap(prev, next);  // the lower row is above the next
      y += 2;
      continue;
    }
#endif
    unfilter<bpp>(row[0], row + 1, prev, cur, n);
    if (!finish(y, cur)) return Result::cancelled;
    std::swap(prev, cur);
    ++y;
  }
  return Result::ok;
}

// Inflates the whole zlib stream `in` into exactly `size` bytes at `out`, through zlib itself:
// the library libpng reads with, so that every stream it refuses (32 distance codes declared,
// the reserved distance codes 30 and 31, more than 286 length codes, a wrong check value) is
// declined here too. False unless the stream ends, checked, at its last byte and at `size`.
bool inflate_exact(const uint8_t* in, size_t in_size, uint8_t* out, uint64_t size) {
  z_stream z{};
  if (inflateInit2(&z, 15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in);
  z.next_out = out;
  int r = Z_OK;
  // zlib counts in 32-bit units: the input and output are handed over in pieces of at most
  // 1 GiB.
  constexpr uint64_t kPiece = uint64_t{1} << 30;
  uint64_t in_left = in_size;
  uint64_t out_left = size;
  while (r == Z_OK) {
    if (z.avail_in == 0 && in_left > 0) {
      z.avail_in = static_cast<uInt>(std::min(in_left, kPiece));
      in_left -= z.avail_in;
    }
    if (z.avail_out == 0 && out_left > 0) {
      z.avail_out = static_cast<uInt>(std::min(out_left, kPiece));
      out_left -= z.avail_out;
    }
    r = inflate(&z, Z_NO_FLUSH);  // Z_BUF_ERROR once the input or the room is used up
  }
  const bool whole =
      r == Z_STREAM_END && z.avail_in == 0 && in_left == 0 && z.avail_out == 0 && out_left == 0;
  inflateEnd(&z);
  return whole;
}

std::atomic<uint64_t> declines{0};

Result decode_file(std::FILE* f, uint32_t first_length, uint32_t width, uint32_t height,
                   unsigned channels, glib::RGB32* pixels, const RowProgress& progress) {
  if (!takes(width, height, channels)) return Result::declined;
  struct stat st {};
  const off_t at = ftello(f);
  if (at < 0 || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < at) {
    return Result::declined;
  }
  // The inflated image: a filter byte and the samples of each row. With at most 2^32 - 1
  // pixels (as the caller has checked) neither size passes 2^35.
  const uint64_t count = uint64_t{width} * height;
  if (count > UINT32_MAX) return Result::declined;
  const uint64_t raw = (uint64_t{width} * channels + 1) * height;
  const uint64_t pixel_bytes = count * 4;
  if (raw > SIZE_MAX || pixel_bytes > SIZE_MAX) return Result::declined;
  // The file's remaining bytes hold the stream. Deflate adds about 0.03 % to data it cannot
  // compress; a file much larger than that is unusual and left to libpng.
  const uint64_t remaining = static_cast<uint64_t>(st.st_size - at);
  if (remaining > raw + raw / 8 + (uint64_t{16} << 20)) return Result::declined;
  const uint64_t idat_limit = raw > kChunkLimit ? raw : kChunkLimit;
  Bytes stream(static_cast<uint8_t*>(std::malloc(remaining > 0 ? remaining : 1)));
  if (!stream) return Result::declined;
  size_t stream_size = 0;
  if (!gather(f, first_length, idat_limit, stream.get(), remaining, &stream_size)) {
    return Result::declined;
  }
  // zlib's header: deflate (method 8) with a 32 KiB window, the window libpng's zlib reads
  // any stream with.
  if (stream_size < 2 || (stream[0] & 0x0F) != 8 || (stream[0] >> 4) != 7) {
    return Result::declined;
  }
  // RGB rows inflate into the tail of the pixel buffer, which they fit (3w + 1 <= 4w bytes a
  // row); RGBA rows are one byte a row longer than their pixels and get a buffer of their own.
  Bytes own;
  uint8_t* rows = nullptr;
  if (channels == 3) {
    rows = reinterpret_cast<uint8_t*>(pixels) + (pixel_bytes - raw);
  } else {
    own.reset(static_cast<uint8_t*>(std::malloc(raw)));
    if (!own) return Result::declined;
    rows = own.get();
  }
  if (cancel_requested()) return Result::cancelled;
  if (!inflate_exact(stream.get(), stream_size, rows, raw)) return Result::declined;
  stream.reset();
  return channels == 3 ? unfilter_rows<3>(rows, width, height, pixels, progress)
                       : unfilter_rows<4>(rows, width, height, pixels, progress);
}

}  // namespace

bool takes(uint32_t width, uint32_t height, unsigned channels) {
  if (width == 0 || height == 0) return false;
  if (channels == 3) return true;
  return channels == 4 && (uint64_t{width} * 4 + 1) * height <= kMaxOwnRows;
}

Result decode(std::FILE* f, uint32_t first_length, uint32_t width, uint32_t height,
              unsigned channels, glib::RGB32* pixels, const RowProgress& progress) {
  const Result r = decode_file(f, first_length, width, height, channels, pixels, progress);
  if (r == Result::declined) declines.fetch_add(1, std::memory_order_relaxed);
  return r;
}

uint64_t declined_files() { return declines.load(std::memory_order_relaxed); }

void use_plain_rows(bool on) { plain_rows.store(on, std::memory_order_relaxed); }

}  // namespace pcxtool::png_fast
