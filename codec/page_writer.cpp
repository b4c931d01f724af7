#include "codec/page_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include <immintrin.h>

#include "codec/bit_pack.h"
#include "codec/cpu.h"
#include "codec/page_plan.h"
#include "codec/palette.h"
#include "codec/pcx_format.h"
#include "codec/progress.h"
#include "kestra/quantize.h"

namespace pcx {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the line builders and the run coder load bytes as little-endian words");

inline uint64_t load8(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// A resolution as stored in HDpi/VDpi: its integer part (toward zero), low 16 bits. Values
// that are not finite store 0; huge ones keep their low 16 bits without overflowing a cast.
uint16_t resolution_field(double dpi) noexcept {
  if (!std::isfinite(dpi)) return 0;
  double low = std::fmod(std::trunc(dpi), 65536.0);
  if (low < 0) low += 65536.0;
  return static_cast<uint16_t>(static_cast<uint32_t>(low));
}

struct OperatorDelete {
  void operator()(void* p) const noexcept { ::operator delete(p); }
};

// The byte at bit `shift` of each of 16 pixels, narrowed to 16 bytes (the values are at most
// 255, so the signed narrowing cannot saturate).
template <int shift>
inline __m128i component(__m128i v0, __m128i v1, __m128i v2, __m128i v3) noexcept {
  const __m128i low = _mm_set1_epi32(0xFF);
  auto pick = [&](__m128i v) { return _mm_and_si128(_mm_srli_epi32(v, shift), low); };
  return _mm_packus_epi16(_mm_packs_epi32(pick(v0), pick(v1)), _mm_packs_epi32(pick(v2), pick(v3)));
}

void split_rgb_row(const glib::RGB32* row, uint32_t width, bool greyscale, uint8_t* line) noexcept {
  uint8_t* red = line;
  uint8_t* green = line + width;
  uint8_t* blue = line + 2 * size_t{width};
  const auto* bytes = reinterpret_cast<const uint8_t*>(row);
  uint32_t x = 0;
  if (!greyscale) {
    // Sixteen pixels at a time through vectors, then eight at a time.
    for (; x + 16 <= width; x += 16) {
      const auto* in = reinterpret_cast<const __m128i*>(bytes + 4 * size_t{x});
      const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
      const __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + x), component<0>(v0, v1, v2, v3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(green + x), component<8>(v0, v1, v2, v3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(red + x), component<16>(v0, v1, v2, v3));
    }
    // Eight pixels at a time through registers: byte stores into the planes could alias the
    // pixels, which would make a byte loop reload every pixel.
    for (; x + 8 <= width; x += 8) {
      uint64_t r = 0, g = 0, b = 0;
      for (unsigned i = 0; i < 8; i += 2) {
        const uint64_t two = load8(bytes + 4 * size_t{x + i});
        b |= ((two & 0xFF) | ((two >> 24) & 0xFF00)) << (8 * i);
        g |= (((two >> 8) & 0xFF) | ((two >> 32) & 0xFF00)) << (8 * i);
        r |= (((two >> 16) & 0xFF) | ((two >> 40) & 0xFF00)) << (8 * i);
      }
      std::memcpy(red + x, &r, 8);
      std::memcpy(green + x, &g, 8);
      std::memcpy(blue + x, &b, 8);
    }
  }
  for (; x < width; ++x) {
    const glib::RGB32 p = row[x];
    if (greyscale) {
      red[x] = green[x] = blue[x] = static_cast<uint8_t>((p.blue + p.green + p.red) / 3u);
    } else {
      red[x] = p.red;
      green[x] = p.green;
      blue[x] = p.blue;
    }
  }
}

// The length of the run of v that starts at p (p[0] is v), at most up to cap.
inline size_t run_length(const uint8_t* p, const uint8_t* cap, uint8_t v) noexcept {
  const uint64_t pattern = v * 0x0101010101010101ull;  // v in every byte
  const uint8_t* q = p;
  while (cap - q >= 8) {
    const uint64_t diff = load8(q) ^ pattern;
    if (diff != 0) return static_cast<size_t>(q - p) + std::countr_zero(diff) / 8;
    q += 8;
  }
  while (q < cap && *q == v) ++q;
  return static_cast<size_t>(q - p);
}

// Codes the run of at least two equal bytes at p (up to end, at most 63 of them) at out;
// returns the position behind it.
inline const uint8_t* put_run(const uint8_t* p, const uint8_t* end, uint8_t*& out) noexcept {
  const uint8_t v = *p;
  const size_t count = run_length(p, end - p > kMaxRun ? p + kMaxRun : end, v);
  out[0] = static_cast<uint8_t>(kRunMarker | count);
  out[1] = v;
  out += 2;
  return p + count;
}

// For each 8-bit mask: the pshufb indices that gather the lanes of its set bits to the front.
constexpr std::array<uint64_t, 256> make_compact() {
  std::array<uint64_t, 256> table{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint64_t indices = 0;
    uint32_t k = 0;
    for (uint32_t j = 0; j < 8; ++j) {
      if ((m >> j) & 1u) indices |= static_cast<uint64_t>(j) << (8 * k++);
    }
    table[m] = indices;
  }
  return table;
}
constexpr std::array<uint64_t, 256> kCompact = make_compact();

constexpr std::array<uint8_t, 256> make_counts() {
  std::array<uint8_t, 256> table{};
  for (uint32_t m = 0; m < 256; ++m) table[m] = static_cast<uint8_t>(std::popcount(m));
  return table;
}
constexpr std::array<uint8_t, 256> kCounts = make_counts();

// Stores the lanes of the low 8 of v that `mask` selects, in order, at out (8 bytes stored).
__attribute__((target("ssse3"))) inline uint8_t* put_selected(uint8_t* out, __m128i v,
                                                              uint32_t mask) noexcept {
  const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCompact[mask]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, order));
  return out + kCounts[mask];
}

