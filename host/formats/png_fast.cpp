#include "host/formats/png_fast.h"

#include <libdeflate.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/signals.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pcxtool::png_fast {

namespace {

struct Freer {
  void operator()(void* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t[], Freer>;

struct DecompressorFreer {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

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
// libpng refuses any chunk but IDAT above 8 MB (the reader's chunk limit) and an IDAT chunk
// above the larger of that and about the size of the image's rows; below both it takes them.
constexpr uint64_t kChunkLimit = 8000000;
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
    if (!is_letter(type[0]) || !is_letter(type[1]) || !is_letter(type[2]) || !is_letter(type[3]))
      return false;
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
#if defined(__SSE2__)
  // One pixel at a time in 16-bit lanes: the next pixel's a is this one's result. Pixels are
  // moved as 4 bytes; for RGB the fourth is the next pixel's first, in `out` overwritten next
  // (its buffer has room past the row). The last RGB pixel, whose fourth byte lies past the
  // row, is left to the loop below.
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xFF);
  auto load = [&](const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), zero);
  };
  auto magnitude = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  if (n >= 4) {
    __m128i a = load(out);
    __m128i c = load(prev);
    for (; i + 4 <= n; i += bpp) {
      const __m128i b = load(prev + i);
      const __m128i x = load(in + i);
      const __m128i bc = _mm_sub_epi16(b, c);
      const __m128i ac = _mm_sub_epi16(a, c);
      const __m128i pa = magnitude(bc);
      const __m128i pb = magnitude(ac);
      const __m128i pc = magnitude(_mm_add_epi16(bc, ac));
      const __m128i least = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
      const __m128i take_a = _mm_cmpeq_epi16(pa, least);
      const __m128i take_b = _mm_andnot_si128(take_a, _mm_cmpeq_epi16(pb, least));
      const __m128i take_c = _mm_andnot_si128(_mm_or_si128(take_a, take_b), _mm_set1_epi16(-1));
      const __m128i predicted =
          _mm_or_si128(_mm_or_si128(_mm_and_si128(take_a, a), _mm_and_si128(take_b, b)),
                       _mm_and_si128(take_c, c));
      a = _mm_and_si128(_mm_add_epi16(x, predicted), low);
      const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(a, a)));
      std::memcpy(out + i, &v, 4);
      c = b;
    }
  }
#endif
  for (; i < n; ++i) {
    out[i] = static_cast<uint8_t>(in[i] + paeth(out[i - bpp], prev[i], prev[i - bpp]));
  }
}

// Writes a row of 8-bit RGB or RGBA as pixels: blue, green, red, then alpha or 0.
template <unsigned bpp>
void to_pixels(const uint8_t* in, uint32_t width, glib::RGB32* out) {
  for (uint32_t x = 0; x < width; ++x) {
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
  // Two rows with room for a 4-byte store past the end; the row above the first is zeros.
  std::vector<uint8_t> buffers(2 * (n + 4), 0);
  uint8_t* prev = buffers.data();
  uint8_t* cur = prev + n + 4;
  for (uint32_t y = 0; y < height; ++y) {
    if ((y & 255) == 0 && cancel_requested()) return Result::cancelled;
    const uint8_t* row = rows + y * stride;
    unfilter<bpp>(row[0], row + 1, prev, cur, n);
    // For RGB the rows lie in the tail of the pixel buffer: pixel row y ends at 4w(y + 1),
    // at or before the start of file row y + 1, (y + 1)(3w + 1) bytes past the tail's start.
    to_pixels<bpp>(cur, width, pixels + size_t{y} * width);
    std::swap(prev, cur);
    if (progress && !progress(y + 1, height)) return Result::cancelled;
  }
  return Result::ok;
}

}  // namespace

Result decode(std::FILE* f, uint32_t first_length, uint32_t width, uint32_t height,
              unsigned channels, glib::RGB32* pixels, const RowProgress& progress) {
  if (width == 0 || height == 0 || (channels != 3 && channels != 4)) return Result::declined;
  struct stat st {};
  const off_t at = ftello(f);
  if (at < 0 || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < at) {
    return Result::declined;
  }
  // The inflated image: a filter byte and the samples of each row. Width and height are below
  // 2^32, so neither product overflows 64 bits.
  const uint64_t row_bytes = uint64_t{width} * channels + 1;
  const uint64_t raw = row_bytes * height;
  const uint64_t pixel_bytes = uint64_t{width} * height * 4;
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
  // zlib's header: deflate (method 8) with a 32 KiB window, the only window libdeflate and
  // libpng's zlib agree on for any stream.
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
  std::unique_ptr<libdeflate_decompressor, DecompressorFreer> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater) return Result::declined;
  size_t used = 0;
  size_t made = 0;
  const libdeflate_result r = libdeflate_zlib_decompress_ex(inflater.get(), stream.get(),
                                                            stream_size, rows, raw, &used, &made);
  if (r != LIBDEFLATE_SUCCESS || used != stream_size || made != raw) return Result::declined;
  stream.reset();
  return channels == 3 ? unfilter_rows<3>(rows, width, height, pixels, progress)
                       : unfilter_rows<4>(rows, width, height, pixels, progress);
}

}  // namespace pcxtool::png_fast