// Codes the line from p in windows of 16 bytes while stop - p >= 16 (p[16] must be readable),
// writing at out and moving it on; returns where it stopped. Every token that starts and
// ends in a window is coded at once, branch-free: a byte that differs from its successor ends
// a token, so each lane finds the end of its token with a running maximum across the lanes,
// and the codes and values are gathered from the lanes with pshufb. A run still open at the
// window's end starts the next window; one that fills a whole window is measured on its own.
// Stores up to 8 bytes beyond the codes it writes.
__attribute__((target("ssse3"))) const uint8_t* code_windows(const uint8_t* p, const uint8_t* stop,
                                                             const uint8_t* end,
                                                             uint8_t*& out_ref) noexcept {
  uint8_t* out = out_ref;
  const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i all = _mm_set1_epi8(-1);
  const __m128i top = _mm_set1_epi8(static_cast<char>(kRunMarker));
  // 254 - lane: the token end marker of each lane, larger for earlier lanes.
  const __m128i mark = _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(254)), lane);
  while (stop - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i same =
        _mm_cmpeq_epi8(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)));
    const uint32_t same_bits = static_cast<uint32_t>(_mm_movemask_epi8(same));
    if (same_bits == 0xFFFF) {
      p = put_run(p, end, out);  // seventeen or more equal bytes
      continue;
    }
    // Lane i: 254 - j for the first lane j >= i whose byte ends a token, 0 when none does.
    __m128i ends = _mm_andnot_si128(same, mark);
    ends = _mm_max_epu8(ends, _mm_srli_si128(ends, 1));
    ends = _mm_max_epu8(ends, _mm_srli_si128(ends, 2));
    ends = _mm_max_epu8(ends, _mm_srli_si128(ends, 4));
    ends = _mm_max_epu8(ends, _mm_srli_si128(ends, 8));
    // 255 - ends - i = j - i + 1, the length of a token that starts at lane i.
    const __m128i code = _mm_or_si128(_mm_sub_epi8(_mm_sub_epi8(all, ends), lane), top);
    const __m128i first = _mm_andnot_si128(_mm_slli_si128(same, 1), all);
    const __m128i closed = _mm_andnot_si128(_mm_cmpeq_epi8(ends, _mm_setzero_si128()), all);
    const __m128i starts = _mm_and_si128(first, closed);
    // A token is a code when it is a run, or a single byte that would read as a count.
    const __m128i high = _mm_cmpeq_epi8(_mm_and_si128(bytes, top), top);
    const __m128i coded = _mm_and_si128(starts, _mm_or_si128(same, high));
    const __m128i low_pairs = _mm_unpacklo_epi8(code, bytes);
    const __m128i high_pairs = _mm_unpackhi_epi8(code, bytes);
    const auto low_keep =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpacklo_epi8(coded, starts)));
    const auto high_keep =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpackhi_epi8(coded, starts)));
    out = put_selected(out, low_pairs, low_keep & 0xFF);
    out = put_selected(out, _mm_srli_si128(low_pairs, 8), low_keep >> 8);
    out = put_selected(out, high_pairs, high_keep & 0xFF);
    out = put_selected(out, _mm_srli_si128(high_pairs, 8), high_keep >> 8);
    // The closed tokens end where the final stretch of equal bytes begins.
    p += std::bit_width(~same_bits & 0xFFFFu);
  }
  out_ref = out;
  return p;
}

// code_windows with AVX-512 (VBMI, VBMI2) in windows of 64 bytes while stop - p >= 64 (p[64]
// must be readable). Byte i ends a token when it differs from byte i + 1; the window's closed
// tokens are those up to its last such byte. Their starts, ends and values are compressed into
// the low lanes, each token's length is end - start + 1, and the codes and values, interleaved,
// are compressed down to the bytes kept (a code for a run or a high single, then the value). A
// window whose first 64 bytes are equal is a run measured on its own. Stores up to 64 bytes
// beyond the codes it writes.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt"))) const uint8_t*
code_windows_512(const uint8_t* p, const uint8_t* stop, const uint8_t* end,
                 uint8_t*& out_ref) noexcept {
  uint8_t* out = out_ref;
  const __m512i lane = _mm512_set_epi8(
      63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
      40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
      17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  // Token t's code to lane 2t, its value (64 + t) to lane 2t + 1: tokens 0-31, then 32-63.
  // (The 16-bit shift halves each lane; the bit it moves in from the lane above is masked off.)
  const __m512i half = _mm512_and_si512(_mm512_srli_epi16(lane, 1), _mm512_set1_epi8(0x3F));
  const __m512i pair_low =
      _mm512_or_si512(half, _mm512_maskz_mov_epi8(0xAAAAAAAAAAAAAAAAull, _mm512_set1_epi8(64)));
  const __m512i pair_high = _mm512_add_epi8(pair_low, _mm512_set1_epi8(32));
  const __m512i top = _mm512_set1_epi8(static_cast<char>(kRunMarker));
  const __m512i one = _mm512_set1_epi8(1);
  constexpr uint64_t kBelowLast = ~uint64_t{0} >> 1;
  while (stop - p >= 64) {
    const __m512i bytes = _mm512_loadu_si512(p);
    const uint64_t same = _mm512_cmpeq_epi8_mask(bytes, _mm512_loadu_si512(p + 1));
    if ((same & kBelowLast) == kBelowLast) {
      p = put_run(p, end, out);  // sixty-four or more equal bytes
      continue;
    }
    const uint64_t ends = ~same;
    const uint64_t starts = ~(same << 1);
    // Tokens in the low lanes; lanes from `closed` on are not kept.
    const auto closed = static_cast<unsigned>(std::popcount(ends));
    const __m512i start_at = _mm512_maskz_compress_epi8(starts, lane);
    const __m512i end_at = _mm512_maskz_compress_epi8(ends, lane);
    const __m512i values = _mm512_maskz_compress_epi8(starts, bytes);
    const __m512i length = _mm512_add_epi8(_mm512_sub_epi8(end_at, start_at), one);
    const __m512i code = _mm512_or_si512(length, top);
    const uint64_t kept = _bzhi_u64(~uint64_t{0}, closed);
    const uint64_t coded =
        (_mm512_cmpgt_epu8_mask(length, one) | _mm512_cmpge_epu8_mask(values, top)) & kept;
    const uint64_t keep_low =
        _pdep_u64(coded, 0x5555555555555555ull) | _pdep_u64(kept, 0xAAAAAAAAAAAAAAAAull);
    const uint64_t keep_high = _pdep_u64(coded >> 32, 0x5555555555555555ull) |
                               _pdep_u64(kept >> 32, 0xAAAAAAAAAAAAAAAAull);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(
                                 keep_low, _mm512_permutex2var_epi8(code, pair_low, values)));
    out += std::popcount(keep_low);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(
                                 keep_high, _mm512_permutex2var_epi8(code, pair_high, values)));
    out += std::popcount(keep_high);
    // The closed tokens end at the window's last byte that differs from its successor.
    p += std::bit_width(ends);
  }
  out_ref = out;
  // The caller goes on with SSE code: leaving the upper halves of the vector registers dirty
  // would slow every SSE instruction after it.
  _mm256_zeroupper();
  return p;
}

}  // namespace

void WriteRuns(ByteSink& sink, const uint8_t* bytes, uint32_t length) noexcept {
  if (length == 0) return;
  // Codes go to a local staging buffer first: stores through a local pointer keep the sink's
  // bookkeeping, which a byte store could otherwise alias, out of the hot loop. The line is
  // taken in chunks of at most kChunk bytes, whose codes always fit the buffer (a run that
  // starts in a chunk may end beyond it), so the inner loop has no room check; and it stops
  // one byte short of the end, so every byte it looks at has a successor to compare with.
  constexpr size_t kChunk = 2048;
  uint8_t stage[2 * kChunk + 2 + 64];
  const bool windows = cpu_has_ssse3();
  const bool wide = cpu_has_avx512_vbmi2() && cpu_has_bmi2();
  const uint8_t* p = bytes;
  const uint8_t* const last = bytes + length - 1;
  while (p < last) {
    const uint8_t* const stop = last - p > static_cast<ptrdiff_t>(kChunk) ? p + kChunk : last;
    uint8_t* out = stage;
    if (wide) p = code_windows_512(p, stop, last + 1, out);
    if (windows) p = code_windows(p, stop, last + 1, out);
    while (p < stop) {
      const uint8_t v = *p;
      if (p[1] == v) {
        p = put_run(p, last + 1, out);
      } else {
        // A single byte of 0xC0 or above would read as a count: it goes as a run of one.
        const bool high = v >= kRunMarker;
        out[0] = high ? kRunMarker | 1 : v;
        out[1] = v;
        out += 1 + high;
        ++p;
      }
    }
    sink.write(stage, static_cast<size_t>(out - stage));
  }
  if (p == last) {
    // The last byte on its own.
    uint8_t tail[2] = {kRunMarker | 1, *p};
    const bool high = *p >= kRunMarker;
    sink.write(high ? tail : tail + 1, high ? 2 : 1);
  }
}

bool CanWritePage(const glib::ImageData& data, const glib::PCXSave& options, uint32_t index) {
  if (index >= data.images.count) return false;
  const Layout* layout = find_layout(options.bits_per_pixel);
  if (layout == nullptr) return false;
  const glib::ImageDesc& image = data.images.data[index];
  if (!window_fits(*layout, image.width, image.height)) return false;
  return image.pixels != nullptr || uint64_t{image.width} * image.height == 0;
}

bool WritePcxPage(ByteSink& sink, glib::ImageData& data, const glib::PCXSave& options,
                  uint32_t index) {
  const glib::ImageDesc& image = data.images.at(index);
  const uint32_t width = image.width;
  const uint32_t height = image.height;
  if (!CanWritePage(data, options, index)) return false;
  const Layout& layout = *find_layout(options.bits_per_pixel);
  const uint32_t bytes_per_line = static_cast<uint32_t>(pcx::bytes_per_line(layout, width));
  const size_t line_length = size_t{bytes_per_line} * layout.planes;

  PcxHeader header;
  const glib::ImageDesc& first = data.images.at(0);
  header.hdpi = resolution_field(first.x_resolution);
  header.vdpi = resolution_field(first.y_resolution);

  // The final report goes out on every return, after the quantizer's buffers are freed.
  ProgressScope progress(data, width, height, "saving...");

  const glib::RGB32* pixels = image.pixels;
  const bool indexed = layout.palette != PaletteSource::kNone;
  const uint32_t colours = indexed ? 1u << layout.bits : 1u;
  std::unique_ptr<uint8_t, OperatorDelete> indices;
  std::unique_ptr<glib::RGB24, OperatorDelete> palette;
  if (indexed) {
    glib::Quantize quantizer(options.quantizer_param, options.quantizer_switch != 0, colours == 2,
                             true, 0);
    uint8_t* index_out = nullptr;
    glib::RGB24* palette_out = nullptr;
    quantizer.Execute(pixels, width, height, &index_out, &palette_out, colours, nullptr);
    indices.reset(index_out);
    palette.reset(palette_out);
    if (indices == nullptr || palette == nullptr) return false;
    to_file_order(palette.get(), colours, options.greyscale != 0);
    if (layout.palette == PaletteSource::kColormap) store_colormap(palette.get(), header.colormap);
  }

  header.manufacturer = kManufacturer;
  header.version = 5;
  header.encoding = 1;
  header.bits_per_pixel = layout.bits_per_plane;
  header.xmax = window_max(width);
  header.ymax = window_max(height);
  header.planes = layout.planes;
  header.bytes_per_line = static_cast<uint16_t>(bytes_per_line);
  header.palette_info = 1;

  // The line buffer is had before the header goes out, so a failed allocation writes nothing.
  std::unique_ptr<uint8_t[]> line;
  // Index bytes are written as they are; every other layout builds its lines here.
  if (layout.composition != Composition::kIndex8 && line_length != 0) {
    line.reset(new (std::nothrow) uint8_t[line_length]);
    if (line == nullptr) return false;
  }

  uint8_t raw[kHeaderSize];
  serialize_header(header, raw);
  sink.write(raw, sizeof raw);

  const uint32_t interval = progress.interval();
  bool cancelled = false;
  const uint8_t* index_row = indices.get();
  const glib::RGB32* pixel_row = pixels;
  for (uint32_t r = 0; r < height; ++r) {
    if (interval != 0 && r % interval == 0 && !progress.report(static_cast<int32_t>(r + 1))) {
      cancelled = true;
      break;
    }
    switch (layout.composition) {
      case Composition::kRgb:
        split_rgb_row(pixel_row, width, options.greyscale != 0, line.get());
        WriteRuns(sink, line.get(), static_cast<uint32_t>(line_length));
        break;
      case Composition::kIndex8:
        WriteRuns(sink, index_row, width);
        break;
      case Composition::kPlanar:
        pack_four_planes_row(index_row, width, bytes_per_line, line.get());
        WriteRuns(sink, line.get(), static_cast<uint32_t>(line_length));
        break;
      case Composition::kBits:
        pack_bit_plane_row_fast(index_row, width, line.get());
        WriteRuns(sink, line.get(), static_cast<uint32_t>(line_length));
        break;
      case Composition::kPacked:
      case Composition::kRgba:
        break;  // read, never written (no entry of kLayouts writes them)
    }
    if (pixel_row != nullptr) pixel_row += width;
    if (index_row != nullptr) index_row += width;
  }

  if (layout.palette == PaletteSource::kTrailer) write_trailer(sink, palette.get());
  return !cancelled;
}

}  // namespace pcx
